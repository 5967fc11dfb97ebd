#include "cli/ablauf.h"
#include "cli/ausgabe.h"
#include "cli/movelta.h"

int main(int argc, char **argv) {
    STANDARD_KANAELE_SICHERN();
    ende_fehler_ausstieg = LAUF_ABBRECHEN;
    // Options first (help, version and argument checks happen here), then the
    // jobs in their fixed order; every failure ends the run on its own.
    unsigned char karte = OPTIONEN_LESEN(argc, argv);
    AUFTRAEGE_AUSFUEHREN(karte);
    LAUF_BEENDEN(0);
}
