/*
 * Draws one byte from getrandom, tries again when a signal interrupts it, and returns the byte's
 * lowest bit.
 */
#include "link/zufall.h"

#include <cerrno>
#include <sys/random.h>

int ZUFALL_BIT() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = getrandom(&byte, 1, 0);
        if (n == 1) {
            return byte & 1;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n >= 0) {
            errno = EIO;
        }
        return -1;
    }
}
