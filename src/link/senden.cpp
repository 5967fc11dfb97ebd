/*
 * Sends a frame in a fixed order: take the line, drop stale input, then write before a deadline. A
 * failed step is reported with its reason and ends the run, so a caller that gets control back has
 * 1.
 */
#include "link/leitung.h"
#include "link/melden.h"
#include "movelta.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int SENDEN(const unsigned char *daten, unsigned len) {
    LEITUNG_NEHMEN();
    // Stale bytes go just before the frame, so its answer cannot be lost.
    int fehler = LEITUNG_EINGANG_VERWERFEN();
    // Skipped after a failed discard, so fehler keeps the first failure.
    if (fehler == 0) {
        fehler = LEITUNG_SCHREIBEN(daten, len, FRIST_AB(JETZT(), SENDE_FRIST_MS));
    }
    if (fehler == LEITUNG_KAPUTT || fehler == LEITUNG_BESETZT) {
        LEITUNG_AUFGEBEN(fehler);
    }
    if (fehler != 0) {
        std::fputs("Fehler beim Senden!\n", ausgabe);
        char grund[80];
        if (fehler == ETIMEDOUT) {
            std::snprintf(grund, sizeof grund, "the line did not take the frame within %u ms",
                          SENDE_FRIST_MS);
        } else {
            std::snprintf(grund, sizeof grund, "%s", std::strerror(fehler));
        }
        LEITUNG_GRUND_MELDEN(grund);
        ENDE_FEHLER();
    }
    return 1;
}
