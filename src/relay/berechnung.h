// Relay byte arithmetic for -s and -f, free of any I/O so it can be tested
// and fuzzed on its own. Pattern position p (0 = leftmost) is bit 7 - p.
#pragma once

// A source of random bits for 'r': 0 or 1, or -1 when it has none.
using zufall_t = int (*)();

// Length of an -s or -f argument, counted no further than 100.
unsigned ARGUMENT_LAENGE(const char *text);

bool MUSTER_ZEICHEN_GUELTIG(char zeichen);

// True when the pattern holds an 'x' or a 't', which need the card's state.
bool MUSTER_BRAUCHT_STATUS(const char muster[8]);

// The relay byte as the pattern that sets it: 8 of 0 and 1, relay 8 first,
// and the terminating zero.
void MUSTER_TEXT(unsigned char relais, char text[9]);

// Assumes a valid pattern; draws one random bit per 'r', left to right.
// False, ergebnis untouched, when the source has no bit to give.
bool MUSTER_ANWENDEN(const char muster[8], unsigned char aktuell, zufall_t zufall,
                     unsigned char &ergebnis);

// Relay 1 to 8 (bit relais - 1) gets the action, the other bits stay; false
// as above.
bool EINZELN_ANWENDEN(unsigned relais, char aktion, unsigned char aktuell, zufall_t zufall,
                      unsigned char &ergebnis);
