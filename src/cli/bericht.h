// --json: what the run did, gathered while the jobs run and printed at its
// end as one JSON object on one line. Meanwhile the program's messages go
// to a buffer; those of a failure become the object's "error".
#pragma once

#include <cstdio>

extern unsigned char OPT_JSON;

// From here on the messages go to the buffer.
void BERICHT_BEGINNEN();

// Where the help and the version go: standard output, with --json too.
FILE *KLARTEXT();

// The messages of a failure are those printed after the last mark.
void BERICHT_MARKE();

// A command-line hint, kept for "hints".
void BERICHT_HINWEIS(const char *text);

// After each finished scan, status display and confirmed set.
void BERICHT_SCAN();
void BERICHT_STATUS(unsigned char karte);
void BERICHT_SET(unsigned char karte, unsigned char wert, const char *auftrag);

// The fatal stop: keeps the failure's messages.
void BERICHT_FEHLER();

// Prints the object to standard output, for a run that ends with status.
void BERICHT_AUSGEBEN(int status);
