// -f: one relay, the other seven as the card reports them.
#include "movelta.h"
#include "relay/berechnung.h"

#include <cstring>
#include <iostream>
#include <unistd.h>

char eingabe_opt_f[2];

void OPT_F_1() {
    std::memset(eingabe_opt_f, 0, sizeof eingabe_opt_f);
    unsigned laenge = ARGUMENT_LAENGE(optarg);
    if (laenge != 2) {
        std::cout << "You gave \"" << laenge << "\" options instead of the required \"" << 2
                  << "\"!\n";
        ENDE_FEHLER();
    }
    std::memcpy(eingabe_opt_f, optarg, sizeof eingabe_opt_f);
}

unsigned char OPT_F_2(unsigned char karte) {
    char relais = eingabe_opt_f[0];
    char aktion = eingabe_opt_f[1];
    if (relais < '1' || relais > '8') {
        std::cout << "Give a number between 1 and 8\n";
        ENDE_FEHLER();
    }
    if (!MUSTER_ZEICHEN_GUELTIG(aktion)) {
        std::cout << "Wrong Parameter:\"" << aktion << "\"\nTerminating program.\n";
        ENDE_FEHLER();
    }
    // Asked for 'x' too: the unchanged byte is set and confirmed like any other.
    unsigned char aktuell = GET_STATUS(karte);
    return EINZELN_ANWENDEN(static_cast<unsigned>(relais - '0'), aktion, aktuell);
}
