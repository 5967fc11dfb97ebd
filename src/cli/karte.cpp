// The single-frame exchanges: status query, set with confirmation, display.
#include "cli/auswertung.h"
#include "cli/movelta.h"
#include "link/kern.h"
#include "link/leitung.h"
#include "link/rahmen.h"

// One exchange: the frame out, the answer into a.
static void AUSTAUSCH(unsigned char code, unsigned char karte, unsigned char daten,
                      kern_antwort &a) {
    unsigned char rahmen[RAHMEN_LAENGE];
    RAHMEN_BAUEN(rahmen, code, karte, daten);
    SENDEN(rahmen, RAHMEN_LAENGE);
    // The returned count can be dropped, since a carries it too, along with how the wait ended.
    EMPFANG_EINFACH(ANTWORT_FRIST_MS, a);
}

// Asks the card on each call and keeps no copy; the restore after a hold relies on that to see
// what others switched meanwhile.
unsigned char GET_STATUS(unsigned char karte) {
    kern_antwort a;
    AUSTAUSCH(CODE_GET, karte, 0, a);
    return STATUS_AUSWERTEN(karte, a);
}

// The evaluation gets wert beside the answer, to compare what was asked with what the card
// confirms.
void SETZEN_BESTAETIGEN(unsigned char karte, unsigned char wert) {
    kern_antwort a;
    AUSTAUSCH(CODE_SET, karte, wert, a);
    BESTAETIGUNG_AUSWERTEN(karte, wert, a);
}

void OPT_S_3(unsigned char karte, unsigned char wert) {
    SETZEN_BESTAETIGEN(karte, wert);
}

// Sends the same query as GET_STATUS, but the answer goes to the display and no state is returned.
void OPT_G_1(unsigned char karte) {
    kern_antwort a;
    AUSTAUSCH(CODE_GET, karte, 0, a);
    ANZEIGE_AUSWERTEN(karte, a);
}
