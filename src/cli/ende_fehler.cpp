#include "cli/ablauf.h"
#include "cli/ausgabe.h"
#include "cli/bericht.h"
#include "cli/halten.h"
#include "cli/movelta.h"
#include "link/leitung.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static int lauf_status = STATUS_OK;

// Whether the run has said on standard error why it fails, and the first
// reason it gave: the cause, where later lines are its consequences.
static bool grund_gemeldet = false;
static char erster_grund[320];

static void GRUND_MERKEN(const char *text) {
    if (!grund_gemeldet) {
        std::snprintf(erster_grund, sizeof erster_grund, "%s", text);
    }
    grund_gemeldet = true;
}

void GRUND_MELDEN(const char *format, ...) {
    char text[320];
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(text, sizeof text, format, argumente);
    va_end(argumente);
    std::fprintf(fehler_ausgabe, "Sindabor.bin: %s\n", text);
    GRUND_MERKEN(text);
}

void GRUND_VERMERKEN(const char *text) {
    GRUND_MERKEN(text);
}

const char *ERSTER_GRUND() {
    return grund_gemeldet ? erster_grund : nullptr;
}

static char hinweis_text[160];

void HINWEIS_BEI_FEHLER(const char *hinweis) {
    std::snprintf(hinweis_text, sizeof hinweis_text, "%s", hinweis != nullptr ? hinweis : "");
}

void STATUS_MERKEN(int status) {
    if (status > lauf_status) {
        lauf_status = status;
    }
}

void LAUF_BEENDEN(int status) {
    STATUS_MERKEN(status);
    // A fatal stop met while ending comes back here: each step runs once,
    // and the close, re-entered, goes on without what failed.
    static int schritt = 0;
    if (schritt == 0) {
        schritt = 1;
        // A failed run with --for puts back what its sets changed first.
        if (lauf_status != STATUS_OK) {
            HALTEN_AUFRAEUMEN();
        }
    }
    if (schritt == 1) {
        schritt = 2;
        if (lauf_status != STATUS_OK && hinweis_text[0] != '\0') {
            GRUND_MELDEN("%s", hinweis_text);
        }
    }
    LEITUNG_SCHLIESSEN(linie);
    BERICHT_AUSGEBEN(lauf_status);
    if (!AUSGABE_SCHLIESSEN()) {
        STATUS_MERKEN(STATUS_FEHLER);
    }
    if (lauf_status != STATUS_OK && !grund_gemeldet) {
        // Every failure names itself; this is the net below them.
        GRUND_MELDEN("the run failed");
    }
    std::exit(lauf_status);
}

static void AUSSTIEG_PROZESS() {
    LAUF_BEENDEN(STATUS_FEHLER);
}

void (*ende_fehler_ausstieg)() = AUSSTIEG_PROZESS;

void ENDE_FEHLER() {
    if (OPT_JSON) {
        BERICHT_FEHLER();
    } else {
        std::fputs("Das Programm wird auf Grund eines Fehlers beendet.\n"
                   "The programme terminated due to an error.\n",
                   ausgabe);
    }
    ende_fehler_ausstieg();
    // A replacement that returns must not let the failed job go on.
    std::exit(STATUS_FEHLER);
}

void ENDE_FEHLER_AUFRUF() {
    STATUS_MERKEN(STATUS_AUFRUF);
    ENDE_FEHLER();
}
