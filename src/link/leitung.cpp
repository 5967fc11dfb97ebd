#include "link/leitung.h"

#include "link/netz.h"
#include "movelta.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The run's line. A signal handler reads these, so they are set in an
// order that leaves it a consistent view: the settings before the flag.
static volatile sig_atomic_t leitung_fd = -1;
static volatile sig_atomic_t vorher_gesichert = 0;
static struct termios vorher;
// Set when this run turned on the driver's low-latency flag.
static bool latenz_gesenkt = false;

// Whether the line has been quiet once since it was opened.
static bool ruhig = false;

static unsigned nehmen_ms = SPERRE_FRIST_MS;
static bool beharrlich = false;

void LEITUNG_GEDULD(unsigned ms) {
    nehmen_ms = ms;
    beharrlich = true;
}

unsigned LEITUNG_NEHMEN_MS() {
    return nehmen_ms;
}

bool LEITUNG_BEHARRLICH() {
    return beharrlich;
}

void LEITUNG_GRUND_MELDEN(const char *grund) {
    GRUND_MELDEN("%s: %s", comport, grund);
}

static void BERECHTIGUNG_HINWEISEN() {
    struct stat info {};
    if (stat(comport, &info) != 0) {
        return;
    }
    const struct group *gruppe = getgrgid(info.st_gid);
    if (gruppe != nullptr && info.st_gid != 0) {
        GRUND_MELDEN("hint: the device belongs to group '%s'; join it (sudo usermod -aG %s "
                     "$USER) and log in again",
                     gruppe->gr_name, gruppe->gr_name);
    }
}

[[noreturn]] static void OEFFNEN_FEHLGESCHLAGEN(const char *grund) {
    std::fprintf(ausgabe, "Fehler beim oeffnen von \"%s\"!\n", comport);
    LEITUNG_GRUND_MELDEN(grund);
    ENDE_FEHLER();
}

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
static void LATENZ_SENKEN(int fd) {
    struct serial_struct seriell {};
    if (ioctl(fd, TIOCGSERIAL, &seriell) != 0 || (seriell.flags & ASYNC_LOW_LATENCY)) {
        return;
    }
    seriell.flags |= ASYNC_LOW_LATENCY;
    latenz_gesenkt = ioctl(fd, TIOCSSERIAL, &seriell) == 0;
}

static void LATENZ_ZURUECKSETZEN(int fd) {
    struct serial_struct seriell {};
    if (!latenz_gesenkt || ioctl(fd, TIOCGSERIAL, &seriell) != 0) {
        return;
    }
    seriell.flags &= ~ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &seriell) != 0) {
        LEITUNG_GRUND_MELDEN("cannot turn the driver's low-latency mode off again");
    }
}

// Two runs on one line would interleave frames and read each other's
// answers, so the line is taken for the whole run.
static void LEITUNG_SPERREN(int fd, frist_t frist) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int fehler = errno;
        if (fehler == EINTR) {
            continue;
        }
        if (fehler != EWOULDBLOCK || FRIST_REST_MS(frist, JETZT()) == 0) {
            if (fehler != EWOULDBLOCK) {
                LEITUNG_GRUND_MELDEN(std::strerror(fehler));
            }
            std::fprintf(ausgabe, "Die Schnittstelle \"%s\" ist belegt!\n", comport);
            ENDE_FEHLER();
        }
        usleep(2000);
    }
}

// A run killed by a signal still leaves the line as it found it.
static void SIGNAL_ZURUECKSETZEN(int signal) {
    // The run dies next; there is no one left to tell should this fail.
    if (vorher_gesichert && tcsetattr(leitung_fd, TCSANOW, &vorher) != 0) {
        vorher_gesichert = 0;
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

static void SIGNALE_ABFANGEN() {
    static const int signale[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
    for (int signal : signale) {
        struct sigaction alt {};
        // A signal the caller ignores (nohup) stays ignored, and one the run
        // catches itself (a hold) ends in a regular end, which puts the line back.
        if (sigaction(signal, nullptr, &alt) != 0 || alt.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction neu {};
        neu.sa_handler = SIGNAL_ZURUECKSETZEN;
        sigemptyset(&neu.sa_mask);
        if (sigaction(signal, &neu, nullptr) != 0) {
            LEITUNG_GRUND_MELDEN("cannot catch signals; an interrupted run leaves the line raw");
        }
    }
}

int LEITUNG_OEFFNEN() {
    if (leitung_fd >= 0) {
        return leitung_fd;
    }
    if (NETZ_ADRESSE(comport)) {
        return NETZ_OEFFNEN();
    }
    frist_t frist = FRIST_AB(JETZT(), nehmen_ms);
    // Non-blocking, so that a line without carrier cannot hang the open.
    int fd;
    while ((fd = open(comport, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        int fehler = errno;
        // A device that is being replugged comes back under its name.
        bool voruebergehend = fehler == ENOENT || fehler == ENODEV || fehler == ENXIO ||
                              fehler == EIO || fehler == EBUSY || fehler == EINTR;
        if (fehler == EINTR ||
            (beharrlich && voruebergehend && FRIST_REST_MS(frist, JETZT()) > 0)) {
            poll(nullptr, 0, fehler == EINTR ? 0 : 20);
            continue;
        }
        std::fprintf(ausgabe, "Fehler beim oeffnen von \"%s\"!\n", comport);
        LEITUNG_GRUND_MELDEN(std::strerror(fehler));
        if (fehler == EACCES) {
            BERECHTIGUNG_HINWEISEN();
        }
        ENDE_FEHLER();
    }
    leitung_fd = fd;
    // A file, a FIFO or /dev/null would take the frames without a word.
    struct termios probe;
    if (tcgetattr(fd, &probe) != 0) {
        OEFFNEN_FEHLGESCHLAGEN(errno == ENOTTY ? "not a terminal" : std::strerror(errno));
    }
    LEITUNG_SPERREN(fd, frist);
    // Saved only under the lock: before it, another run's settings may be on.
    if (tcgetattr(fd, &vorher) != 0) {
        OEFFNEN_FEHLGESCHLAGEN(std::strerror(errno));
    }
    vorher_gesichert = 1;
    SIGNALE_ABFANGEN();
    LATENZ_SENKEN(fd);

    struct termios soll;
    struct termios ist;
    if (!LEITUNG_EINSTELLUNG_BAUEN(soll)) {
        OEFFNEN_FEHLGESCHLAGEN("this system has no 19200 baud");
    }
    if (tcsetattr(fd, TCSANOW, &soll) != 0 || tcgetattr(fd, &ist) != 0) {
        OEFFNEN_FEHLGESCHLAGEN(std::strerror(errno));
    }
    if (!EINSTELLUNG_UEBERNOMMEN(soll, ist)) {
        OEFFNEN_FEHLGESCHLAGEN("the device does not take 19200 baud 8N1 raw");
    }
    return fd;
}

// Waits a bounded time for queued output to leave, then discards the rest:
// closing a serial port with output pending may block for 30 s.
static void ABFLUSS_ABWARTEN(int fd) {
    frist_t frist = FRIST_AB(JETZT(), ABFLUSS_FRIST_MS);
    int wartend = 0;
    while (ioctl(fd, TIOCOUTQ, &wartend) == 0 && wartend > 0) {
        if (FRIST_REST_MS(frist, JETZT()) == 0) {
            LEITUNG_GRUND_MELDEN(tcflush(fd, TCOFLUSH) == 0
                                     ? "output that never left the line was discarded"
                                     : "output that never left the line is still queued");
            return;
        }
        poll(nullptr, 0, 1);
    }
}

void LEITUNG_SCHLIESSEN() {
    // Entered again from a fatal stop inside the drain (a failing clock):
    // the settings still go back, without the wait that failed.
    static bool schliesst = false;
    const bool wieder = schliesst;
    schliesst = true;
    ruhig = false;
    NETZ_SCHLIESSEN();
    int fd = leitung_fd;
    if (fd < 0) {
        schliesst = false;
        return;
    }
    if (vorher_gesichert) {
        if (!wieder) {
            ABFLUSS_ABWARTEN(fd);
            LATENZ_ZURUECKSETZEN(fd);
        }
        if (tcsetattr(fd, TCSANOW, &vorher) != 0) {
            LEITUNG_GRUND_MELDEN("cannot put the line's previous settings back");
        }
        vorher_gesichert = 0;
    }
    leitung_fd = -1;
    latenz_gesenkt = false;
    schliesst = false;
    if (close(fd) != 0) {
        LEITUNG_GRUND_MELDEN(std::strerror(errno));
    }
}

unsigned LEITUNG_ZUSATZ_MS() {
    return NETZ_ZUSATZ_MS();
}

// A run killed mid-scan leaves the chain answering for a while; those late
// frames must not pass for answers to this run's first one. Input waiting
// at the start is let run dry (a silence of two frames, RUHE_MAX_MS at most)
// and dropped; a quiet line costs one poll.
static void RUHE_ABWARTEN(int fd) {
    struct pollfd warten = {fd, POLLIN, 0};
    if (poll(&warten, 1, 0) != 1) {
        return;
    }
    const frist_t ende = FRIST_AB(JETZT(), RUHE_MAX_MS);
    unsigned char spaet[256];
    for (;;) {
        frist_t still = FRIST_AB(JETZT(), RUHE_STILLE_MS);
        if (LEITUNG_LESEN(fd, spaet, sizeof spaet, still < ende ? still : ende) <= 0 ||
            FRIST_REST_MS(ende, JETZT()) == 0) {
            return;
        }
    }
}

int LEITUNG_EINGANG_VERWERFEN(int fd) {
    if (!ruhig) {
        ruhig = true;
        RUHE_ABWARTEN(fd);
    }
    if (NETZ_AKTIV(fd)) {
        return NETZ_EINGANG_VERWERFEN();
    }
    return tcflush(fd, TCIFLUSH) == 0 ? 0 : errno;
}

int LEITUNG_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len, frist_t frist) {
    if (NETZ_AKTIV(fd)) {
        return NETZ_SCHREIBEN(daten, len, frist);
    }
    std::size_t geschrieben = 0;
    while (geschrieben < len) {
        ssize_t n = write(fd, daten + geschrieben, len - geschrieben);
        if (n > 0) {
            geschrieben += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return errno;
        }
        // The line's output is full or suspended: wait for room, not forever.
        struct pollfd warten = {fd, POLLOUT, 0};
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist, JETZT()));
        if (bereit == 0) {
            return ETIMEDOUT;
        }
        if (bereit < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Why the last read failed, kept for the report after the wait.
static int lese_fehler = 0;

long LEITUNG_LESEN(int fd, unsigned char *ziel, std::size_t max, frist_t frist) {
    if (NETZ_AKTIV(fd)) {
        long ergebnis = NETZ_LESEN(ziel, max, frist);
        if (ergebnis == LESEN_FEHLER) {
            lese_fehler = errno;
        }
        return ergebnis;
    }
    for (;;) {
        struct pollfd warten = {fd, POLLIN, 0};
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist, JETZT()));
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            lese_fehler = errno;
            return LESEN_FEHLER;
        }
        if (bereit == 0) {
            return LESEN_FRIST_UM;
        }
        ssize_t n = read(fd, ziel, max);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return LESEN_ENDE;
        }
        if (errno != EAGAIN && errno != EINTR) {
            lese_fehler = errno;
            return LESEN_FEHLER;
        }
        if (FRIST_REST_MS(frist, JETZT()) == 0) {
            return LESEN_FRIST_UM;
        }
    }
}

void LEITUNG_ENDE_MELDEN(long ergebnis) {
    if (ergebnis == LESEN_FEHLER) {
        LEITUNG_GRUND_MELDEN(std::strerror(lese_fehler));
    }
}
