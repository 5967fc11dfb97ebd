#include "cli/spur.h"

#include "cli/movelta.h"
#include "link/frist.h"
#include "link/leitung.h"

#include <cstdio>

static zeit_t spur_start = 0;

// "12.503 > 02 01 00 03": what went out, or a piece as it came in, so that
// a short or garbled answer shows as it arrived.
static void SPUR_ZEILE(char richtung, const unsigned char *daten, std::size_t n) {
    zeit_t seit = JETZT() - spur_start;
    std::fprintf(fehler_ausgabe, "%lld.%03lld %c", seit / NS_JE_MS, seit % NS_JE_MS / 1000,
                 richtung);
    for (std::size_t i = 0; i < n; ++i) {
        std::fprintf(fehler_ausgabe, " %02x", daten[i]);
    }
    std::fputc('\n', fehler_ausgabe);
}

void SPUR_BEGINNEN() {
    spur_start = JETZT();
    linie.spur = SPUR_ZEILE;
}
