#include "link/frist.h"

#include "movelta.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

zeit_t JETZT() {
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        // Without a clock no wait could end on time.
        GRUND_MELDEN("no monotonic clock: %s", std::strerror(errno));
        ENDE_FEHLER();
    }
    return static_cast<zeit_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

frist_t FRIST_AB(zeit_t jetzt, unsigned ms) {
    return jetzt + static_cast<zeit_t>(ms) * NS_JE_MS;
}

int FRIST_REST_MS(frist_t frist, zeit_t jetzt) {
    if (frist <= jetzt) {
        return 0;
    }
    zeit_t ms = (frist - jetzt + NS_JE_MS - 1) / NS_JE_MS;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
