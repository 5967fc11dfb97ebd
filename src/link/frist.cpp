#include "link/frist.h"

frist_t FRIST_AB_JETZT(unsigned long mikrosekunden) {
    return std::chrono::steady_clock::now() + std::chrono::microseconds(mikrosekunden);
}

int FRIST_REST_MS(frist_t frist) {
    auto rest = frist - std::chrono::steady_clock::now();
    if (rest <= rest.zero()) {
        return 0;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(rest).count();
    if (us == 0) {
        us = 1;
    }
    return static_cast<int>((us + 999) / 1000);
}
