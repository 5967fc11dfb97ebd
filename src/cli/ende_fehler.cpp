// The fatal stop and what the run remembers for its end: the worst status
// met and the hint for a failed end.
#include "cli/ablauf.h"
#include "cli/bericht.h"
#include "cli/movelta.h"

#include <cstdio>
#include <cstdlib>

static int lauf_status = STATUS_OK;

void (*ende_fehler_ausstieg)() = nullptr;

static char hinweis_text[160];

void HINWEIS_BEI_FEHLER(const char *hinweis) {
    std::snprintf(hinweis_text, sizeof hinweis_text, "%s", hinweis != nullptr ? hinweis : "");
}

const char *HINWEIS_TEXT() {
    return hinweis_text;
}

void STATUS_MERKEN(int status) {
    if (status > lauf_status) {
        lauf_status = status;
    }
}

int LAUF_STATUS() {
    return lauf_status;
}

void ENDE_FEHLER() {
    if (OPT_JSON) {
        BERICHT_FEHLER();
    } else {
        std::fputs("Das Programm wird auf Grund eines Fehlers beendet.\n"
                   "The programme terminated due to an error.\n",
                   ausgabe);
    }
    if (ende_fehler_ausstieg != nullptr) {
        ende_fehler_ausstieg();
    }
    // One that returns must not let the failed job go on.
    std::exit(STATUS_FEHLER);
}

void ENDE_FEHLER_AUFRUF() {
    STATUS_MERKEN(STATUS_AUFRUF);
    ENDE_FEHLER();
}
