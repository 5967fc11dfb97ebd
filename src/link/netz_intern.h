// What the parts of a network line share. One connection
// (netz_verbindung.cpp) is at the bottom: its reads, its sends and the
// server's words; the Telnet options and a busy server's refusal stand on
// it, and the line's operations (netz.cpp) on all of them. For the files
// of the network line alone.
#pragma once

#include "link/leitung.h"

#include <cstddef>

struct addrinfo;

// A line that cannot be had, with the reason for the caller.
leitung_ergebnis NETZ_KAPUTT(leitung &l, const char *grund);

int NETZ_MS_BIS(frist_t frist);

// Closes a connection that is given up. Nothing on it is wanted any more,
// so a close that fails loses nothing, and its result is not looked at.
void NETZ_AUFGEBEN(int fd);

// One read from the server into the waiting data, decoded. LEITUNG_ENDE
// when the server closed, LEITUNG_KAPUTT for a Telnet server on a raw URL,
// LEITUNG_FRIST when nothing is there, or else the count of data bytes
// gained (0 for a read of negotiation or a server's text only).
leitung_ergebnis NETZ_EINMAL_LESEN(leitung &l);

// Waits for input until the deadline: the result of NETZ_EINMAL_LESEN, or
// LEITUNG_FRIST.
leitung_ergebnis NETZ_WARTEN_UND_LESEN(leitung &l, frist_t frist);

// All n bytes to the server by the deadline.
leitung_ergebnis NETZ_ROH_SENDEN(leitung &l, const unsigned char *daten, std::size_t n,
                                 frist_t frist);

// A new connection's settings and a fresh start of what the line keeps of it.
void NETZ_EINRICHTEN(leitung &l, int fd);

// A connection made within the budget of taking the line, or -1 and the
// reason why none came.
int NETZ_NEU_VERBINDEN(leitung &l, const struct addrinfo *adressen, int &fehler);

// A short pause between tries, within the budget of taking the line.
void NETZ_PAUSE(const leitung &l, int ms);

// A server that closes a connection it has not read from resets it.
bool NETZ_ABGEWIESEN(const leitung_ergebnis &e);

// The server's printable words, kept for the reason.
void NETZ_SERVER_TEXT_MERKEN(netz_zustand &n, const unsigned char *daten, std::size_t anzahl);

// Sends what the Telnet side owes the server; 0 or an errno value.
int NETZ_ANTWORTEN_SENDEN(netz_zustand &n);

// The first bytes of a raw connection, before the line's data: a server's
// text (ser2net's "Port already in use", a banner) is kept as its words and
// passed over; Telnet negotiation means the wrong kind of URL. Returns
// where the line's data begins.
std::size_t NETZ_ANFANG_PRUEFEN(leitung &l, const unsigned char *roh, std::size_t anzahl);

// RFC 2217 (netz_rfc2217.cpp).
enum netz_verbindung { NETZ_VERBUNDEN, NETZ_BESETZT, NETZ_UNBRAUCHBAR };

// The COM-PORT-OPTION agreed and 19200 8N1 set and confirmed on the new
// connection. A server that closes it meanwhile is busy; NETZ_UNBRAUCHBAR
// comes with a reason.
netz_verbindung NETZ_RFC2217_AUSHANDELN(leitung &l, frist_t verbinden_frist);

// A raw server's refusal (netz_besetzt.cpp).

// The last refusal's words, kept for the reason.
void NETZ_BESETZT_MERKEN(netz_zustand &n);

// LEITUNG_BESETZT, with the refusal as the reason.
leitung_ergebnis NETZ_BELEGT(leitung &l);

// A busy raw server closes the connection, dropping what it was sent, so
// nothing reached a card: a new connection, on the same descriptor, and the
// frame in flight once more. LEITUNG_OK, or LEITUNG_BESETZT once the budget
// is spent (LEITUNG_KAPUTT for a failure of another kind).
leitung_ergebnis NETZ_BESETZT_WIEDERHOLEN(leitung &l);
