// Lines behind a network serial server: rfc2217://HOST:PORT (Telnet with
// the COM-PORT-OPTION; the line sets 19200 8N1) and socket://HOST:PORT
// (a raw byte stream; the server sets the line). Their operations are
// NETZ_OPS (leitung.h), chosen when the line's device is such a URL.
#pragma once

#include "link/frist.h"
#include "link/telnet.h"

#include <cstddef>

struct addrinfo;
struct netz_aufloesung; // link/netz_adresse.h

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

// What a network line keeps while it is open.
struct netz_zustand {
    int fd = -1;
    bool rfc2217 = false;
    telnet_zustand telnet;
    // The connection's round trip, measured and capped.
    unsigned rtt_ms = 0;
    // Whether the server has shown that it serves this line: rfc2217://
    // once the line settings are agreed, socket:// with the first byte of
    // the line's data. Until then a close is a busy server, whose text is
    // the reason.
    bool bestaetigt = false;
    // Bytes the server has sent on this connection so far, while unconfirmed.
    std::size_t anfang_gelesen = 0;
    // The frame in flight while unconfirmed: a busy server drops it with
    // the connection, so it goes out again on the next one.
    unsigned char rahmen[64] = {};
    std::size_t rahmen_laenge = 0;
    // Time spent connecting again within the current exchange; the
    // receive's deadline moves by it.
    zeit_t verschoben = 0;
    // The end of the budget for taking the line, reconnects included.
    frist_t nehmen_frist = 0;
    bool quickack_gemeldet = false;
    // Set when a raw connection turns out to speak Telnet.
    bool telnet_erkannt = false;
    // Data that came from the server and waits for a receive; stale input
    // too, until the next send discards it.
    unsigned char ausstehend[1024] = {};
    std::size_t ausstehend_anfang = 0;
    std::size_t ausstehend_ende = 0;
    // What the server said on this connection before the line's data, and
    // what the last one that refused the line said, for the reason.
    char server_text[64] = "";
    char besetzt_text[64] = "";
    // The name's resolution and its addresses, while the line is open.
    netz_aufloesung *aufloesung = nullptr;
};
