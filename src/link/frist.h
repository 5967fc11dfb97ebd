// A time budget as a monotonic deadline: waits poll with what is left of it
// instead of counting sleeps, so a late wake-up never stretches the budget.
#pragma once

#include <chrono>

using frist_t = std::chrono::steady_clock::time_point;

frist_t FRIST_AB_JETZT(unsigned long mikrosekunden);

// Milliseconds left, rounded up so that a wait never ends before the
// deadline; 0 once it has passed.
int FRIST_REST_MS(frist_t frist);
