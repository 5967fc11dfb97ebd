// A line that the service holds and lends: the service listens on a local
// socket for the device it holds, takes one frame a message and answers
// with what the line answered, exchange by exchange. The program uses it as
// a third kind of line (LEIH_OPS, leitung.h), found from the device.
#pragma once

#include "link/ergebnis.h"
#include "link/frist.h"

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// The longest the service may take to answer a frame: its queue, and a scan
// of the longest chain at line speed.
constexpr unsigned LEIH_FRIST_MS = 10000;
// The most one answer carries: a scan of the longest chain and more.
constexpr std::size_t LEIH_ANTWORT_MAX = 1100;

// A message's first byte.
enum : unsigned char {
    LEIH_BEREIT = 'O',    // the greeting: lent; the line's budgets follow
    LEIH_ABGELEHNT = 'E', // refused; the reason follows
    LEIH_UNTEN = 'D',     // the service's line is down; the reason follows
    LEIH_ANTWORT = 'A',   // an answer: how the wait ended, then the bytes
};

// How the service's wait for an answer ended, after its bytes.
enum : unsigned char {
    LEIH_SCHLUSS_FRIST = 0,  // the answer was whole, or the budget ran out
    LEIH_SCHLUSS_ENDE = 1,   // the line hung up
    LEIH_SCHLUSS_FEHLER = 2, // the line could not be read
};

// The socket's file name for the device node with these numbers: the same
// for every name of the node (/dev/ttyUSB0, /dev/serial/by-id/...).
inline void LEIH_NAME(char *ziel, std::size_t platz, dev_t geraet, ino_t inode) {
    std::snprintf(ziel, platz, "line-%lx-%lx", static_cast<unsigned long>(geraet),
                  static_cast<unsigned long>(inode));
}

// Where the service listens when no runtime directory is given.
constexpr const char *LEIH_VERZEICHNIS = "/run/movelta";

struct leitung;

// What a lent line keeps while it is open: the connection to the service,
// the budgets its greeting gave, and the answer being read.
struct leih_zustand {
    int fd = -1;
    unsigned zusatz_ms = 0;
    unsigned stueck_ms = 0;
    unsigned char antwort[LEIH_ANTWORT_MAX] = {};
    std::size_t antwort_anfang = 0;
    std::size_t antwort_ende = 0;
    bool gefragt = false; // a frame went out and its answer has not come
    frist_t gefragt_bis = 0;
    // What a read comes to once the answer is used up.
    leitung_ergebnis schluss{LEITUNG_FRIST, 0, 0};
    long dienst = 0;    // the service's process, 0 where the kernel cannot name it
    bool unten = false; // its greeting said it has lost the line
    // Why the service refused the last frame or had no line for it, "" else.
    char grund[240] = "";
};

// For the terminal: the device open on fd is held by process pid, a
// service (0: by a process the kernel cannot name, as one in another pid
// namespace); connects to its socket if it lends the line, waiting no
// later than the deadline. The peer must be that very process (or, where
// it is not known, one that may open the device itself), and the socket
// must lie in a directory that no one else may write. False if it does not.
bool LEIHE_SUCHEN(leitung &l, int fd, long pid, frist_t frist);

// The directory at pfad (absolute), opened as a path (O_PATH) when it and
// every directory on the way are trusted to hold the service's socket
// (VERZEICHNIS_TRAUEN in leihe.cpp says who is trusted): -1 else.
// halter is the user of the process that holds the device, or (uid_t)-1.
int LEIH_VERZEICHNIS_OEFFNEN(const char *pfad, const struct stat &geraet, uid_t halter);

// Whether the peer of the socket fd could open the device itself, by the
// kernel's rule: root; else the owner's bits for its owner, the group's for
// a member of its group, the others' for anyone else. wer is the peer.
bool LEIH_DARF(int fd, const struct stat &geraet, struct ucred &wer);
