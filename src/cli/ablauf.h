// The driver's two phases, kept apart from main so that tests can run them.
#pragma once

// getopt_long's codes for the long options that have no letter.
constexpr int OPTION_FOR = 256;
constexpr int OPTION_JSON = 257;
constexpr int OPTION_TRACE = 258;
constexpr int OPTION_LIST = 259;

// Parsing: handles every option in command-line order; returns the card
// number of the last -r (0 without one).
unsigned char OPTIONEN_LESEN(int argc, char **argv);

// Execution: the COM Port line, the checks of the arguments, then the jobs
// in their fixed order.
void AUFTRAEGE_AUSFUEHREN(unsigned char karte);

// For a reason that another part printed on standard error (the option
// parser's diagnostics), in words of the program's own.
void GRUND_VERMERKEN(const char *text);

// The first reason the run gave on standard error; nullptr if none.
const char *ERSTER_GRUND();

// A line for standard error should the run end as failed from here on;
// nullptr takes it back. HINWEIS_TEXT is the line set, "" if none.
void HINWEIS_BEI_FEHLER(const char *hinweis);
const char *HINWEIS_TEXT();
