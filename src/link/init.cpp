// The initialisation scan of -i: one initialise frame, then every answer listed.
#include "link/rahmen.h"
#include "movelta.h"

#include <iostream>

void OPT_I_1() {
    unsigned char rahmen[4];
    RAHMEN_BAUEN(rahmen, CODE_INIT, 1, 0);
    SENDEN(rahmen, 4);
    unsigned n = EMPFANG_ERWEITERT(10, 0);
    if (n == 0) {
        std::cout << "Es wurden keine Relaiskarten gefunden! :-(\n";
        ENDE_FEHLER();
    }
    // All frames but the closing one are taken to be cards.
    if (n == 2) {
        std::cout << "Es wurde theoritisch \"" << 1 << "\" Relaiskarte gefunden! :-)\n"
                  << "Starte mit der Ueberpruefung!\n";
    } else {
        std::cout << "Es wurden theoritisch \"" << n - 1 << "\" Relaiskarten gefunden! :-)\n"
                  << "Starte mit der Ueberpruefung!\n";
    }
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char *antwort = empfang_erweitert_daten[i];
        if (antwort[0] == ANTWORT_INIT && PRUEFSUMME_OK(antwort)) {
            std::cout << "Relaiskarte " << i + 1
                      << "\tAdresse=" << static_cast<unsigned>(antwort[1]) << " INFO=0x" << std::hex
                      << static_cast<unsigned>(antwort[2]) << std::dec << std::endl;
        } else if (antwort[0] == CODE_INIT && PRUEFSUMME_OK(antwort)) {
            std::cout << "Abschlusssignal = " << (antwort[1] == n ? "OK" : "Fehler") << "!\n";
        } else {
            std::cout << "Unbekanntes Signal!\n";
        }
    }
}
