// The terminal: one descriptor, checked to be a terminal, locked, set to
// 19200 8N1 raw, and put back as it was when the line is closed. Everything
// that touches termios lives here; the owner's signal handler puts the
// settings back through LEITUNG_NOTFALL.
#include "link/leitung.h"

#include "link/leihe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

bool LEITUNG_EINSTELLUNG_BAUEN(struct termios &einstellung) {
    std::memset(&einstellung, 0, sizeof einstellung);
    einstellung.c_iflag = IGNPAR;
    einstellung.c_oflag = 0;
    einstellung.c_cflag = CS8 | CREAD | CLOCAL;
    einstellung.c_lflag = 0;
    if (cfsetispeed(&einstellung, B19200) != 0 || cfsetospeed(&einstellung, B19200) != 0) {
        return false;
    }
    // Reads come after poll() has seen input; VMIN 0 would make an empty
    // non-blocking read return 0, which looks like a hang-up.
    einstellung.c_cc[VMIN] = 1;
    einstellung.c_cc[VTIME] = 0;
    return true;
}

// tcsetattr() succeeds when any part of the request was applied; only the
// settings read back tell whether the driver took all of it.
static bool EINSTELLUNG_UEBERNOMMEN(const struct termios &soll, const struct termios &ist) {
    const tcflag_t rahmen = CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CREAD | CLOCAL;
    return cfgetispeed(&ist) == cfgetispeed(&soll) && cfgetospeed(&ist) == cfgetospeed(&soll) &&
           (ist.c_cflag & rahmen) == (soll.c_cflag & rahmen) && ist.c_iflag == soll.c_iflag &&
           ist.c_oflag == soll.c_oflag && ist.c_lflag == soll.c_lflag &&
           ist.c_cc[VMIN] == soll.c_cc[VMIN] && ist.c_cc[VTIME] == soll.c_cc[VTIME];
}

// USB-serial adapters may hold received bytes for up to 16 ms, longer than
// the scan's idle limit; asks the driver to deliver them at once. Where the
// device has no such setting (a plain UART, a pty) there is nothing to do.
static void LATENZ_SENKEN(terminal_zustand &t, int fd) {
    struct serial_struct seriell {};
    if (ioctl(fd, TIOCGSERIAL, &seriell) != 0 || (seriell.flags & ASYNC_LOW_LATENCY)) {
        return;
    }
    seriell.flags |= ASYNC_LOW_LATENCY;
    t.latenz_gesenkt = ioctl(fd, TIOCSSERIAL, &seriell) == 0;
}

static void LATENZ_ZURUECKSETZEN(const leitung &l, int fd) {
    struct serial_struct seriell {};
    if (!l.terminal.latenz_gesenkt || ioctl(fd, TIOCGSERIAL, &seriell) != 0) {
        return;
    }
    seriell.flags &= ~ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &seriell) != 0) {
        LEITUNG_WARNEN(l, "%s: cannot turn the driver's low-latency mode off again", l.geraet);
    }
}

// Who holds the record lock beside the flock on fd, as the kernel tells
// it at once: its process id, or 0 where it cannot say (a process in
// another pid namespace). False when none is held: a holder that takes
// the flock alone.
static bool SATZ_HALTER(int fd, long &pid) {
    struct flock frage {};
    frage.l_type = F_WRLCK;
    frage.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &frage) != 0 || frage.l_type == F_UNLCK) {
        return false;
    }
    pid = frage.l_pid > 0 ? frage.l_pid : 0;
    return true;
}

static void HALTER_NAME(long pid, char *name, std::size_t platz) {
    char pfad[64];
    std::snprintf(pfad, sizeof pfad, "/proc/%ld/comm", pid);
    std::snprintf(name, platz, "%s", "unknown");
    if (FILE *comm = std::fopen(pfad, "re")) {
        if (std::fgets(name, static_cast<int>(platz), comm) != nullptr) {
            name[std::strcspn(name, "\n")] = '\0';
        }
        std::fclose(comm);
    }
}

// Who holds the lock on fd, for the reason of a run that gave up: from the
// record lock, else from the kernel's lock table (a holder that takes the
// flock alone). False when neither says.
static bool HALTER_FINDEN(int fd, long &pid, char *name, std::size_t platz) {
    if (SATZ_HALTER(fd, pid) && pid > 0) {
        HALTER_NAME(pid, name, platz);
        return true;
    }
    struct stat info {};
    FILE *tabelle = fstat(fd, &info) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
    if (tabelle == nullptr) {
        return false;
    }
    char zeile[256];
    bool gefunden = false;
    while (!gefunden && std::fgets(zeile, sizeof zeile, tabelle) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 4711 00:05:123 0 EOF"; waiters read "1: -> FLOCK ...".
        char art[16];
        unsigned haupt = 0;
        unsigned neben = 0;
        unsigned long inode = 0;
        long wer = 0;
        if (std::sscanf(zeile, "%*d: %15s %*s %*s %ld %x:%x:%lu", art, &wer, &haupt, &neben,
                        &inode) == 5 &&
            std::strcmp(art, "FLOCK") == 0 && haupt == major(info.st_dev) &&
            neben == minor(info.st_dev) && inode == info.st_ino && wer > 0) {
            pid = wer;
            gefunden = true;
        }
    }
    std::fclose(tabelle);
    if (gefunden) {
        HALTER_NAME(pid, name, platz);
    }
    return gefunden;
}

// Beside the flock, a record lock on the whole device: the kernel names
// its holder to anyone who asks (F_GETLK), so that a program finds the
// service that holds the line without reading the system's lock table.
// 0, or EWOULDBLOCK when another holds a record lock alone (the flock is
// given back then).
static int SATZ_BELEGEN(const leitung &l, int fd) {
    struct flock satz {};
    satz.l_type = F_WRLCK;
    satz.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLK, &satz) != 0) {
        const int fehler = errno;
        if (fehler == EINTR) {
            continue;
        }
        if (fehler == EAGAIN || fehler == EACCES) {
            if (flock(fd, LOCK_UN) != 0) {
                LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
            }
            return EWOULDBLOCK;
        }
        LEITUNG_WARNEN(l, "%s: no record lock (%s): others cannot tell who holds the line",
                       l.geraet, std::strerror(fehler));
        return 0;
    }
    return 0;
}

// Two runs on one line would interleave frames and read each other's
// answers, so the line is taken for as long as it is open. One that the
// service holds for good is had through the service, if it lends it.
static leitung_code LEITUNG_NEHMEN(leitung &l, int fd, frist_t frist) {
    long gesucht = -1; // the holder whose socket was looked for
    for (;;) {
        const int fehler = flock(fd, LOCK_EX | LOCK_NB) == 0 ? SATZ_BELEGEN(l, fd) : errno;
        if (fehler == 0) {
            return LEITUNG_OK;
        }
        if (fehler == EINTR) {
            continue;
        }
        if (fehler != EWOULDBLOCK) {
            LEITUNG_GRUND_SETZEN(l, "%s", std::strerror(fehler));
            return LEITUNG_BESETZT;
        }
        // Each holder once: a service is looked for as soon as it holds
        // the line.
        long pid = 0;
        if (SATZ_HALTER(fd, pid) && pid != gesucht) {
            gesucht = pid;
            char name[32] = "";
            if (pid > 0) {
                HALTER_NAME(pid, name, sizeof name);
            }
            if ((pid == 0 || std::strcmp(name, "moveltad") == 0) &&
                LEIHE_SUCHEN(l, fd, pid, frist)) {
                return LEITUNG_VERLIEHEN;
            }
        }
        if (FRIST_REST_MS(frist, JETZT()) == 0) {
            char name[32];
            if (HALTER_FINDEN(fd, pid, name, sizeof name)) {
                LEITUNG_GRUND_SETZEN(l, "%s is held by process %ld (%s)", l.geraet, pid, name);
            } else if (SATZ_HALTER(fd, pid)) {
                LEITUNG_GRUND_SETZEN(l, "%s is held by a process outside this pid namespace",
                                     l.geraet);
            }
            return LEITUNG_BESETZT;
        }
        usleep(2000);
    }
}

void LEITUNG_NOTFALL(const leitung &l) {
    // The process dies next; there is no one left to tell should this fail.
    if (l.terminal.vorher_gesichert) {
        static_cast<void>(tcsetattr(l.terminal.fd, TCSANOW, &l.terminal.vorher));
    }
}

static void TERMINAL_SCHLIESSEN(leitung &l);

// A line that could not be set up is put back and closed at once.
static leitung_ergebnis AUFGEBEN(leitung &l, leitung_code art, const char *grund) {
    if (grund != nullptr) {
        LEITUNG_GRUND_SETZEN(l, "%s", grund);
    }
    TERMINAL_SCHLIESSEN(l);
    return LEITUNG_ERGEBNIS(art);
}

// The record lock on fd, taken again where a close of another descriptor
// of the node gave it up (a process's record locks go with any of them).
static void SATZ_ERNEUERN(const leitung &l, int fd) {
    struct flock satz {};
    satz.l_type = F_WRLCK;
    satz.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLK, &satz) != 0) {
        if (errno != EINTR) {
            LEITUNG_WARNEN(l, "%s: no record lock (%s): others cannot tell who holds the line",
                           l.geraet, std::strerror(errno));
            return;
        }
    }
}

// Whether the descriptor kept for the locks is of the node fd opened.
static bool GESPERRT_GLEICH(const terminal_zustand &t, int fd) {
    struct stat alt {};
    struct stat neu {};
    return t.gesperrt_fd >= 0 && fstat(t.gesperrt_fd, &alt) == 0 && fstat(fd, &neu) == 0 &&
           alt.st_dev == neu.st_dev && alt.st_ino == neu.st_ino;
}

static leitung_ergebnis TERMINAL_AUFMACHEN(leitung &l, int &fd);

// A lock kept from a line closed before (LEITUNG_SCHLIESSEN_GESPERRT) goes
// over to the new descriptor once that holds the node; if the open fails,
// the old one keeps the device locked.
static leitung_ergebnis TERMINAL_OEFFNEN(leitung &l, int &fd) {
    terminal_zustand &t = l.terminal;
    const leitung_ergebnis e = TERMINAL_AUFMACHEN(l, fd);
    if (t.gesperrt_fd < 0) {
        return e;
    }
    if (e.ok()) {
        const int alt = t.gesperrt_fd;
        t.gesperrt_fd = -1;
        if (close(alt) != 0) {
            LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
        }
        // The flock is the new descriptor's own; the record lock went with
        // the old one's close.
        SATZ_ERNEUERN(l, fd);
        return e;
    }
    // Closing the new descriptor gave up the record lock; the flock may
    // have been given to it.
    while (flock(t.gesperrt_fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    SATZ_ERNEUERN(l, t.gesperrt_fd);
    return e;
}

static leitung_ergebnis TERMINAL_AUFMACHEN(leitung &l, int &fd) {
    terminal_zustand &t = l.terminal;
    frist_t frist = FRIST_AB(JETZT(), l.nehmen_ms);
    // Non-blocking, so that a line without carrier cannot hang the open.
    while ((fd = open(l.geraet, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        int fehler = errno;
        // A device that is being replugged comes back under its name.
        bool voruebergehend = fehler == ENOENT || fehler == ENODEV || fehler == ENXIO ||
                              fehler == EIO || fehler == EBUSY;
        if (fehler == EINTR ||
            (l.beharrlich && voruebergehend && FRIST_REST_MS(frist, JETZT()) > 0)) {
            poll(nullptr, 0, fehler == EINTR ? 0 : 20);
            continue;
        }
        LEITUNG_GRUND_SETZEN(l, "%s", std::strerror(fehler));
        if (fehler == EACCES) {
            LEITUNG_BERECHTIGUNG_HINWEISEN(l);
        }
        return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
    }
    t.fd = fd;
    // A file, a FIFO or /dev/null would take the frames without a word.
    struct termios probe;
    if (tcgetattr(fd, &probe) != 0) {
        return AUFGEBEN(l, LEITUNG_KAPUTT,
                        errno == ENOTTY ? "not a terminal" : std::strerror(errno));
    }
    // The lock kept for this node goes over; the record lock stays
    // meanwhile, so a program that takes the flock in between finds the
    // holder by it and gives the flock back. Another node's is given up.
    if (t.gesperrt_fd >= 0) {
        if (!GESPERRT_GLEICH(t, fd)) {
            const int alt = t.gesperrt_fd;
            t.gesperrt_fd = -1;
            if (close(alt) != 0) {
                LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
            }
        } else if (flock(t.gesperrt_fd, LOCK_UN) != 0) {
            LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
        }
    }
    if (leitung_code besetzt = LEITUNG_NEHMEN(l, fd, frist); besetzt != LEITUNG_OK) {
        // Nothing of the device was touched: it is closed as it was.
        return AUFGEBEN(l, besetzt, nullptr);
    }
    // Saved only under the lock: before it, another run's settings may be on.
    if (tcgetattr(fd, &t.vorher) != 0) {
        return AUFGEBEN(l, LEITUNG_KAPUTT, std::strerror(errno));
    }
    t.vorher_gesichert = 1;
    LATENZ_SENKEN(t, fd);

    struct termios soll;
    struct termios ist {};
    if (!LEITUNG_EINSTELLUNG_BAUEN(soll)) {
        return AUFGEBEN(l, LEITUNG_KAPUTT, "this system has no 19200 baud");
    }
    if (tcsetattr(fd, TCSANOW, &soll) != 0 || tcgetattr(fd, &ist) != 0) {
        return AUFGEBEN(l, LEITUNG_KAPUTT, std::strerror(errno));
    }
    if (!EINSTELLUNG_UEBERNOMMEN(soll, ist)) {
        return AUFGEBEN(l, LEITUNG_KAPUTT, "the device does not take 19200 baud 8N1 raw");
    }
    return {};
}

// Waits a bounded time for queued output to leave, then discards the rest:
// closing a serial port with output pending may block for 30 s.
static void ABFLUSS_ABWARTEN(const leitung &l, int fd) {
    frist_t frist = FRIST_AB(JETZT(), ABFLUSS_FRIST_MS);
    int wartend = 0;
    while (ioctl(fd, TIOCOUTQ, &wartend) == 0 && wartend > 0) {
        if (FRIST_REST_MS(frist, JETZT()) == 0) {
            const bool verworfen = tcflush(fd, TCOFLUSH) == 0;
            LEITUNG_WARNEN(l, "%s: %s", l.geraet,
                           verworfen ? "output that never left the line was discarded"
                                     : "output that never left the line is still queued");
            return;
        }
        poll(nullptr, 0, 1);
    }
}

static void TERMINAL_SCHLIESSEN(leitung &l) {
    terminal_zustand &t = l.terminal;
    // Entered again from a failure inside the drain: the settings still go
    // back, without the wait that failed.
    const bool wieder = t.schliesst;
    t.schliesst = true;
    int fd = t.fd;
    if (fd < 0) {
        t.schliesst = false;
        return;
    }
    if (t.vorher_gesichert) {
        if (!wieder) {
            ABFLUSS_ABWARTEN(l, fd);
            LATENZ_ZURUECKSETZEN(l, fd);
        }
        if (tcsetattr(fd, TCSANOW, &t.vorher) != 0) {
            LEITUNG_WARNEN(l, "%s: cannot put the line's previous settings back", l.geraet);
        }
        t.vorher_gesichert = 0;
    }
    t.fd = -1;
    t.latenz_gesenkt = false;
    t.schliesst = false;
    if (l.sperre_behalten && t.gesperrt_fd < 0) {
        // Kept for its locks: the device stays the service's.
        t.gesperrt_fd = fd;
        return;
    }
    if (close(fd) != 0) {
        LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
    }
}

static unsigned TERMINAL_ZUSATZ_MS(const leitung & /*l*/) {
    return 0;
}

static unsigned TERMINAL_STUECK_MS(const leitung & /*l*/) {
    return 0;
}

static leitung_ergebnis TERMINAL_VERWERFEN(leitung &l) {
    return tcflush(l.terminal.fd, TCIFLUSH) == 0 ? leitung_ergebnis{}
                                                 : LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
}

static ssize_t SCHREIBEN_EINMAL(int fd, const unsigned char *daten, std::size_t len) {
    return write(fd, daten, len);
}

leitung_ergebnis TERMINAL_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len,
                                    frist_t frist) {
    return WARTEND_SCHREIBEN(fd, daten, len, frist, SCHREIBEN_EINMAL);
}

leitung_ergebnis TERMINAL_LESEN(int fd, unsigned char *ziel, std::size_t max, frist_t frist) {
    for (;;) {
        struct pollfd warten = {fd, POLLIN, 0};
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist, JETZT()));
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        }
        if (bereit == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST);
        }
        ssize_t n = read(fd, ziel, max);
        if (n > 0) {
            return {LEITUNG_OK, 0, static_cast<std::size_t>(n)};
        }
        if (n == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_ENDE);
        }
        if (errno != EAGAIN && errno != EINTR) {
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        }
        if (FRIST_REST_MS(frist, JETZT()) == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST);
        }
    }
}

static leitung_ergebnis TERMINAL_OPS_SCHREIBEN(leitung &l, const unsigned char *daten,
                                               std::size_t len, frist_t frist) {
    return TERMINAL_SCHREIBEN(l.terminal.fd, daten, len, frist);
}

static leitung_ergebnis TERMINAL_OPS_LESEN(leitung &l, unsigned char *ziel, std::size_t max,
                                           frist_t frist) {
    return TERMINAL_LESEN(l.terminal.fd, ziel, max, frist);
}

const leitung_ops TERMINAL_OPS = {
    TERMINAL_OEFFNEN,    TERMINAL_VERWERFEN, TERMINAL_OPS_SCHREIBEN, TERMINAL_OPS_LESEN,
    TERMINAL_SCHLIESSEN, TERMINAL_ZUSATZ_MS, TERMINAL_STUECK_MS,
};
