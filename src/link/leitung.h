// A serial line: a terminal, or a network line behind a serial
// server. What differs between the two is chosen once, when the line is
// opened, as a table of operations; everything else here takes both alike.
// The line reports what failed, with an English reason; it prints nothing
// and never ends the process, so that a program and a service can stand on
// it.
#pragma once

#include "link/ergebnis.h"
#include "link/frist.h"
#include "link/leihe.h"
#include "link/netz.h"

#include <csignal>
#include <cstddef>
#include <sys/types.h>
#include <termios.h>

// Budgets, in milliseconds.
constexpr unsigned ANTWORT_FRIST_MS = 20;  // a card's answer to one frame
constexpr unsigned SCAN_LEERLAUF_MS = 10;  // the silence that ends a scan's collection
constexpr unsigned SENDE_FRIST_MS = 1000;  // the line takes a frame (4 bytes are 2 ms at 19200)
constexpr unsigned NEHMEN_FRIST_MS = 2000; // another run or client holds the line
constexpr unsigned WIEDERNEHMEN_FRIST_MS = 10000; // the same, to put relays back
constexpr unsigned ABFLUSS_FRIST_MS = 100;        // queued output leaves the line at the end
// Late answers have ended once the line has been silent this long: longer
// than a USB adapter holds bytes back (an FTDI's latency timer is 16 ms), so
// that the pauses between its pieces do not pass for the end.
constexpr unsigned RUHE_STILLE_MS = 20;
constexpr unsigned RUHE_MAX_MS = 1500; // the most the start waits for that silence

struct leitung;

// What one kind of line does; each says what it came to as above.
struct leitung_ops {
    // The line taken, its descriptor in fd.
    leitung_ergebnis (*oeffnen)(leitung &l, int &fd);
    // Drops input that is waiting.
    leitung_ergebnis (*verwerfen)(leitung &l);
    // All len bytes by the deadline (LEITUNG_FRIST when the line took too
    // little).
    leitung_ergebnis (*schreiben)(leitung &l, const unsigned char *daten, std::size_t len,
                                  frist_t frist);
    // One read of what has arrived, waiting no later than the deadline.
    leitung_ergebnis (*lesen)(leitung &l, unsigned char *ziel, std::size_t max, frist_t frist);
    void (*schliessen)(leitung &l);
    // What the line adds to the receive budgets, in milliseconds.
    unsigned (*zusatz_ms)(const leitung &l);
    // What it adds to the waits inside a long answer: a server that sends a
    // continuous stream in pieces leaves gaps of a piece's time on the line.
    unsigned (*stueck_ms)(const leitung &l);
};

extern const leitung_ops TERMINAL_OPS;
extern const leitung_ops NETZ_OPS;
extern const leitung_ops LEIH_OPS; // link/leihe.h

// The terminal's own part. A signal handler may read it (LEITUNG_NOTFALL),
// so it is set in an order that leaves it a consistent view: the settings
// before the flag.
struct terminal_zustand {
    volatile sig_atomic_t fd = -1;
    volatile sig_atomic_t vorher_gesichert = 0;
    struct termios vorher {};
    bool latenz_gesenkt = false; // this line turned the driver's low latency on
    bool schliesst = false;      // its close is under way
    // A descriptor of a line closed by LEITUNG_SCHLIESSEN_GESPERRT, kept for
    // its locks alone until the next open takes them over.
    int gesperrt_fd = -1;
};

// One line: what it is and everything its kind keeps while it is open. A
// program holds one, a service its own; every call of the line and of the
// core takes the line it works on, so two lines in one process (one per
// thread) never meet.
struct leitung {
    // The device or URL; it outlives the line.
    const char *geraet = "";
    // Where set: what goes wrong without failing the exchange (a setting
    // that cannot be put back, a close that fails), and every frame written
    // ('>') and every piece read ('<'), for a trace.
    void (*warnung)(const char *grund) = nullptr;
    void (*spur)(char richtung, const unsigned char *daten, std::size_t n) = nullptr;

    const leitung_ops *ops = nullptr; // the open line's kind; nullptr while closed
    int fd = -1;
    // Taking a line that is held elsewhere: how long, and whether a line or
    // server that is missing for a moment is waited for too.
    unsigned nehmen_ms = NEHMEN_FRIST_MS;
    bool beharrlich = false;
    // Whether the line has been quiet once since it was opened, whether a
    // failed answer may have left more on its way, and what the waits for
    // silence have taken since it was last silent.
    bool ruhig = false;
    bool unruhig = false;
    unsigned ruhe_ms = 0;
    // Set while LEITUNG_SCHLIESSEN_GESPERRT closes the line.
    bool sperre_behalten = false;
    char grund[320] = "";
    char hinweis[200] = "";

    terminal_zustand terminal;
    netz_zustand netz;
    leih_zustand leih;

    // A closed line holds nothing: whoever opens one closes it.
    leitung() = default;
    explicit leitung(const char *g) : geraet(g) {}
    leitung(const leitung &) = delete;
    leitung &operator=(const leitung &) = delete;
};

// The first call opens the line of the kind that its device names (its
// descriptor in l.fd), later ones find it open. LEITUNG_KAPUTT or
// LEITUNG_BESETZT when it cannot be had.
leitung_ergebnis LEITUNG_OEFFNEN(leitung &l);

// Puts the line's previous settings back and closes it; nothing if unopened.
// A lock kept by LEITUNG_SCHLIESSEN_GESPERRT is given up too.
void LEITUNG_SCHLIESSEN(leitung &l);

// For a service that holds its line for good and must open it anew (its
// descriptor died): closes the line as LEITUNG_SCHLIESSEN does, but a
// terminal's device stays locked, its old descriptor kept for the locks
// alone, so that no program takes the device behind the service's back
// while it is without it. The next open of the same node takes the locks
// over before it touches the device; one of another node (a replug) gives
// them up.
void LEITUNG_SCHLIESSEN_GESPERRT(leitung &l);

// Whether the open line is still there, seen without reading or writing
// (input that waits is left for the next exchange): false once its device
// or its server has hung up or failed, with l.grund saying so.
bool LEITUNG_DA(leitung &l);

// How long taking the line waits for one that is held elsewhere; by
// default NEHMEN_FRIST_MS. With patience (for a restore that its owner has
// promised), it waits ms and also for a line or server that is missing for
// a moment: a device being replugged, a server that refuses a while.
void LEITUNG_GEDULD(leitung &l, unsigned ms);

// What the open line adds to the receive budgets: for a network line its
// round trip and the server's batching; 0 for a terminal.
unsigned LEITUNG_ZUSATZ_MS(const leitung &l);
// What it adds to the waits inside a long answer (0 for a terminal).
unsigned LEITUNG_STUECK_MS(const leitung &l);

// An answer failed its check: more of it, or of a stale one, may still be
// on its way. A line that batches (a network line) is let run dry before
// its next frame and before it is closed, so that none of it passes for
// another answer, in this run or the next.
void LEITUNG_UNRUHIG(leitung &l);
// A long answer (a scan's) ended in a silence before its end: the rest of
// it may come after any pause, on any line, and is let run dry before the
// next frame and the close, so that no card's answer is taken from it.
void LEITUNG_REST_UNTERWEGS(leitung &l);

// Drops input that arrived before a frame goes out: surplus of an earlier
// answer must not be read as the answer to this frame. Before the first
// frame after the open, input still arriving is let run dry first.
leitung_ergebnis LEITUNG_EINGANG_VERWERFEN(leitung &l);

leitung_ergebnis LEITUNG_SCHREIBEN(leitung &l, const unsigned char *daten, std::size_t len,
                                   frist_t frist);

leitung_ergebnis LEITUNG_LESEN(leitung &l, unsigned char *ziel, std::size_t max, frist_t frist);

// Why the last operation failed, in English (l.grund), and a hint for
// people (l.hinweis, "" if none). Kept until the next failure.
void LEITUNG_GRUND_SETZEN(leitung &l, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void LEITUNG_HINWEIS_SETZEN(leitung &l, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void LEITUNG_WARNEN(const leitung &l, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// For a signal handler of the line's owner, about to end the process: the
// terminal's previous settings back, with nothing but async-signal-safe
// calls.
void LEITUNG_NOTFALL(const leitung &l);

// Writes all len bytes through schreib, waiting for room by poll until the
// deadline: the loop that both kinds of line share.
leitung_ergebnis
WARTEND_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len, frist_t frist,
                  ssize_t (*schreib)(int fd, const unsigned char *daten, std::size_t len));

// Points each of the signals at handler; one that is ignored (nohup) stays
// ignored, and with nur_unbelegte so does one that is caught already. False
// if one could not be set.
bool SIGNALE_UMLEITEN(const int *signale, std::size_t anzahl, void (*handler)(int),
                      bool nur_unbelegte);

// The hint for a device that this user may not open: its group.
void LEITUNG_BERECHTIGUNG_HINWEISEN(leitung &l);

// The terminal, by descriptor.
// The settings put on the line; false if the speed is unknown here.
bool LEITUNG_EINSTELLUNG_BAUEN(struct termios &einstellung);
// One read, waiting no later than the deadline: as leitung_ops::lesen.
leitung_ergebnis TERMINAL_LESEN(int fd, unsigned char *ziel, std::size_t max, frist_t frist);
// As leitung_ops::schreiben.
leitung_ergebnis TERMINAL_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len,
                                    frist_t frist);
