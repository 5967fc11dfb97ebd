// The serial line of the run: one descriptor, opened on first use, checked
// to be a terminal, locked, set to 19200 8N1 raw, and put back as it was when
// the run ends. Everything that touches termios or poll lives here.
#pragma once

#include "link/frist.h"

#include <cstddef>

struct termios;

// Budgets, in milliseconds.
constexpr unsigned ANTWORT_FRIST_MS = 20;  // a card's answer to one frame
constexpr unsigned SCAN_LEERLAUF_MS = 10;  // the silence that ends a scan's collection
constexpr unsigned SENDE_FRIST_MS = 1000;  // the line takes a frame (4 bytes are 2 ms at 19200)
constexpr unsigned SPERRE_FRIST_MS = 2000; // another run or client holds the line
constexpr unsigned WIEDERNEHMEN_FRIST_MS = 10000; // the same, to put relays back
constexpr unsigned ABFLUSS_FRIST_MS = 100;        // queued output leaves the line at the end
constexpr unsigned RUHE_STILLE_MS = 5;            // two frames' silence: late answers have ended
constexpr unsigned RUHE_MAX_MS = 1500;            // the most the start waits for that silence

// The run's descriptor on comport. The first call opens, checks, locks and
// sets up the line; any failure there ends the run as an open failure. A
// comport of the form rfc2217:// or socket:// is a network line instead,
// and every operation here takes it the same way.
int LEITUNG_OEFFNEN();

// How long taking the line waits for one that is held elsewhere; by
// default SPERRE_FRIST_MS. With patience (for a restore that the run has
// promised), it waits ms and also for a line or server that is missing for
// a moment: a device being replugged, a server that refuses a while.
void LEITUNG_GEDULD(unsigned ms);
unsigned LEITUNG_NEHMEN_MS();
bool LEITUNG_BEHARRLICH();

// What a network line adds to the receive budgets: its round trip, in
// milliseconds; 0 for a local line.
unsigned LEITUNG_ZUSATZ_MS();

// The settings the run puts on the line; false if the speed is unknown here.
bool LEITUNG_EINSTELLUNG_BAUEN(struct termios &einstellung);

// Drops input that arrived before a frame goes out: surplus of an earlier
// answer must not be read as the answer to this frame. 0 or an errno value.
int LEITUNG_EINGANG_VERWERFEN(int fd);

// Writes all len bytes, waiting for the line to take them until the
// deadline. 0, an errno value, or ETIMEDOUT when the line took too little.
int LEITUNG_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len, frist_t frist);

enum : long {
    LESEN_FRIST_UM = 0, // deadline passed, nothing read
    LESEN_ENDE = -1,    // far side hung up (read returned 0)
    LESEN_FEHLER = -2,  // read failed for another reason
};

// One read of what has arrived, waiting no later than the deadline.
// Returns the number of bytes read (at least 1) or one of the values above.
long LEITUNG_LESEN(int fd, unsigned char *ziel, std::size_t max, frist_t frist);

// "Sindabor.bin: DEVICE: reason" on standard error, for people; the
// program's own fixed messages stay alone on standard output.
void LEITUNG_GRUND_MELDEN(const char *grund);

// A read that failed, with its reason, for the user on standard error; a
// hang-up is for the caller to report, which knows what was awaited.
void LEITUNG_ENDE_MELDEN(long ergebnis);
