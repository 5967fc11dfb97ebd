// The connection to a serial server: its addresses tried in turn and
// staggered (RFC 8305).
#pragma once

#include "link/frist.h"

struct addrinfo;

// A connection to one of the addresses by the deadline: an address that
// does not answer does not hold up the next for long. -1 and the reason in
// fehler otherwise.
int NETZ_VERBINDEN(const struct addrinfo *adressen, frist_t frist, int &fehler);
