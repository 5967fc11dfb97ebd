// The driver's two phases, kept apart from main so that tests can run them.
#pragma once

// Parsing: handles every option in command-line order; returns the card
// number of the last -r (0 without one).
unsigned char OPTIONEN_LESEN(int argc, char **argv);

// Execution: the COM Port line, then the jobs in their fixed order.
void AUFTRAEGE_AUSFUEHREN(unsigned char karte);
