// Evaluation of the answers in the receive buffers, kept apart from the
// exchanges so that it can be tested and fuzzed without a line. Each refusal
// prints its message, says why on standard error and ends the run.
#include "link/auswertung.h"

#include "link/empfang.h"
#include "link/leitung.h"
#include "link/rahmen.h"
#include "movelta.h"

#include <iostream>

static void KEINE_ANTWORT_MELDEN(unsigned karte) {
    if (empfang_ende == LESEN_ENDE) {
        GRUND_MELDEN("card %u: no answer, the line hung up", karte);
    } else if (empfang_ende == LESEN_FEHLER) {
        GRUND_MELDEN("card %u: no answer, the line could not be read", karte);
    } else {
        GRUND_MELDEN("card %u: no answer within %u ms", karte, ANTWORT_FRIST_MS);
    }
}

static void LAENGE_PRUEFEN(unsigned char karte, unsigned char anzahl) {
    if (anzahl == RAHMEN_LAENGE) {
        return;
    }
    std::cout << "Habe nicht " << RAHMEN_LAENGE << ", sondern \"" << static_cast<unsigned>(anzahl)
              << "\" Bytes empfangen!\n";
    if (anzahl == 0) {
        KEINE_ANTWORT_MELDEN(karte);
    } else {
        GRUND_MELDEN("card %u: answer of %u bytes instead of %u", karte, anzahl, RAHMEN_LAENGE);
    }
    ENDE_FEHLER();
}

// A card further down the chain may answer in the asked card's place if the
// address was mistyped on the card; its state must not be taken for ours.
static void ABSENDER_PRUEFEN(unsigned char karte) {
    unsigned char absender = empfang_einfach_daten[1];
    if (absender != karte) {
        std::cout << "Antwort von Relaiskarte \"" << static_cast<unsigned>(absender)
                  << "\" statt \"" << static_cast<unsigned>(karte) << "\"!\n";
        GRUND_MELDEN("card %u: the answer came from card %u", karte, absender);
        ENDE_FEHLER();
    }
}

static void PRUEFSUMME_PRUEFEN(unsigned char karte) {
    if (!PRUEFSUMME_OK(empfang_einfach_daten)) {
        std::cout << "Fehlerhafte Pruefsumme!\n";
        GRUND_MELDEN("card %u: answer with a bad checksum", karte);
        ENDE_FEHLER();
    }
}

static void FALSCHER_CODE_MELDEN(unsigned char karte, unsigned char eigener_code) {
    if (empfang_einfach_daten[0] == eigener_code) {
        GRUND_MELDEN("card %u: the frame came back unchanged: no card %u on the line, or the "
                     "cards are not initialised (-i)",
                     karte, karte);
    } else {
        GRUND_MELDEN("card %u: answer with the unknown code %u", karte, empfang_einfach_daten[0]);
    }
}

[[noreturn]] static void FALSCHE_ANTWORT(unsigned char karte, unsigned char eigener_code) {
    if (empfang_einfach_daten[0] == eigener_code) {
        std::cout << "Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n";
    } else {
        std::cout << "Unbekannte Daten empfangen!\n";
    }
    FALSCHER_CODE_MELDEN(karte, eigener_code);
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
    if (anzahl == 0) {
        KEINE_ANTWORT_MELDEN(karte);
    } else if (anzahl != RAHMEN_LAENGE) {
        GRUND_MELDEN("card %u: status answer of %u bytes instead of %u", karte, anzahl,
                     RAHMEN_LAENGE);
    } else if (empfang_einfach_daten[0] != ANTWORT_GET) {
        FALSCHER_CODE_MELDEN(karte, CODE_GET);
    } else {
        GRUND_MELDEN("card %u: status answer with a bad checksum", karte);
    }
    ENDE_FEHLER();
}

void BESTAETIGUNG_AUSWERTEN(unsigned char karte, unsigned char wert, unsigned char anzahl) {
    LAENGE_PRUEFEN(karte, anzahl);
    if (empfang_einfach_daten[0] != ANTWORT_SET) {
        FALSCHE_ANTWORT(karte, CODE_SET);
    }
    PRUEFSUMME_PRUEFEN(karte);
    // The sender before the value: another card's confirmation says nothing.
    ABSENDER_PRUEFEN(karte);
    if (empfang_einfach_daten[2] != wert) {
        std::cout << "Fehler\n";
        GRUND_MELDEN("card %u: confirmed 0x%02x instead of 0x%02x", karte, empfang_einfach_daten[2],
                     wert);
        ENDE_FEHLER();
    }
    std::cout << "OK\n";
}

void ANZEIGE_AUSWERTEN(unsigned char karte, unsigned char anzahl) {
    LAENGE_PRUEFEN(karte, anzahl);
    if (empfang_einfach_daten[0] != ANTWORT_GET) {
        FALSCHE_ANTWORT(karte, CODE_GET);
    }
    PRUEFSUMME_PRUEFEN(karte);
    ABSENDER_PRUEFEN(karte);
    unsigned char relais = empfang_einfach_daten[2];
    for (unsigned i = 1; i <= 8; ++i) {
        std::cout << "Relais " << i << " = " << ((relais >> (i - 1)) & 1 ? "ein" : "aus") << "\n";
    }
}

bool INIT_AUSWERTEN(unsigned n) {
    if (n == 0) {
        std::cout << "Es wurden keine Relaiskarten gefunden! :-(\n";
        if (empfang_ende == LESEN_ENDE) {
            GRUND_MELDEN("scan: no answer, the line hung up");
        } else {
            GRUND_MELDEN("scan: no answer within %u ms", SCAN_LEERLAUF_MS);
        }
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
    unsigned karten = 0;
    bool abschluss = false;
    bool fehlerfrei = true;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char *antwort = empfang_erweitert_daten[i];
        if (antwort[0] == ANTWORT_INIT && PRUEFSUMME_OK(antwort)) {
            ++karten;
            std::cout << "Relaiskarte " << i + 1
                      << "\tAdresse=" << static_cast<unsigned>(antwort[1]) << " INFO=0x" << std::hex
                      << static_cast<unsigned>(antwort[2]) << std::dec << "\n";
            AUSGABE_SPUELEN();
        } else if (antwort[0] == CODE_INIT && PRUEFSUMME_OK(antwort)) {
            abschluss = true;
            // The count is one byte: 255 cards and the closing frame give 0.
            bool stimmt = antwort[1] == (n & 0xFF);
            std::cout << "Abschlusssignal = " << (stimmt ? "OK" : "Fehler") << "!\n";
            if (!stimmt) {
                GRUND_MELDEN("scan: the closing frame counts %u frames, %u came", antwort[1], n);
                fehlerfrei = false;
            }
        } else {
            std::cout << "Unbekanntes Signal!\n";
            GRUND_MELDEN("scan: frame %u could not be read", i + 1);
            fehlerfrei = false;
        }
    }
    if (karten == 0) {
        GRUND_MELDEN("scan: no card answered");
        fehlerfrei = false;
    }
    if (!abschluss) {
        GRUND_MELDEN("scan: no closing frame");
        fehlerfrei = false;
    }
    if (empfang_ende == LESEN_ENDE) {
        GRUND_MELDEN("scan: the line hung up");
        fehlerfrei = false;
    }
    return fehlerfrei;
}
