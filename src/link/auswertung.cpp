// Evaluation of the answers in the receive buffers, kept apart from the
// exchanges so that it can be tested and fuzzed without a line.
#include "link/auswertung.h"

#include "link/rahmen.h"
#include "movelta.h"

#include <iostream>

static void LAENGE_PRUEFEN(unsigned char anzahl) {
    if (anzahl != RAHMEN_LAENGE) {
        std::cout << "Habe nicht " << RAHMEN_LAENGE << ", sondern \""
                  << static_cast<unsigned>(anzahl) << "\" Bytes empfangen!\n";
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

unsigned char STATUS_AUSWERTEN(unsigned char karte, unsigned char anzahl) {
    // A short answer leaves zeros in the buffer that can pass the checksum.
    if (anzahl == RAHMEN_LAENGE && empfang_einfach_daten[0] == ANTWORT_GET &&
        PRUEFSUMME_OK(empfang_einfach_daten)) {
        ABSENDER_PRUEFEN(karte);
        return empfang_einfach_daten[2];
    }
    std::cout << "Fehler bei GET_STATUS, Fehler bei Auswertung.\n";
    ENDE_FEHLER();
}

void BESTAETIGUNG_AUSWERTEN(unsigned char karte, unsigned char wert, unsigned char anzahl) {
    LAENGE_PRUEFEN(anzahl);
    if (empfang_einfach_daten[0] != ANTWORT_SET) {
        FALSCHE_ANTWORT(CODE_SET);
    }
    PRUEFSUMME_PRUEFEN();
    // The sender before the value: another card's confirmation says nothing.
    ABSENDER_PRUEFEN(karte);
    if (empfang_einfach_daten[2] != wert) {
        std::cout << "Fehler\n";
        ENDE_FEHLER();
    }
    std::cout << "OK\n";
}

void ANZEIGE_AUSWERTEN(unsigned char karte, unsigned char anzahl) {
    LAENGE_PRUEFEN(anzahl);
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

void INIT_AUSWERTEN(unsigned n) {
    if (n == 0) {
        std::cout << "Es wurden keine Relaiskarten gefunden! :-(\n";
        ENDE_FEHLER();
    }
    // All frames but the closing one are taken to be cards.
    if (n == 2) {
        std::cout << "Es wurde theoritisch \"" << 1 << "\" Relaiskarte gefunden! :-)\n"
                  << "Starte mit der Ueberpruefung!\n";
    } else {
        std::cout << "Es wurden theoritisch \"" << n - 1 << "\" Relaiskarten gefunden! :-)\n"
                  << "Starte mit der Ueberpruefung!\n";
    }
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char *antwort = empfang_erweitert_daten[i];
        if (antwort[0] == ANTWORT_INIT && PRUEFSUMME_OK(antwort)) {
            std::cout << "Relaiskarte " << i + 1
                      << "\tAdresse=" << static_cast<unsigned>(antwort[1]) << " INFO=0x" << std::hex
                      << static_cast<unsigned>(antwort[2]) << std::dec << "\n";
            AUSGABE_SPUELEN();
        } else if (antwort[0] == CODE_INIT && PRUEFSUMME_OK(antwort)) {
            std::cout << "Abschlusssignal = " << (antwort[1] == n ? "OK" : "Fehler") << "!\n";
        } else {
            std::cout << "Unbekanntes Signal!\n";
        }
    }
}
