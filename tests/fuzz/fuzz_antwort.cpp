// Any answer to a status query, a set or a display: accepted exactly when
// length, code, checksum, sender (and for a set the value) are right.
#include "../abfangen.h"
#include "cli/auswertung.h"
#include "cli/movelta.h"
#include "link/kern.h"
#include "link/leitung.h"

#include <cstdint>
#include <cstring>
#include <string>

static void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Bytes 0 to 3 choose the reader, the card, the set value and the length; bytes 4 to 7 are the
// answer frame, and the rest is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) {
        return 0;
    }
    const unsigned kind = data[0] % 3;
    const uint8_t card = data[1];
    const uint8_t value = data[2];
    // 0 to 4 bytes received. The frame is filled whole in either case, so a short count must be
    // refused even when all four bytes would pass.
    const uint8_t count = data[3] % 5;
    kern_antwort a;
    std::memcpy(a.rahmen, data + 4, 4);
    a.anzahl = count;
    a.leitung =
        count > 0 ? leitung_ergebnis{LEITUNG_OK, 0, count} : LEITUNG_ERGEBNIS(LEITUNG_FRIST);
    const uint8_t *f = data + 4;
    // For example 253, 1, 5 needs the checksum 253 ^ 1 ^ 5 = 249.
    const bool sum_ok = f[3] == static_cast<uint8_t>(f[0] ^ f[1] ^ f[2]);
    const bool from_card = f[1] == card;

    bool stopped;
    std::string out;
    if (kind == 0) {
        uint8_t got = 0;
        out = run_captured([&] { got = STATUS_AUSWERTEN(card, a); }, stopped);
        bool accept = count == 4 && f[0] == 253 && sum_ok && from_card;
        // Stopping and accepting are opposites: a bad answer must stop, and a good one must
        // return.
        require(stopped != accept);
        require(!accept || (got == f[2] && out.empty()));
    } else if (kind == 1) {
        out = run_captured([&] { BESTAETIGUNG_AUSWERTEN(card, value, a); }, stopped);
        // A confirmation has code 252 and must repeat the value that was set; a status answer has
        // 253.
        bool accept = count == 4 && f[0] == 252 && sum_ok && from_card && f[2] == value;
        require(stopped != accept);
        require(!accept || out == "OK\n");
    } else {
        out = run_captured([&] { ANZEIGE_AUSWERTEN(card, a); }, stopped);
        bool accept = count == 4 && f[0] == 253 && sum_ok && from_card;
        require(stopped != accept);
        if (accept) {
            std::string expected;
            for (int i = 1; i <= 8; ++i) {
                expected += "Relais " + std::to_string(i) +
                            (((f[2] >> (i - 1)) & 1) ? " = ein\n" : " = aus\n");
            }
            require(out == expected);
        }
    }
    return 0;
}
