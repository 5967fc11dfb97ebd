// What the program makes of the answers in the receive buffers: the core's
// checks, and the program's messages for what they find. Each refusal
// prints its message, says why on standard error and ends the run.
#include "cli/auswertung.h"
#include "relay/relais.h"

#include "cli/movelta.h"
#include "link/leitung.h"
#include "link/rahmen.h"

#include <cstdio>

// Filled only once a scan has brought at least one frame; an empty scan ends the run in
// INIT_AUSWERTEN before this copy is made.
kern_scan scan_urteil;

// The message of a refused answer to a set or a display, its reason, and
// the fatal stop.
[[noreturn]] static void ABGELEHNT(unsigned char karte, const kern_antwort &a) {
    switch (a.fehler) {
    case KERN_STILLE:
    case KERN_KURZ:
        std::fprintf(ausgabe, "Habe nicht %u, sondern \"%u\" Bytes empfangen!\n", RAHMEN_LAENGE,
                     a.anzahl);
        break;
    case KERN_ECHO:
        std::fputs("Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n", ausgabe);
        break;
    case KERN_CODE:
        std::fputs("Unbekannte Daten empfangen!\n", ausgabe);
        break;
    case KERN_PRUEFSUMME:
        std::fputs("Fehlerhafte Pruefsumme!\n", ausgabe);
        break;
    case KERN_ABSENDER:
        std::fprintf(ausgabe, "Antwort von Relaiskarte \"%u\" statt \"%u\"!\n", a.rahmen[1], karte);
        break;
    default:
        std::fputs("Fehler\n", ausgabe);
        break;
    }
    // The message must already be in ausgabe here: with --json the fatal stop keeps what was
    // printed there since the last mark.
    GRUND_MELDEN("%s", a.grund);
    ENDE_FEHLER();
}

// Byte 2 of an accepted answer is the relay byte. A refused answer does not return: a wrong sender
// goes through ABGELEHNT, and the other faults share the general message below but differ in their
// reason.
unsigned char STATUS_AUSWERTEN(unsigned char karte, kern_antwort &a) {
    if (KERN_PRUEFEN(linie, karte, CODE_GET, ANTWORT_GET, a)) {
        return a.rahmen[2];
    }
    if (a.fehler == KERN_ABSENDER) {
        ABGELEHNT(karte, a);
    }
    std::fputs("Fehler bei GET_STATUS, Fehler bei Auswertung.\n", ausgabe);
    if (a.fehler == KERN_KURZ) {
        GRUND_MELDEN("card %u: status answer of %u bytes instead of %u", karte, a.anzahl,
                     RAHMEN_LAENGE);
    } else if (a.fehler == KERN_PRUEFSUMME) {
        GRUND_MELDEN("card %u: status answer with a bad checksum", karte);
    } else {
        GRUND_MELDEN("%s", a.grund);
    }
    ENDE_FEHLER();
}

// ABGELEHNT does not return, so OK is printed only when the core has accepted the answer for this
// card and this value.
void BESTAETIGUNG_AUSWERTEN(unsigned char karte, unsigned char wert, kern_antwort &a) {
    if (!KERN_BESTAETIGT(linie, karte, wert, a)) {
        ABGELEHNT(karte, a);
    }
    std::fputs("OK\n", ausgabe);
}

// Unlike in STATUS_AUSWERTEN, each refusal here gets the message for its kind of fault.
void ANZEIGE_AUSWERTEN(unsigned char karte, kern_antwort &a) {
    if (!KERN_PRUEFEN(linie, karte, CODE_GET, ANTWORT_GET, a)) {
        ABGELEHNT(karte, a);
    }
    unsigned char relais = a.rahmen[2];
    for (unsigned i = 1; i <= 8; ++i) {
        std::fprintf(ausgabe, "Relais %u = %s\n", i, RELAIS_AN(relais, i) ? "ein" : "aus");
    }
}

// A scan without any frame ends the run. One with faults is still listed to its end and returns
// false, leaving the consequence to the caller.
bool INIT_AUSWERTEN(kern_scan &s) {
    const unsigned n = s.anzahl;
    if (n == 0) {
        std::fputs("Es wurden keine Relaiskarten gefunden! :-(\n", ausgabe);
        if (s.leitung.code == LEITUNG_ENDE) {
            GRUND_MELDEN("scan: no answer, the line hung up");
        } else {
            // The wait named is the one KERN_SCAN_FRIST_MS works out for this line, not the bare
            // SCAN_LEERLAUF_MS.
            GRUND_MELDEN("scan: no answer within %u ms",
                         KERN_SCAN_FRIST_MS(linie, SCAN_LEERLAUF_MS, true));
        }
        ENDE_FEHLER();
    }
    // Has to precede the listing, which reads the kinds and totals judged into s.
    KERN_SCAN_URTEILEN(linie, empfang_erweitert_daten, s);
    scan_urteil = s;
    // All frames but the closing one are taken to be cards.
    if (n == 2) {
        std::fprintf(ausgabe, "Es wurde theoritisch \"%u\" Relaiskarte gefunden! :-)\n", 1u);
    } else {
        // Counted before the frames are looked at: 4 frames give "3" cards even if one is
        // unreadable, and a single frame gives "0".
        std::fprintf(ausgabe, "Es wurden theoritisch \"%u\" Relaiskarten gefunden! :-)\n", n - 1);
    }
    std::fputs("Starte mit der Ueberpruefung!\n", ausgabe);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char *antwort = empfang_erweitert_daten[i];
        switch (s.art[i]) {
        case SCAN_KARTE:
            // The first number is the frame's place in the scan, the second the address it
            // carries: a third frame from address 7 shows as card 3, Adresse=7.
            std::fprintf(ausgabe, "Relaiskarte %u\tAdresse=%u INFO=0x%x\n", i + 1, antwort[1],
                         antwort[2]);
            // Standard output is fully buffered when it is no terminal; without the flush a reader
            // would see no card before the end.
            AUSGABE_SPUELEN();
            break;
        case SCAN_ABSCHLUSS:
            std::fprintf(ausgabe, "Abschlusssignal = %s!\n", s.stimmt[i] ? "OK" : "Fehler");
            if (!s.stimmt[i]) {
                // Byte 1 holds the closing frame's count. With 5 in it and 4 frames received, the
                // reason reads "counts 5 frames, 4 came".
                GRUND_MELDEN("scan: the closing frame counts %u frames, %u came", antwort[1], n);
            }
            break;
        case SCAN_GEKUERZT:
            std::fputs("Unbekanntes Signal!\n", ausgabe);
            GRUND_MELDEN("scan: frame %u was cut short", i + 1);
            break;
        case SCAN_UNLESBAR:
            std::fputs("Unbekanntes Signal!\n", ausgabe);
            GRUND_MELDEN("scan: frame %u could not be read", i + 1);
            break;
        }
    }
    // These checks do not exclude each other, so one scan can give several reasons. Faults of
    // single frames were told in the loop and so come first; the first reason of the run is the
    // one the JSON report shows.
    if (s.karten == 0) {
        GRUND_MELDEN("scan: no card answered");
    }
    if (!s.abschluss) {
        GRUND_MELDEN("scan: no closing frame");
    }
    if (s.leitung.code == LEITUNG_ENDE) {
        GRUND_MELDEN("scan: the line hung up");
    }
    return s.fehlerfrei;
}
