/*
 * Counts lines per window under a mutex; the first call after a window's end opens the next and
 * hands over the old count.
 */
#include "moveltad/common/drossel.h"

bool log_drossel::zulassen(std::chrono::steady_clock::time_point jetzt, unsigned long &weg) {
    std::lock_guard<std::mutex> wache(mutex_);
    weg = 0;
    if (!begonnen_ || jetzt - anfang_ >= fenster_) {
        weg = weg_;
        begonnen_ = true;
        anfang_ = jetzt;
        gezeigt_ = 0;
        weg_ = 0;
    }
    if (gezeigt_ < je_fenster_) {
        ++gezeigt_;
        return true;
    }
    ++weg_;
    return false;
}
