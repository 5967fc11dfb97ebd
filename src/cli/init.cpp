// The initialisation scan of -i: one initialise frame, then every answer listed.
#include "cli/auswertung.h"
#include "cli/movelta.h"
#include "link/kern.h"
#include "link/leitung.h"
#include "link/rahmen.h"

void OPT_I_1() {
    unsigned char rahmen[RAHMEN_LAENGE];
    RAHMEN_BAUEN(rahmen, CODE_INIT, 1, 0);
    SENDEN(rahmen, RAHMEN_LAENGE);
    kern_scan s;
    EMPFANG_ERWEITERT(SCAN_LEERLAUF_MS, s);
    // A scan with faults lists them and lets the run go on, but fails it.
    if (!INIT_AUSWERTEN(s)) {
        STATUS_MERKEN(STATUS_FEHLER);
    }
}
