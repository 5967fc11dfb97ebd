// --for: hold the relays that the run's sets changed, then put them back.
#pragma once

// --for was given; the hold in milliseconds.
extern unsigned char OPT_FOR;
extern unsigned halte_ms;

// Reads a duration: a decimal number with the unit ms or s ("300ms", "2s",
// "1.5s"), a whole number of milliseconds from 1 ms to 24 h. False for
// anything else.
bool DAUER_LESEN(const char *text, unsigned &ms);

// The handler of --for: captures the duration; a bad one ends the run.
void OPT_FOR_1();

// From here on SIGHUP, SIGINT and SIGTERM end the hold instead of the run,
// so that the relays are put back first.
void HALTEN_VORBEREITEN();

// The signal caught since then, 0 if none.
int HALTEN_SIGNAL();

// Releases the line, waits the duration (a signal ends the wait at once),
// takes the line again and puts back exactly the relays that differ between
// vorher and gesetzt, leaving the others as the card has them now.
void HALTEN(unsigned char karte, unsigned char vorher, unsigned char gesetzt);
