#include "link/frist.h"

#include <climits>

zeit_t JETZT() {
    return std::chrono::steady_clock::now();
}

frist_t FRIST_AB(zeit_t jetzt, unsigned ms) {
    return jetzt + std::chrono::milliseconds(ms);
}

int FRIST_REST_MS(frist_t frist, zeit_t jetzt) {
    if (frist <= jetzt) {
        return 0;
    }
    auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(frist - jetzt).count();
    long long ms = (rest + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
