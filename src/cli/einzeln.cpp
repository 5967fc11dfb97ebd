// -f: one relay, the other seven as the card reports them.
#include "cli/movelta.h"
#include "relay/berechnung.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

char eingabe_opt_f[2];

void OPT_F_1() {
    std::memset(eingabe_opt_f, 0, sizeof eingabe_opt_f);
    unsigned laenge = ARGUMENT_LAENGE(optarg);
    if (laenge != 2) {
        std::fprintf(ausgabe, "You gave \"%u\" options instead of the required \"%u\"!\n", laenge,
                     2u);
        // The output above is fixed; the right form goes with the reason.
        GRUND_MELDEN("the -f argument has %u characters instead of 2: use RELAY+ACTION, e.g. 31",
                     laenge);
        ENDE_FEHLER_AUFRUF();
    }
    std::memcpy(eingabe_opt_f, optarg, sizeof eingabe_opt_f);
}

void OPT_F_PRUEFEN() {
    char relais = eingabe_opt_f[0];
    char aktion = eingabe_opt_f[1];
    if (relais < '1' || relais > '8') {
        std::fputs("Give a number between 1 and 8\n", ausgabe);
        GRUND_MELDEN("-f: relay '%c' is not one of 1 to 8", relais);
        ENDE_FEHLER_AUFRUF();
    }
    if (!MUSTER_ZEICHEN_GUELTIG(aktion)) {
        std::fprintf(ausgabe, "Wrong Parameter:\"%c\"\nTerminating program.\n", aktion);
        GRUND_MELDEN("-f: action '%c' is not one of 0 1 x t r", aktion);
        ENDE_FEHLER_AUFRUF();
    }
}

unsigned char OPT_F_2(unsigned char aktuell) {
    // The program's source ends the run rather than fail.
    unsigned char wert = aktuell;
    EINZELN_ANWENDEN(static_cast<unsigned>(eingabe_opt_f[0] - '0'), eingabe_opt_f[1], aktuell,
                     zufall_quelle, wert);
    return wert;
}
