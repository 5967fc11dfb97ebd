// Lines behind a network serial server: rfc2217://HOST:PORT (Telnet with
// the COM-PORT-OPTION; the program sets 19200 8N1) and socket://HOST:PORT
// (a raw byte stream; the server sets the line). The line layer hands its
// operations here when comport is such a URL.
#pragma once

#include "link/frist.h"

#include <cstddef>

// Budget for connecting, busy servers included.
constexpr unsigned VERBINDEN_FRIST_MS = 2000;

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

// The connection's measured round trip, in whole milliseconds rounded up,
// which the receives add to their budgets.
unsigned NETZ_ZUSATZ_MS();

// The parts of a URL; false when it is not of the form KIND://HOST:PORT.
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
bool NETZ_URL_LESEN(const char *url, bool &rfc2217, char *host, std::size_t host_platz, char *port,
                    std::size_t port_platz);
