// The program's random bit: the system's, or the end of the run.
#include "link/zufall.h"
#include "cli/movelta.h"

#include <cerrno>
#include <cstring>

int (*zufall_quelle)() = ZUFALLSZAHL;

int ZUFALLSZAHL() {
    const int bit = ZUFALL_BIT();
    if (bit < 0) {
        // A constant 0 would pass for random and switch every 'r' off.
        GRUND_MELDEN("no random bit from the system: %s", std::strerror(errno));
        ENDE_FEHLER();
    }
    return bit;
}
