// The -s and -f arguments: the checks made while parsing and when the job
// runs, and the relay byte that a valid argument gives.
#include "../abfangen.h"
#include "cli/movelta.h"
#include "relay/berechnung.h"

#include <cstdint>
#include <string>
#include <unistd.h>

static uint8_t random_bits;
static unsigned draws;

static int scripted_random() {
    // Hands out random_bits from the lowest bit up and starts again after eight: 6 (binary 110)
    // gives 0, 1, 1, then five zeros. draws counts the calls, so setting it to 0 replays the same
    // sequence.
    return (random_bits >> (draws++ % 8)) & 1;
}

static void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

static bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Every relay of a valid pattern ends as its character says.
static void check_pattern_byte(const char *pattern, uint8_t current) {
    draws = 0;
    uint8_t out = 0;
    require(MUSTER_ANWENDEN(pattern, current, scripted_random, out));
    unsigned r_seen = 0;
    for (int p = 0; p < 8; ++p) {
        // The leftmost character stands for bit 7, relay 8: "1xxxxxx0" on 0x01 must give 0x80.
        int bit = 7 - p;
        int now = (current >> bit) & 1;
        int got = (out >> bit) & 1;
        switch (pattern[p]) {
        case '0':
            require(got == 0);
            break;
        case '1':
            require(got == 1);
            break;
        case 'x':
            require(got == now);
            break;
        case 't':
            require(got == !now);
            break;
        case 'r':
            // Bits are used up from left to right, so the first r takes bit 0 of random_bits,
            // whatever its place in the pattern.
            require(got == ((random_bits >> r_seen++) & 1));
            break;
        }
    }
    // One draw for each r and none for other characters.
    require(draws == r_seen);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t current = data[0];
    random_bits = data[1];
    std::string arg(reinterpret_cast<const char *>(data + 2), size - 2);
    arg = arg.substr(0, arg.find('\0'));
    // The cap at 100 changes no verdict here, since only the lengths 8 and 2 are accepted.
    std::size_t length = arg.size() < 100 ? arg.size() : 100;

    zufall_quelle = scripted_random;
    const std::string fatal = "Das Programm wird auf Grund eines Fehlers beendet.\n"
                              "The programme terminated due to an error.\n";

    bool stopped;
    optarg = arg.data();
    std::string out = run_captured([] { OPT_S_1(); }, stopped);
    require(stopped == (length != 8));
    if (!stopped) {
        std::size_t bad = arg.find_first_not_of("01xtr");
        out = run_captured([] { OPT_S_PRUEFEN(); }, stopped);
        // Characters are judged only here; OPT_S_1 stops on the length alone.
        require(stopped == (bad != std::string::npos));
        if (stopped) {
            require(out == std::string("Unbekannter Parameter:\"") + arg[bad] +
                               "\"\nProgramm wird beendet.\n" + fatal);
        } else {
            // Only x and t depend on the present state, so a pattern such as "01r01r01" needs no
            // status query.
            require(OPT_S_BRAUCHT_STATUS() == (arg.find_first_of("xt") != std::string::npos));
            check_pattern_byte(eingabe_opt_s, current);
            // Both computations must start at the same draw, or a pattern with r could differ
            // between them.
            draws = 0;
            uint8_t value = OPT_S_2(current);
            draws = 0;
            uint8_t again = 0;
            require(MUSTER_ANWENDEN(eingabe_opt_s, current, scripted_random, again));
            require(value == again);
        }
    }

    optarg = arg.data();
    out = run_captured([] { OPT_F_1(); }, stopped);
    require(stopped == (length != 2));
    if (!stopped) {
        out = run_captured([] { OPT_F_PRUEFEN(); }, stopped);
        char relay = arg[0], action = arg[1];
        bool relay_ok = relay >= '1' && relay <= '8';
        bool action_ok = MUSTER_ZEICHEN_GUELTIG(action);
        require(stopped == !(relay_ok && action_ok));
        if (!relay_ok) {
            // The relay is judged before the action: "9z" gets this message, not the one about the
            // action.
            require(out == "Give a number between 1 and 8\n" + fatal);
        } else if (!action_ok) {
            require(starts_with(out, "Wrong Parameter:\""));
        } else {
            draws = 0;
            unsigned n = static_cast<unsigned>(relay - '0');
            uint8_t got = OPT_F_2(current);
            // For relay 3 the mask is 0xFB: every bit but bit 2 must keep its present value.
            uint8_t others = static_cast<uint8_t>(~(1u << (n - 1)));
            require((got & others) == (current & others));
        }
    }
    return 0;
}
