/*
 * Sends one frame over the shared line and turns a failure into messages and the end of the run,
 * so callers need not test the result.
 */
#include "cli/melden.h"
#include "cli/movelta.h"
#include "link/kern.h"
#include "link/leitung.h"

#include <cstdio>

int SENDEN(const unsigned char *daten, unsigned len) {
    kern_antwort a;
    if (!KERN_RAHMEN_SENDEN(linie, daten, len, a)) {
        if (a.fehler == KERN_LEITUNG) {
            LEITUNG_AUFGEBEN(a.leitung.code);
        }
        std::fputs("Fehler beim Senden!\n", ausgabe);
        LEITUNG_GRUND_MELDEN(a.grund);
        ENDE_FEHLER();
    }
    return 1;
}
