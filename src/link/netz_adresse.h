// A network line's address: the URL read, and its host's name resolved
// within the budget of taking the line.
#pragma once

#include "link/frist.h"

#include <cstddef>
#include <netdb.h>

struct leitung;

// The resolution runs in the background so that its wait has a deadline.
struct netz_aufloesung {
    struct gaicb anfrage {};
    struct addrinfo hinweise {};
    char host[256] = "";
    char port[8] = "";
};

// True when the device is a network URL (of either kind, well formed or not).
bool NETZ_ADRESSE(const char *geraet);

// The parts of a URL; false when it is not of the form KIND://HOST:PORT.
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
bool NETZ_URL_LESEN(const char *url, bool &rfc2217, char *host, std::size_t host_platz, char *port,
                    std::size_t port_platz);

// The addresses of the host in a (read from the URL into it); nullptr, with
// the reason on the line, when there are none by the deadline.
const struct addrinfo *NETZ_AUFLOESEN(leitung &l, netz_aufloesung &a, frist_t frist);

// A resolution not yet begun; nullptr without memory.
netz_aufloesung *NETZ_AUFLOESUNG_NEU();

// Frees a resolution. One still running in the background (a cancel that
// came too late) is left to it: the resolver writes into it when done.
void NETZ_AUFLOESUNG_FREIGEBEN(netz_aufloesung *a);
