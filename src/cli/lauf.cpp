// The end of every run: what the run promised is kept (a hold put back),
// the line closed, the report and standard output written.
#include "cli/ablauf.h"
#include "cli/ausgabe.h"
#include "cli/bericht.h"
#include "cli/halten.h"
#include "cli/movelta.h"
#include "link/leitung.h"

#include <cstdlib>

void LAUF_BEENDEN(int status) {
    STATUS_MERKEN(status);
    // A fatal stop met while ending comes back here: each step runs once,
    // and the close, re-entered, goes on without what failed.
    static int schritt = 0;
    if (schritt == 0) {
        schritt = 1;
        // A failed run with --for puts back what its sets changed first.
        if (LAUF_STATUS() != STATUS_OK) {
            HALTEN_AUFRAEUMEN();
        }
    }
    if (schritt == 1) {
        schritt = 2;
        if (LAUF_STATUS() != STATUS_OK && HINWEIS_TEXT()[0] != '\0') {
            GRUND_MELDEN("%s", HINWEIS_TEXT());
        }
    }
    LEITUNG_SCHLIESSEN(linie);
    BERICHT_AUSGEBEN(LAUF_STATUS());
    if (!AUSGABE_SCHLIESSEN()) {
        STATUS_MERKEN(STATUS_FEHLER);
    }
    if (LAUF_STATUS() != STATUS_OK && ERSTER_GRUND() == nullptr) {
        // Every failure names itself; this is the net below them.
        GRUND_MELDEN("the run failed");
    }
    std::exit(LAUF_STATUS());
}

void LAUF_ABBRECHEN() {
    LAUF_BEENDEN(STATUS_FEHLER);
}
