// Durations as --for and the service take them, free of any I/O.
#pragma once

// Reads a duration: a decimal number with the unit ms or s ("300ms", "2s",
// "1.5s"), a whole number of milliseconds from 1 ms to 24 h. False for
// anything else.
bool DAUER_LESEN(const char *text, unsigned &ms);
