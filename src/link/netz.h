// Lines behind a network serial server: rfc2217://HOST:PORT (Telnet with
// the COM-PORT-OPTION; the program sets 19200 8N1) and socket://HOST:PORT
// (a raw byte stream; the server sets the line). Their operations are
// NETZ_OPS (leitung.h), chosen when comport is such a URL.
#pragma once

#include "link/frist.h"

#include <cstddef>

struct addrinfo;

// What a serial server may hold back bytes from the line to send them in
// one piece (ser2net's chardelay, on by default: up to 20 ms); the receive
// budgets of a network line allow for it.
constexpr unsigned NETZ_STAU_MS = 30;
// A continuous stream comes in pieces (ser2net's: 64 bytes, 33 ms of the
// line at 19200 baud), so the waits inside a long answer allow for one.
constexpr unsigned NETZ_STUECK_MS = 34;
// How much longer the first answer of a raw connection waits, for a server
// that refuses the line (ser2net: "Port already in use") and is slow to say so.
constexpr unsigned NETZ_ABWEISUNG_MS = 200;
// The most that a measured round trip may add to the budgets.
constexpr unsigned NETZ_RTT_MAX_MS = 500;

// True when the device is a network URL (of either kind, well formed or not).
bool NETZ_ADRESSE(const char *geraet);

// A connection to one of the addresses by the deadline, tried in turn and
// staggered (RFC 8305): an address that does not answer does not hold up
// the next for long. -1 and the reason in fehler otherwise.
int NETZ_VERBINDEN(const struct addrinfo *adressen, frist_t frist, int &fehler);

// The parts of a URL; false when it is not of the form KIND://HOST:PORT.
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
bool NETZ_URL_LESEN(const char *url, bool &rfc2217, char *host, std::size_t host_platz, char *port,
                    std::size_t port_platz);
