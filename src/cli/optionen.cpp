// State filled while the options are parsed, and the handlers of -d and -r.
#include "cli/movelta.h"
#include "version.h"

#include <cstdio>
#include <unistd.h>

const char *const VERSION = MOVELTA_VERSION;

const char *comport = "/dev/ttyS0";

unsigned char OPT_R = 0;
unsigned char OPT_S = 0;
unsigned char OPT_I = 0;
unsigned char OPT_G = 0;
unsigned char OPT_F = 0;

void OPT_D_1() {
    comport = optarg;
}

unsigned char OPT_R_1() {
    const char *text = optarg;
    // Digits are checked while walking, so a bad character wins over the length.
    unsigned stellen = 0;
    while (stellen < 100 && text[stellen] != '\0') {
        if (text[stellen] < '0' || text[stellen] > '9') {
            std::fputs("Bitte nur Zahlen eingeben!\n", ausgabe);
            GRUND_MELDEN("card number '%s': digits only", text);
            ENDE_FEHLER_AUFRUF();
        }
        ++stellen;
    }
    if (stellen == 0 || stellen > 3) {
        std::fprintf(
            ausgabe,
            "Der Parameter kann max 3 Stellen haben!\nSie haben \"%u\" Stellen eingegeben.\n",
            stellen);
        GRUND_MELDEN("card number '%s': 1 to 3 digits", text);
        ENDE_FEHLER_AUFRUF();
    }
    unsigned wert = 0;
    for (unsigned i = 0; i < stellen; ++i) {
        wert = wert * 10 + static_cast<unsigned>(text[i] - '0');
    }
    // Wrapping 300 to 44 would switch a card nobody asked for.
    if (wert > 255) {
        std::fprintf(
            ausgabe,
            "Die Nummer der Relaiskarte darf max 255 sein!\nSie haben \"%u\" eingegeben.\n", wert);
        GRUND_MELDEN("card number '%s': at most 255", text);
        ENDE_FEHLER_AUFRUF();
    }
    return static_cast<unsigned char>(wert);
}
