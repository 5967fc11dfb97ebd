// The program's globals and the operations that its parts share, on the
// line's core (link/) and the relay arithmetic (relay/). One run of the
// program is one pass: the option handlers fill the globals while parsing,
// the jobs read them afterwards.
#pragma once

#include "link/rahmen.h"

#include <cstddef>
#include <cstdio>

struct kern_antwort;
struct kern_scan;

// Where the program's messages go: standard output and standard error;
// tests point them elsewhere.
extern FILE *ausgabe;
extern FILE *fehler_ausgabe;

// Version shown by -v and in both halves of the help.
extern const char *const VERSION;

// Serial device in use; points into argv once -d is given.
extern const char *comport;

// The run's line, on comport (link/leitung.h), and what the run needs of it
// before the first exchange: its device, its warnings, and the signals that
// would leave it raw.
struct leitung;
extern leitung linie;
void LINIE_EINRICHTEN();

// Option flags, 0 or 1.
extern unsigned char OPT_R;
extern unsigned char OPT_S;
extern unsigned char OPT_I;
extern unsigned char OPT_G;
extern unsigned char OPT_F;

// Captured arguments of -s (8 characters) and -f (relay number, action).
extern char eingabe_opt_s[8];
extern char eingabe_opt_f[2];

// Receive buffers; each receive overwrites its own, the caller reads it at once.
extern unsigned char empfang_einfach_daten[RAHMEN_LAENGE];
extern unsigned char empfang_erweitert_daten[RAHMEN_MAX + 1][RAHMEN_LAENGE];

// Exit statuses. The worst one met decides how the run ends.
enum : int {
    STATUS_OK = 0,
    STATUS_FEHLER = 1, // the line or a card failed
    STATUS_AUFRUF = 2, // the command line was wrong
};

// Remembers a failure after which the run goes on.
void STATUS_MERKEN(int status);

// Fatal stop: prints the two closing lines and ends the run with status 1.
[[noreturn]] void ENDE_FEHLER();

// The fatal stop for a wrong command line: the same lines, status 2.
[[noreturn]] void ENDE_FEHLER_AUFRUF();

// What the fatal stop does after its lines: the program's main points it
// at LAUF_ABBRECHEN; unset, the process just ends. Tests and fuzzers set
// something that throws, to observe the fatal paths.
extern void (*ende_fehler_ausstieg)();

// The worst status remembered so far.
int LAUF_STATUS();

// The end of every run, the fatal one included: the line is put back and
// closed, standard output flushed and checked. The status is the worst of
// this one, those remembered, and 1 for output that could not be written.
[[noreturn]] void LAUF_BEENDEN(int status);

// The end of a run after the fatal stop: LAUF_BEENDEN with status 1.
[[noreturn]] void LAUF_ABBRECHEN();

// "Sindabor.bin: " and the text on standard error: what failed, in English,
// for people and for cron's mail. Standard output keeps the program's own
// messages alone.
void GRUND_MELDEN(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Hands what was printed so far to standard output now, for the lines that
// people watch appear; a failure is kept for the end of the run.
void AUSGABE_SPUELEN();

// Command line (cli).
void OPT_D_1();
unsigned char OPT_R_1();
void HILFE();

// Serial line, on the core's (link/kern.h): each prints its messages and
// ends the run where the line failed. The receives wait frist_ms for a
// whole frame, or until a silence of leerlauf_ms after the last byte; the
// answer goes to the receive buffer and, with how the wait ended, to the
// caller's a or s.
int SENDEN(const unsigned char *daten, unsigned len);
unsigned char EMPFANG_EINFACH(unsigned frist_ms, kern_antwort &a);
unsigned EMPFANG_ERWEITERT(unsigned leerlauf_ms, kern_scan &s);

// Card commands. SETZEN_BESTAETIGEN sets the relays to wert and checks the
// card's confirmation, printing "OK"; OPT_S_3 is that step of -s and -f.
unsigned char GET_STATUS(unsigned char karte);
void SETZEN_BESTAETIGEN(unsigned char karte, unsigned char wert);
void OPT_S_3(unsigned char karte, unsigned char wert);
void OPT_G_1(unsigned char karte);
void OPT_I_1();

// The -s and -f arguments (cli, on the arithmetic of relay/). The checks
// print their messages and end the run before any frame is sent; the
// computations take the card's state and do no I/O of their own.
void OPT_S_1();
void OPT_S_PRUEFEN();
bool OPT_S_BRAUCHT_STATUS();
unsigned char OPT_S_2(unsigned char aktuell);
void OPT_F_1();
void OPT_F_PRUEFEN();
unsigned char OPT_F_2(unsigned char aktuell);
// One bit from the system's random source; ends the run if there is none.
int ZUFALLSZAHL();
// Where OPT_S_2 and OPT_F_2 take their bits: ZUFALLSZAHL unless a test
// replaces it.
extern int (*zufall_quelle)();
