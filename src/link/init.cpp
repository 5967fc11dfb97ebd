// The initialisation scan of -i: one initialise frame, then every answer listed.
#include "link/auswertung.h"
#include "link/rahmen.h"
#include "movelta.h"

void OPT_I_1() {
    unsigned char rahmen[4];
    RAHMEN_BAUEN(rahmen, CODE_INIT, 1, 0);
    SENDEN(rahmen, 4);
    INIT_AUSWERTEN(EMPFANG_ERWEITERT(10, 0));
}
