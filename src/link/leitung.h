// The serial line itself: opening the device, its termios settings and
// waiting for input. Everything that touches termios or poll lives here.
#pragma once

#include "link/frist.h"

#include <cstddef>

// Opens comport non-blocking, so that a line without carrier cannot hang the
// open, and applies 19200 8N1 raw with the given VMIN. Discarding pending
// input is for the send only. The first call also locks the line for the
// run. Ends the run if the device cannot be opened or stays locked.
int LEITUNG_OEFFNEN(unsigned char vmin, bool eingang_verwerfen);

// USB-serial adapters may hold received bytes for up to 16 ms, longer than
// the scan's idle limit; asks the driver to deliver them at once. Returns
// false where the device has no such setting (a plain UART, a pty).
bool LEITUNG_LATENZ_SENKEN(int fd);

enum : long {
    LESEN_FRIST_UM = 0, // deadline passed, nothing read
    LESEN_ENDE = -1,    // far side hung up (read returned 0)
    LESEN_FEHLER = -2,  // read failed for another reason
};

// One read of what has arrived, waiting no later than the deadline.
// Returns the number of bytes read (at least 1) or one of the values above.
long LEITUNG_LESEN(int fd, unsigned char *ziel, std::size_t max, frist_t frist);

// "Sindabor.bin: DEVICE: reason" on standard error, for people; the
// specified messages stay alone on standard output.
void LEITUNG_GRUND_MELDEN(const char *grund);

// Why a read ended the wait early, for the user on standard error.
void LEITUNG_ENDE_MELDEN(long ergebnis);
