// Lines behind a network serial server: rfc2217://HOST:PORT (Telnet with
// the COM-PORT-OPTION; the program sets 19200 8N1) and socket://HOST:PORT
// (a raw byte stream; the server sets the line). The line layer hands its
// operations here when comport is such a URL.
#pragma once

#include "link/frist.h"

#include <cstddef>

struct addrinfo;

// What a serial server may hold back bytes from the line to send them in
// one piece (ser2net's chardelay, on by default: up to 20 ms); the receive
// budgets of a network line allow for it.
constexpr unsigned NETZ_STAU_MS = 30;
// The most that a measured round trip may add to the budgets.
constexpr unsigned NETZ_RTT_MAX_MS = 500;

// True when the device is a network URL (of either kind, well formed or not).
bool NETZ_ADRESSE(const char *geraet);

// Connects, with the run's messages and the fatal stop on failure; returns
// the socket.
int NETZ_OEFFNEN();

// True when fd is the connection of this run.
bool NETZ_AKTIV(int fd);

int NETZ_EINGANG_VERWERFEN();
int NETZ_SCHREIBEN(const unsigned char *daten, std::size_t len, frist_t frist);
long NETZ_LESEN(unsigned char *ziel, std::size_t max, frist_t frist);
void NETZ_SCHLIESSEN();

// What the receives add to their budgets on this connection: its measured
// round trip, in whole milliseconds rounded up, and the server's batching.
unsigned NETZ_ZUSATZ_MS();

// A connection to one of the addresses by the deadline, tried in turn and
// staggered (RFC 8305): an address that does not answer does not hold up
// the next for long. -1 and the reason in fehler otherwise.
int NETZ_VERBINDEN(const struct addrinfo *adressen, frist_t frist, int &fehler);

// The parts of a URL; false when it is not of the form KIND://HOST:PORT.
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
bool NETZ_URL_LESEN(const char *url, bool &rfc2217, char *host, std::size_t host_platz, char *port,
                    std::size_t port_platz);
