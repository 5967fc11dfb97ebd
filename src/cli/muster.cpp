// -s: all eight relays from a pattern.
#include "cli/movelta.h"
#include "relay/berechnung.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Exactly eight characters with no terminating zero, so string functions must not be used on it.
char eingabe_opt_s[8];

void OPT_S_1() {
    std::memset(eingabe_opt_s, 0, sizeof eingabe_opt_s);
    unsigned laenge = ARGUMENT_LAENGE(optarg);
    if (laenge != 8) {
        std::fprintf(ausgabe,
                     "Sie haben \"%u\" Optionen eingegeben und nicht wie erforderlich \"%u\"!\n"
                     "You have given \"%u\" options, and not the required \"%u\"!\n",
                     laenge, 8u, laenge, 8u);
        GRUND_MELDEN("the -s pattern has %u characters instead of 8", laenge);
        ENDE_FEHLER_AUFRUF();
    }
    // The length check has to come first: with a shorter argument this fixed copy of eight bytes
    // would read past its end.
    std::memcpy(eingabe_opt_s, optarg, sizeof eingabe_opt_s);
}

void OPT_S_PRUEFEN() {
    for (char zeichen : eingabe_opt_s) {
        if (!MUSTER_ZEICHEN_GUELTIG(zeichen)) {
            std::fprintf(ausgabe, "Unbekannter Parameter:\"%c\"\nProgramm wird beendet.\n",
                         zeichen);
            GRUND_MELDEN("the -s pattern holds '%c', which is not one of 0 1 x t r", zeichen);
            ENDE_FEHLER_AUFRUF();
        }
    }
}

// Reads the stored pattern, so OPT_S_1 must have run; until then the buffer holds eight zero
// bytes.
bool OPT_S_BRAUCHT_STATUS() {
    return MUSTER_BRAUCHT_STATUS(eingabe_opt_s);
}

// Works out the new relay byte from the stored pattern and the current one, and sends nothing
// itself.
unsigned char OPT_S_2(unsigned char aktuell) {
    // The program's source ends the run rather than fail.
    unsigned char wert = aktuell;
    MUSTER_ANWENDEN(eingabe_opt_s, aktuell, zufall_quelle, wert);
    return wert;
}
