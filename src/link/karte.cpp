// The single-frame exchanges: status query, set with confirmation, display.
#include "link/rahmen.h"
#include "movelta.h"

#include <iostream>

// One exchange: the frame out, the answer into empfang_einfach_daten.
static unsigned char AUSTAUSCH(unsigned char code, unsigned char karte, unsigned char daten) {
    unsigned char rahmen[4];
    RAHMEN_BAUEN(rahmen, code, karte, daten);
    SENDEN(rahmen, 4);
    return EMPFANG_EINFACH(0, 0);
}

static void LAENGE_PRUEFEN(unsigned char anzahl) {
    if (anzahl != 4) {
        std::cout << "Habe nicht " << 4 << ", sondern \"" << static_cast<unsigned>(anzahl)
                  << "\" Bytes empfangen!\n";
        ENDE_FEHLER();
    }
}

// A card further down the chain may answer in the asked card's place if the
// address was mistyped on the card; its state must not be taken for ours.
static void ABSENDER_PRUEFEN(unsigned char karte) {
    unsigned char absender = empfang_einfach_daten[1];
    if (absender != karte) {
        std::cout << "Antwort von Relaiskarte \"" << static_cast<unsigned>(absender)
                  << "\" statt \"" << static_cast<unsigned>(karte) << "\"!\n";
        ENDE_FEHLER();
    }
}

static void PRUEFSUMME_PRUEFEN() {
    if (!PRUEFSUMME_OK(empfang_einfach_daten)) {
        std::cout << "Fehlerhafte Pruefsumme!\n";
        ENDE_FEHLER();
    }
}

[[noreturn]] static void FALSCHE_ANTWORT(unsigned char eigener_code) {
    if (empfang_einfach_daten[0] == eigener_code) {
        std::cout << "Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n";
    } else {
        std::cout << "Unbekannte Daten empfangen!\n";
    }
    ENDE_FEHLER();
}

unsigned char GET_STATUS(unsigned char karte) {
    AUSTAUSCH(CODE_GET, karte, 0);
    if (empfang_einfach_daten[0] == ANTWORT_GET && PRUEFSUMME_OK(empfang_einfach_daten)) {
        ABSENDER_PRUEFEN(karte);
        return empfang_einfach_daten[2];
    }
    std::cout << "Fehler bei GET_STATUS, Fehler bei Auswertung.\n";
    ENDE_FEHLER();
}

void OPT_S_3(unsigned char karte, unsigned char wert) {
    LAENGE_PRUEFEN(AUSTAUSCH(CODE_SET, karte, wert));
    if (empfang_einfach_daten[0] != ANTWORT_SET) {
        FALSCHE_ANTWORT(CODE_SET);
    }
    PRUEFSUMME_PRUEFEN();
    ABSENDER_PRUEFEN(karte);
    if (empfang_einfach_daten[2] != wert) {
        std::cout << "Fehler\n";
        ENDE_FEHLER();
    }
    std::cout << "OK\n";
}

void OPT_G_1(unsigned char karte) {
    LAENGE_PRUEFEN(AUSTAUSCH(CODE_GET, karte, 0));
    if (empfang_einfach_daten[0] != ANTWORT_GET) {
        FALSCHE_ANTWORT(CODE_GET);
    }
    PRUEFSUMME_PRUEFEN();
    ABSENDER_PRUEFEN(karte);
    unsigned char relais = empfang_einfach_daten[2];
    for (unsigned i = 1; i <= 8; ++i) {
        std::cout << "Relais " << i << " = " << ((relais >> (i - 1)) & 1 ? "ein" : "aus") << "\n";
    }
}
