#include "movelta.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

int ZUFALLSZAHL() {
    unsigned char byte = 0;
    for (;;) {
        ssize_t n = getrandom(&byte, 1, 0);
        if (n == 1) {
            return byte & 1;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A constant 0 would pass for random and switch every 'r' off.
        GRUND_MELDEN("no random bit from the system: %s", std::strerror(n < 0 ? errno : EIO));
        ENDE_FEHLER();
    }
}
