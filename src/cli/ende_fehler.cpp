#include "cli/ausgabe.h"
#include "movelta.h"

#include <cstdlib>
#include <iostream>

void LAUF_BEENDEN(int status) {
    LEITUNG_SCHLIESSEN();
    if (!AUSGABE_SCHLIESSEN()) {
        status = 1;
    }
    std::exit(status);
}

static void AUSSTIEG_PROZESS() {
    LAUF_BEENDEN(1);
}

void (*ende_fehler_ausstieg)() = AUSSTIEG_PROZESS;

void ENDE_FEHLER() {
    std::cout << "Das Programm wird auf Grund eines Fehlers beendet.\n";
    std::cout << "The programme terminated due to an error.\n";
    ende_fehler_ausstieg();
    // A replacement that returns must not let the failed job go on.
    std::exit(1);
}
