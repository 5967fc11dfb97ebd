// --for: hold the relays that the run's sets changed, then put them back.
#pragma once

// --for was given; the hold in milliseconds.
extern unsigned char OPT_FOR;
extern unsigned halte_ms;

// The handler of --for: captures the duration; a bad one ends the run.
void OPT_FOR_1();

// From here on SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2 and
// SIGPIPE end the hold instead of the run, so that the relays are put back
// first.
void HALTEN_VORBEREITEN();

// The signal caught since then, 0 if none.
int HALTEN_SIGNAL();

// Notes a set about to go out with --for: the card's state before the
// run's first set, and the value of its last. Noted before the frame, since
// a set whose confirmation is lost may still have switched the card.
// Nothing without --for.
void HALTEN_MERKEN(unsigned char karte, unsigned char vorher, unsigned char gesetzt);

// Releases the line, waits the duration (a signal ends the wait at once;
// time spent stopped counts), takes the line again and puts back exactly
// the relays that the noted sets changed, leaving the others as the card
// has them now. Nothing to put back, nothing is said.
void HALTEN();

// A hold ended by a signal: says so, and the run ends with 128 + its number.
void HALTEN_ENDE_MELDEN();

// For a run that fails after a noted set: puts back at once what it changed,
// once, whatever happens meanwhile.
void HALTEN_AUFRAEUMEN();
