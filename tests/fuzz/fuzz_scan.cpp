// Any burst of answers to the initialisation: one line for every frame, the
// count line first, the fatal stop only when nothing came, and a sound
// verdict exactly for a burst of whole card frames with a closing frame that
// counts right.
#include "../abfangen.h"
#include "cli/auswertung.h"
#include "cli/movelta.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

static void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The receive never hands over more than 257 frames.
    const std::size_t bytes = size < 257 * 4 ? size : 257 * 4;
    std::memset(empfang_erweitert_daten, 0, sizeof empfang_erweitert_daten);
    std::memcpy(empfang_erweitert_daten, data, bytes);
    const unsigned n = static_cast<unsigned>((bytes + 3) / 4);
    const unsigned ganz = static_cast<unsigned>(bytes / 4);
    kern_scan s;
    s.anzahl = n;
    s.ganz = ganz;

    bool stopped;
    bool sound = false;
    std::string out = run_captured([&] { sound = INIT_AUSWERTEN(s); }, stopped);
    require(stopped == (n == 0));
    if (n == 0) {
        require(out.rfind("Es wurden keine Relaiskarten gefunden! :-(\n", 0) == 0);
        return 0;
    }
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    require(line == (n == 2 ? std::string("Es wurde theoritisch \"1\" Relaiskarte gefunden! :-)")
                            : "Es wurden theoritisch \"" + std::to_string(n - 1) +
                                  "\" Relaiskarten gefunden! :-)"));
    std::getline(lines, line);
    require(line == "Starte mit der Ueberpruefung!");
    bool card = false, closing = false, fault = false;
    for (unsigned i = 0; i < n; ++i) {
        require(static_cast<bool>(std::getline(lines, line)));
        const uint8_t *f = empfang_erweitert_daten[i];
        bool sum_ok = f[3] == static_cast<uint8_t>(f[0] ^ f[1] ^ f[2]);
        if (i >= ganz) {
            // A piece cut short is no frame, whatever its zeros add up to.
            require(line == "Unbekanntes Signal!");
            fault = true;
        } else if (f[0] == 254 && sum_ok) {
            std::ostringstream want;
            want << "Relaiskarte " << i + 1 << "\tAdresse=" << unsigned(f[1]) << " INFO=0x"
                 << std::hex << unsigned(f[2]);
            require(line == want.str());
            card = true;
        } else if (f[0] == 1 && sum_ok) {
            // The count is one byte.
            bool counts = f[1] == n % 256;
            require(line == std::string("Abschlusssignal = ") + (counts ? "OK" : "Fehler") + "!");
            closing = true;
            fault = fault || !counts;
        } else {
            require(line == "Unbekanntes Signal!");
            fault = true;
        }
    }
    require(!std::getline(lines, line));
    require(sound == (card && closing && !fault));
    return 0;
}
