// A time budget as a monotonic deadline: waits poll with what is left of it
// instead of counting sleeps, so a late wake-up never stretches the budget.
// "Now" is passed in, so that the arithmetic can be checked exactly.
#pragma once

// Nanoseconds on the monotonic clock.
using zeit_t = long long;
using frist_t = zeit_t;

constexpr zeit_t NS_JE_MS = 1000000;

// What JETZT() returns when the system has no monotonic clock to give
// (errno says why). A deadline reckoned from it is one too, and nothing is
// left of it: without a clock every wait ends at once, none waits forever.
constexpr zeit_t ZEIT_FEHLER = -1;

zeit_t JETZT();

frist_t FRIST_AB(zeit_t jetzt, unsigned ms);

// Milliseconds left for poll(), rounded up so that a wait never ends before
// the deadline; 0 once it has passed, or when either time is ZEIT_FEHLER.
int FRIST_REST_MS(frist_t frist, zeit_t jetzt);
