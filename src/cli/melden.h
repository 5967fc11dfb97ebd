// The program's words for what the line reports: its fixed messages on
// standard output, the reason on standard error, and the fatal stop where a
// failure ends the run.
#pragma once

#include "link/ergebnis.h"

// "Sindabor.bin: DEVICE: reason" on standard error, for people; the
// program's own fixed messages stay alone on standard output.
void LEITUNG_GRUND_MELDEN(const char *grund);

// Where the line's warnings go in the program: standard error.
void LEITUNG_WARNUNG_MELDEN(const char *grund);

// The messages of a line that could not be had (LEITUNG_KAPUTT or
// LEITUNG_BESETZT), its reason and hint, and the fatal stop.
[[noreturn]] void LEITUNG_AUFGEBEN(leitung_code art);
