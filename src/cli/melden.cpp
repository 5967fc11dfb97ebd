/*
 * Puts the line's failures into words, with the device name taken from comport at the time of
 * printing. A line that cannot be used gets its fixed message, then the reason and hint held in
 * linie, and then the run ends.
 */
#include "cli/melden.h"

#include "cli/movelta.h"
#include "link/leitung.h"

#include <cstdio>
#include <cstring>

void LEITUNG_GRUND_MELDEN(const char *grund) {
    // A reason that names the device itself needs no prefix.
    if (std::strncmp(grund, comport, std::strlen(comport)) == 0) {
        // Passed as an argument, so a percent sign in the reason is not read as a format.
        GRUND_MELDEN("%s", grund);
    } else {
        GRUND_MELDEN("%s: %s", comport, grund);
    }
}

void LEITUNG_WARNUNG_MELDEN(const char *grund) {
    GRUND_MELDEN("%s", grund);
}

void LEITUNG_AUFGEBEN(leitung_code art) {
    if (art == LEITUNG_BESETZT) {
        std::fprintf(ausgabe, "Die Schnittstelle \"%s\" ist belegt!\n", comport);
    } else {
        std::fprintf(ausgabe, "Fehler beim oeffnen von \"%s\"!\n", comport);
    }
    // An empty reason or hint is skipped, so no bare prefix is printed.
    if (linie.grund[0] != '\0') {
        LEITUNG_GRUND_MELDEN(linie.grund);
    }
    if (linie.hinweis[0] != '\0') {
        GRUND_MELDEN("%s", linie.hinweis);
    }
    ENDE_FEHLER();
}
