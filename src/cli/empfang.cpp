// The two receives, on the core's: the answer into the program's buffers
// and the caller's hands, and the messages of a receive that got nothing.
#include "cli/melden.h"
#include "cli/movelta.h"
#include "link/kern.h"
#include "link/leitung.h"

#include <cstdio>
#include <cstring>

unsigned char empfang_einfach_daten[RAHMEN_LAENGE];
unsigned char empfang_erweitert_daten[RAHMEN_MAX + 1][RAHMEN_LAENGE];

// A line that turned out unusable ends the run; a read that failed says
// why, beside what the evaluation says of the missing answer.
static void ENDE_MELDEN(kern_fehler fehler, const leitung_ergebnis &ende) {
    if (fehler == KERN_LEITUNG) {
        LEITUNG_AUFGEBEN(ende.code);
    }
    if (ende.code == LEITUNG_FEHLER) {
        LEITUNG_GRUND_MELDEN(linie.grund);
    }
}

unsigned char EMPFANG_EINFACH(unsigned frist_ms, kern_antwort &a) {
    KERN_EMPFANGEN(linie, frist_ms, a);
    std::memcpy(empfang_einfach_daten, a.rahmen, sizeof empfang_einfach_daten);
    ENDE_MELDEN(a.fehler, a.leitung);
    // A hang-up is an answer of zero bytes, not a timeout.
    if (a.anzahl == 0 && a.leitung.code != LEITUNG_ENDE) {
        std::fputs("Timeout\n", ausgabe);
    }
    return a.anzahl;
}

unsigned EMPFANG_ERWEITERT(unsigned leerlauf_ms, kern_scan &s) {
    KERN_SCAN_EMPFANGEN(linie, leerlauf_ms, empfang_erweitert_daten, s);
    if (s.zu_viel) {
        std::fputs("Zu viele Daten empfangen!!!", ausgabe);
        GRUND_MELDEN("%s", s.grund);
        ENDE_FEHLER();
    }
    ENDE_MELDEN(s.fehler, s.leitung);
    if (s.anzahl == 0) {
        std::fputs("Es wurden keine Daten empfangen! (timeout)\n", ausgabe);
    }
    return s.anzahl;
}
