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

// Receive buffers; each receive overwrites its own, the caller reads it at once.
extern unsigned char empfang_einfach_daten[4];
extern unsigned char empfang_erweitert_daten[258][4];

// Fatal stop: prints the two closing lines and ends the process with status 1.
[[noreturn]] void ENDE_FEHLER();

// What the fatal stop does after its lines: exits by default. Tests and
// fuzzers replace it with something that throws, to observe the fatal paths.
extern void (*ende_fehler_ausstieg)();

// Command line (cli).
void OPT_D_1();
unsigned char OPT_R_1();
void HILFE();

// Serial line (link).
int SENDEN(const unsigned char *daten, unsigned len);
unsigned char EMPFANG_EINFACH(unsigned long versuche, unsigned long pause);
unsigned EMPFANG_ERWEITERT(unsigned long leerlauf_grenze, unsigned long pause);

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
int ZUFALLSZAHL();

// Random device read by ZUFALLSZAHL; tests point it elsewhere.
extern const char *zufall_geraet;
