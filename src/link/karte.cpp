// The single-frame exchanges: status query, set with confirmation, display.
#include "link/auswertung.h"
#include "link/rahmen.h"
#include "movelta.h"

// One exchange: the frame out, the answer into empfang_einfach_daten.
static unsigned char AUSTAUSCH(unsigned char code, unsigned char karte, unsigned char daten) {
    unsigned char rahmen[4];
    RAHMEN_BAUEN(rahmen, code, karte, daten);
    SENDEN(rahmen, 4);
    return EMPFANG_EINFACH(0, 0);
}

unsigned char GET_STATUS(unsigned char karte) {
    // The byte count is not looked at: code and checksum decide.
    AUSTAUSCH(CODE_GET, karte, 0);
    return STATUS_AUSWERTEN(karte);
}

void OPT_S_3(unsigned char karte, unsigned char wert) {
    BESTAETIGUNG_AUSWERTEN(karte, wert, AUSTAUSCH(CODE_SET, karte, wert));
}

void OPT_G_1(unsigned char karte) {
    ANZEIGE_AUSWERTEN(karte, AUSTAUSCH(CODE_GET, karte, 0));
}
