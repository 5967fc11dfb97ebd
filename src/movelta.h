// Globals and the operations that the command line, the card link and the
// relay computation share. One run of the program is one pass: the option
// handlers fill the globals while parsing, the jobs read them afterwards.
#pragma once

#include <cstddef>

// Version shown by -v and in both halves of the help.
extern const char *const VERSION;

// Serial device in use; points into argv once -d is given.
extern const char *comport;

// Option flags, 0 or 1.
extern unsigned char OPT_R;
extern unsigned char OPT_S;
extern unsigned char OPT_I;
extern unsigned char OPT_G;
extern unsigned char OPT_F;

// Captured arguments of -s (8 characters) and -f (relay number, action).
extern char eingabe_opt_s[8];
extern char eingabe_opt_f[2];

// A frame: code, address, data, checksum.
constexpr unsigned RAHMEN_LAENGE = 4;
// Frames one scan may collect: 255 cards, the closing frame, and one spare.
constexpr unsigned RAHMEN_MAX = 257;

// Receive buffers; each receive overwrites its own, the caller reads it at once.
extern unsigned char empfang_einfach_daten[RAHMEN_LAENGE];
extern unsigned char empfang_erweitert_daten[RAHMEN_MAX + 1][RAHMEN_LAENGE];

// Fatal stop: prints the two closing lines and ends the run with status 1.
[[noreturn]] void ENDE_FEHLER();

// What the fatal stop does after its lines: LAUF_BEENDEN(1) by default.
// Tests and fuzzers replace it with something that throws, to observe the
// fatal paths.
extern void (*ende_fehler_ausstieg)();

// The end of every run, the fatal one included: the line is put back and
// closed, standard output flushed and checked; output that could not be
// written makes the status 1.
[[noreturn]] void LAUF_BEENDEN(int status);

// Hands what was printed so far to standard output now, for the lines that
// people watch appear; a failure is kept for the end of the run.
void AUSGABE_SPUELEN();

// Command line (cli).
void OPT_D_1();
unsigned char OPT_R_1();
void HILFE();

// Serial line (link). The receives wait frist_ms for a whole frame, or
// until a silence of leerlauf_ms after the last byte.
int SENDEN(const unsigned char *daten, unsigned len);
unsigned char EMPFANG_EINFACH(unsigned frist_ms);
unsigned EMPFANG_ERWEITERT(unsigned leerlauf_ms);
// Puts the line's previous settings back and closes it; nothing if unopened.
void LEITUNG_SCHLIESSEN();

// Card commands (link).
unsigned char GET_STATUS(unsigned char karte);
void OPT_S_3(unsigned char karte, unsigned char wert);
void OPT_G_1(unsigned char karte);
void OPT_I_1();

// Relay computation (relay).
void OPT_S_1();
unsigned char OPT_S_2(unsigned char karte);
void OPT_F_1();
unsigned char OPT_F_2(unsigned char karte);
// One bit from the system's random source; ends the run if there is none.
int ZUFALLSZAHL();
