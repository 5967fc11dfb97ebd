#include "cli/ablauf.h"

int main(int argc, char **argv) {
    // Options first (help, version and argument checks happen here), then the
    // jobs in their fixed order; every failure ends the run on its own.
    unsigned char karte = OPTIONEN_LESEN(argc, argv);
    AUFTRAEGE_AUSFUEHREN(karte);
    return 0;
}
