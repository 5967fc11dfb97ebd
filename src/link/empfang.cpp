// The two receives. Both read the line as a byte stream: a frame that the
// driver delivers in pieces is joined, not taken for a short answer.
#include "link/empfang.h"
#include "link/leitung.h"
#include "link/melden.h"
#include "link/rahmen.h"
#include "movelta.h"

#include <cstdio>
#include <cstring>

unsigned char empfang_einfach_daten[RAHMEN_LAENGE];
unsigned char empfang_erweitert_daten[RAHMEN_MAX + 1][RAHMEN_LAENGE];
long empfang_ende = LESEN_FRIST_UM;
unsigned empfang_erweitert_anzahl = 0;
unsigned empfang_erweitert_ganz = 0;

unsigned char EMPFANG_EINFACH(unsigned frist_ms) {
    std::memset(empfang_einfach_daten, 0, sizeof empfang_einfach_daten);
    LEITUNG_NEHMEN();

    frist_t frist = FRIST_AB(JETZT(), frist_ms + LEITUNG_ZUSATZ_MS());
    std::size_t erhalten = 0;
    long ergebnis = LESEN_FRIST_UM;
    while (erhalten < sizeof empfang_einfach_daten) {
        ergebnis = LEITUNG_LESEN(empfang_einfach_daten + erhalten,
                                 sizeof empfang_einfach_daten - erhalten, frist);
        if (ergebnis <= 0) {
            break;
        }
        erhalten += static_cast<std::size_t>(ergebnis);
    }
    empfang_ende = ergebnis;
    LEITUNG_ENDE_MELDEN(ergebnis);
    // A hang-up is an answer of zero bytes, not a timeout.
    if (erhalten == 0 && ergebnis != LESEN_ENDE) {
        std::fputs("Timeout\n", ausgabe);
    }
    return static_cast<unsigned char>(erhalten);
}

unsigned EMPFANG_ERWEITERT(unsigned leerlauf_ms) {
    std::memset(empfang_erweitert_daten, 0, sizeof empfang_erweitert_daten);
    empfang_erweitert_anzahl = 0;
    empfang_erweitert_ganz = 0;
    LEITUNG_NEHMEN();

    unsigned char *puffer = &empfang_erweitert_daten[0][0];
    const std::size_t platz = sizeof empfang_erweitert_daten;
    std::size_t erhalten = 0;
    unsigned geprueft = 0; // whole frames looked at for the closing one
    long ergebnis;
    // The collection ends at a valid closing frame, the chain's last by the
    // protocol (what follows is stale, and the next send discards it), or
    // else after a silence as long as the idle limit.
    const unsigned leerlauf = leerlauf_ms + LEITUNG_ZUSATZ_MS();
    frist_t frist = FRIST_AB(JETZT(), leerlauf);
    while ((ergebnis = LEITUNG_LESEN(puffer + erhalten, platz - erhalten, frist)) > 0) {
        erhalten += static_cast<std::size_t>(ergebnis);
        for (; geprueft < erhalten / RAHMEN_LAENGE && geprueft < RAHMEN_MAX; ++geprueft) {
            const unsigned char *rahmen = empfang_erweitert_daten[geprueft];
            if (rahmen[0] == CODE_INIT && PRUEFSUMME_OK(rahmen)) {
                empfang_ende = ergebnis;
                empfang_erweitert_anzahl = geprueft + 1;
                empfang_erweitert_ganz = empfang_erweitert_anzahl;
                return empfang_erweitert_anzahl;
            }
        }
        if (erhalten > static_cast<std::size_t>(RAHMEN_MAX) * RAHMEN_LAENGE) {
            std::fputs("Zu viele Daten empfangen!!!", ausgabe);
            GRUND_MELDEN("scan: more than %u frames", RAHMEN_MAX);
            ENDE_FEHLER();
        }
        frist = FRIST_AB(JETZT(), leerlauf);
    }
    empfang_ende = ergebnis;
    LEITUNG_ENDE_MELDEN(ergebnis);
    if (erhalten == 0) {
        std::fputs("Es wurden keine Daten empfangen! (timeout)\n", ausgabe);
        return 0;
    }
    // A trailing piece shorter than a frame takes a slot of its own.
    empfang_erweitert_ganz = static_cast<unsigned>(erhalten / RAHMEN_LAENGE);
    empfang_erweitert_anzahl =
        static_cast<unsigned>((erhalten + RAHMEN_LAENGE - 1) / RAHMEN_LAENGE);
    return empfang_erweitert_anzahl;
}
