// The single-frame exchanges: status query, set with confirmation, display.
#include "link/auswertung.h"
#include "link/leitung.h"
#include "link/rahmen.h"
#include "movelta.h"

// One exchange: the frame out, the answer into empfang_einfach_daten.
static unsigned char AUSTAUSCH(unsigned char code, unsigned char karte, unsigned char daten) {
    unsigned char rahmen[RAHMEN_LAENGE];
    RAHMEN_BAUEN(rahmen, code, karte, daten);
    SENDEN(rahmen, RAHMEN_LAENGE);
    return EMPFANG_EINFACH(ANTWORT_FRIST_MS);
}

unsigned char GET_STATUS(unsigned char karte) {
    return STATUS_AUSWERTEN(karte, AUSTAUSCH(CODE_GET, karte, 0));
}

void OPT_S_3(unsigned char karte, unsigned char wert) {
    BESTAETIGUNG_AUSWERTEN(karte, wert, AUSTAUSCH(CODE_SET, karte, wert));
}

void OPT_G_1(unsigned char karte) {
    ANZEIGE_AUSWERTEN(karte, AUSTAUSCH(CODE_GET, karte, 0));
}
