/*
 * Turns the monotonic clock into nanosecond deadlines and those into whole milliseconds for
 * poll(); a clock failure is handed through as ZEIT_FEHLER and leaves no time.
 */
#include "link/frist.h"

#include <climits>
#include <ctime>

zeit_t JETZT() {
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        return ZEIT_FEHLER;
    }
    return static_cast<zeit_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

frist_t FRIST_AB(zeit_t jetzt, unsigned ms) {
    if (jetzt == ZEIT_FEHLER) {
        return ZEIT_FEHLER;
    }
    return jetzt + static_cast<zeit_t>(ms) * NS_JE_MS;
}

int FRIST_REST_MS(frist_t frist, zeit_t jetzt) {
    if (frist == ZEIT_FEHLER || jetzt == ZEIT_FEHLER || frist <= jetzt) {
        return 0;
    }
    // One nanosecond left gives 1 ms, and 1000001 give 2.
    zeit_t ms = (frist - jetzt + NS_JE_MS - 1) / NS_JE_MS;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
