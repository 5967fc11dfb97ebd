// Evaluation of the answers in the receive buffers, kept apart from the
// exchanges so that it can be tested and fuzzed without a line. Each refusal
// prints its message, says why on standard error and ends the run.
#include "link/auswertung.h"

#include "link/empfang.h"
#include "link/leitung.h"
#include "link/rahmen.h"
#include "movelta.h"

#include <cstdio>

// Tells the three kinds of silence apart by empfang_ende, so it must run before another receive
// overwrites that.
static void KEINE_ANTWORT_MELDEN(unsigned karte) {
    if (empfang_ende == LESEN_ENDE) {
        GRUND_MELDEN("card %u: no answer, the line hung up", karte);
    } else if (empfang_ende == LESEN_FEHLER) {
        GRUND_MELDEN("card %u: no answer, the line could not be read", karte);
    } else {
        // The same sum from which EMPFANG_EINFACH reckons its deadline, so the message names the
        // time really waited.
        GRUND_MELDEN("card %u: no answer within %u ms", karte,
                     ANTWORT_FRIST_MS + LEITUNG_ZUSATZ_MS());
    }
}

// Must pass before a byte of the buffer is judged: the receive clears it first, so after a 2-byte
// answer the last two bytes are zeros that never arrived.
static void LAENGE_PRUEFEN(unsigned char karte, unsigned char anzahl) {
    if (anzahl == RAHMEN_LAENGE) {
        return;
    }
    std::fprintf(ausgabe, "Habe nicht %u, sondern \"%u\" Bytes empfangen!\n", RAHMEN_LAENGE,
                 anzahl);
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
    // Byte 1 of an answer names the card that sent it, just as byte 1 of a request names the card
    // asked.
    unsigned char absender = empfang_einfach_daten[1];
    if (absender != karte) {
        std::fprintf(ausgabe, "Antwort von Relaiskarte \"%u\" statt \"%u\"!\n", absender, karte);
        GRUND_MELDEN("card %u: the answer came from card %u", karte, absender);
        ENDE_FEHLER();
    }
}

static void PRUEFSUMME_PRUEFEN(unsigned char karte) {
    if (!PRUEFSUMME_OK(empfang_einfach_daten)) {
        std::fputs("Fehlerhafte Pruefsumme!\n", ausgabe);
        GRUND_MELDEN("card %u: answer with a bad checksum", karte);
        ENDE_FEHLER();
    }
}

// Tells an echo from a foreign answer by the code byte alone. A request that no card took up comes
// back with the code it was sent with, so the caller passes the code of its own request.
static void FALSCHER_CODE_MELDEN(unsigned char karte, unsigned char eigener_code) {
    if (empfang_einfach_daten[0] == eigener_code) {
        GRUND_MELDEN("card %u: the frame came back unchanged: no card %u on the line, or the "
                     "cards are not initialised (-i)",
                     karte, karte);
    } else {
        GRUND_MELDEN("card %u: answer with the unknown code %u", karte, empfang_einfach_daten[0]);
    }
}

// Never returns, so the callers' later checks can rely on the expected answer code.
[[noreturn]] static void FALSCHE_ANTWORT(unsigned char karte, unsigned char eigener_code) {
    if (empfang_einfach_daten[0] == eigener_code) {
        std::fputs("Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n", ausgabe);
    } else {
        std::fputs("Unbekannte Daten empfangen!\n", ausgabe);
    }
    FALSCHER_CODE_MELDEN(karte, eigener_code);
    ENDE_FEHLER();
}

// Tests length, code and checksum together, since they share one message on the output. The
// branches below then find the first that failed, in the order nothing, short, wrong code,
// checksum, for the reason.
unsigned char STATUS_AUSWERTEN(unsigned char karte, unsigned char anzahl) {
    // A short answer leaves zeros in the buffer that can pass the checksum.
    if (anzahl == RAHMEN_LAENGE && empfang_einfach_daten[0] == ANTWORT_GET &&
        PRUEFSUMME_OK(empfang_einfach_daten)) {
        // Only after the checksum holds: a damaged address byte would otherwise be reported as an
        // answer from another card.
        ABSENDER_PRUEFEN(karte);
        return empfang_einfach_daten[2];
    }
    std::fputs("Fehler bei GET_STATUS, Fehler bei Auswertung.\n", ausgabe);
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

// Each check rests on the one before: the length makes the bytes real, the code makes it a
// confirmation, the checksum makes its address and value readable. OK is printed only when all
// have passed.
void BESTAETIGUNG_AUSWERTEN(unsigned char karte, unsigned char wert, unsigned char anzahl) {
    LAENGE_PRUEFEN(karte, anzahl);
    if (empfang_einfach_daten[0] != ANTWORT_SET) {
        FALSCHE_ANTWORT(karte, CODE_SET);
    }
    PRUEFSUMME_PRUEFEN(karte);
    // The sender before the value: another card's confirmation says nothing.
    ABSENDER_PRUEFEN(karte);
    // The card returns the relay byte it was given: 0x05 sent and 0x04 confirmed ends the run
    // here.
    if (empfang_einfach_daten[2] != wert) {
        std::fputs("Fehler\n", ausgabe);
        GRUND_MELDEN("card %u: confirmed 0x%02x instead of 0x%02x", karte, empfang_einfach_daten[2],
                     wert);
        ENDE_FEHLER();
    }
    std::fputs("OK\n", ausgabe);
}

void ANZEIGE_AUSWERTEN(unsigned char karte, unsigned char anzahl) {
    LAENGE_PRUEFEN(karte, anzahl);
    if (empfang_einfach_daten[0] != ANTWORT_GET) {
        FALSCHE_ANTWORT(karte, CODE_GET);
    }
    PRUEFSUMME_PRUEFEN(karte);
    ABSENDER_PRUEFEN(karte);
    unsigned char relais = empfang_einfach_daten[2];
    // Relay i is bit i - 1, so 0x05 shows relays 1 and 3 as "ein" and the other six as "aus".
    for (unsigned i = 1; i <= 8; ++i) {
        std::fprintf(ausgabe, "Relais %u = %s\n", i, (relais >> (i - 1)) & 1 ? "ein" : "aus");
    }
}

// Only an empty scan ends the run here. Other faults are reported and remembered in fehlerfrei
// while the listing goes on, so one bad frame does not hide the cards behind it.
bool INIT_AUSWERTEN(unsigned n) {
    if (n == 0) {
        std::fputs("Es wurden keine Relaiskarten gefunden! :-(\n", ausgabe);
        if (empfang_ende == LESEN_ENDE) {
            GRUND_MELDEN("scan: no answer, the line hung up");
        } else {
            GRUND_MELDEN("scan: no answer within %u ms", SCAN_LEERLAUF_MS + LEITUNG_ZUSATZ_MS());
        }
        ENDE_FEHLER();
    }
    // All frames but the closing one are taken to be cards.
    if (n == 2) {
        // Two frames are one card and the closing one. A lone frame takes the other branch and is
        // announced as 0 cards.
        std::fprintf(ausgabe, "Es wurde theoritisch \"%u\" Relaiskarte gefunden! :-)\n", 1u);
    } else {
        std::fprintf(ausgabe, "Es wurden theoritisch \"%u\" Relaiskarten gefunden! :-)\n", n - 1);
    }
    std::fputs("Starte mit der Ueberpruefung!\n", ausgabe);
    unsigned karten = 0;
    bool abschluss = false;
    bool fehlerfrei = true;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char *antwort = empfang_erweitert_daten[i];
        // Tested before the contents. Ten bytes received give n = 3 but only two whole frames, so
        // the slot with i = 2 ends up here.
        if (i >= empfang_erweitert_ganz) {
            // Its missing bytes are zeros, which can pass the checksum.
            std::fputs("Unbekanntes Signal!\n", ausgabe);
            GRUND_MELDEN("scan: frame %u was cut short", i + 1);
            fehlerfrei = false;
        } else if (antwort[0] == ANTWORT_INIT && PRUEFSUMME_OK(antwort)) {
            ++karten;
            // The first number is the frame's place in the answer, the second the address the card
            // reported; the two need not agree.
            std::fprintf(ausgabe, "Relaiskarte %u\tAdresse=%u INFO=0x%x\n", i + 1, antwort[1],
                         antwort[2]);
            AUSGABE_SPUELEN();
        } else if (antwort[0] == CODE_INIT && PRUEFSUMME_OK(antwort)) {
            // The closing frame counts itself: three cards make n = 4, and its byte 1 must then be
            // 4.
            abschluss = true;
            // The count is one byte: 255 cards and the closing frame give 0.
            bool stimmt = antwort[1] == (n & 0xFF);
            std::fprintf(ausgabe, "Abschlusssignal = %s!\n", stimmt ? "OK" : "Fehler");
            if (!stimmt) {
                GRUND_MELDEN("scan: the closing frame counts %u frames, %u came", antwort[1], n);
                fehlerfrei = false;
            }
        } else {
            std::fputs("Unbekanntes Signal!\n", ausgabe);
            GRUND_MELDEN("scan: frame %u could not be read", i + 1);
            fehlerfrei = false;
        }
    }
    // A closing frame alone, with n = 1 and a count of 1, passes the loop without a fault, so the
    // missing cards need a check of their own.
    if (karten == 0) {
        GRUND_MELDEN("scan: no card answered");
        fehlerfrei = false;
    }
    // The receive also stops after a silence, so a list of valid cards alone does not prove that
    // the whole chain was heard.
    if (!abschluss) {
        GRUND_MELDEN("scan: no closing frame");
        fehlerfrei = false;
    }
    // A receive that stopped at the closing frame leaves a byte count in empfang_ende, so this
    // value means the line broke off before one was recognised.
    if (empfang_ende == LESEN_ENDE) {
        GRUND_MELDEN("scan: the line hung up");
        fehlerfrei = false;
    }
    return fehlerfrei;
}
