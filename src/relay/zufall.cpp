#include "movelta.h"

#include <fstream>

const char *zufall_geraet = "/dev/urandom";

int ZUFALLSZAHL() {
    // Opened anew for every bit; an unreadable device gives 0.
    std::ifstream geraet(zufall_geraet, std::ios::binary);
    char zeichen = 0;
    if (geraet) {
        geraet.get(zeichen);
    }
    return zeichen & 1;
}
