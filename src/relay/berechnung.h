// Relay byte arithmetic for -s and -f, free of any I/O so it can be tested
// and fuzzed on its own. Pattern position p (0 = leftmost) is bit 7 - p.
#pragma once

// Where the random bits come from; ZUFALLSZAHL unless a test replaces it.
extern int (*zufall_quelle)();

// Length of an -s or -f argument, counted no further than 100.
unsigned ARGUMENT_LAENGE(const char *text);

bool MUSTER_ZEICHEN_GUELTIG(char zeichen);

// True when the pattern holds an 'x' or a 't', which need the card's state.
bool MUSTER_BRAUCHT_STATUS(const char muster[8]);

// Assumes a valid pattern; draws one random bit per 'r', left to right.
unsigned char MUSTER_ANWENDEN(const char muster[8], unsigned char aktuell);

// Relay 1 to 8 (bit relais - 1) gets the action, the other bits stay.
unsigned char EINZELN_ANWENDEN(unsigned relais, char aktion, unsigned char aktuell);
