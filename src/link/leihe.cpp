// The program's side of a lent line: frames go to the service as messages,
// and its answers come back as the bytes that the line gave.
#include "link/leihe.h"

#include "link/leitung.h"
#include "link/rahmen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A connection to the socket at pfad whose listener is process pid; -1 else.
static int LEIH_VERBINDEN(const leitung &l, const char *pfad, long pid) {
    struct sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    if (std::strlen(pfad) >= sizeof adresse.sun_path) {
        return -1;
    }
    std::strcpy(adresse.sun_path, pfad);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    struct ucred wer {};
    socklen_t laenge = sizeof wer;
    // Anyone may bind a socket of that name; only the holder's is the line.
    if (connect(s, reinterpret_cast<struct sockaddr *>(&adresse), sizeof adresse) != 0 ||
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &wer, &laenge) != 0 || wer.pid != pid) {
        if (close(s) != 0) {
            LEITUNG_WARNEN(l, "%s: %s", pfad, std::strerror(errno));
        }
        return -1;
    }
    return s;
}

bool LEIHE_SUCHEN(leitung &l, int fd, long pid) {
    leih_zustand &z = l.leih;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return false;
    }
    char name[64];
    LEIH_NAME(name, sizeof name, info.st_dev, info.st_ino);
    char pfad[300];
    std::snprintf(pfad, sizeof pfad, "%s/%s", LEIH_VERZEICHNIS, name);
    z.fd = LEIH_VERBINDEN(l, pfad, pid);
    if (z.fd >= 0) {
        return true;
    }
    // Elsewhere (a unit's own runtime directory): the kernel lists every
    // bound socket's path.
    FILE *tabelle = std::fopen("/proc/net/unix", "re");
    if (tabelle == nullptr) {
        return false;
    }
    char zeile[400];
    const std::size_t n = std::strlen(name);
    while (z.fd < 0 && std::fgets(zeile, sizeof zeile, tabelle) != nullptr) {
        zeile[std::strcspn(zeile, "\n")] = '\0';
        const char *weg = std::strchr(zeile, '/');
        const std::size_t lang = weg != nullptr ? std::strlen(weg) : 0;
        if (lang > n && weg[lang - n - 1] == '/' && std::strcmp(weg + lang - n, name) == 0) {
            z.fd = LEIH_VERBINDEN(l, weg, pid);
        }
    }
    std::fclose(tabelle);
    return z.fd >= 0;
}

// One message by the deadline: its length, 0 when the service has gone,
// -1 (errno ETIMEDOUT on the deadline).
static ssize_t LEIH_NACHRICHT(int fd, unsigned char *ziel, std::size_t platz, frist_t frist) {
    for (;;) {
        struct pollfd warten = {fd, POLLIN, 0};
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist, JETZT()));
        if (bereit < 0 && errno == EINTR) {
            continue;
        }
        if (bereit == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (bereit < 0) {
            return -1;
        }
        ssize_t n = recv(fd, ziel, platz, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return n;
    }
}

static void LEIH_SCHLIESSEN(leitung &l) {
    leih_zustand &z = l.leih;
    if (z.fd >= 0 && close(z.fd) != 0) {
        LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
    }
    z = leih_zustand{};
}

// The greeting says whether the line is lent, and the line's budgets.
static int LEIH_OEFFNEN(leitung &l) {
    leih_zustand &z = l.leih;
    unsigned char gruss[256];
    ssize_t n = LEIH_NACHRICHT(z.fd, gruss, sizeof gruss - 1, FRIST_AB(JETZT(), SPERRE_FRIST_MS));
    if (n >= 5 && gruss[0] == LEIH_BEREIT) {
        z.zusatz_ms = gruss[1] | (gruss[2] << 8);
        z.stueck_ms = gruss[3] | (gruss[4] << 8);
        return z.fd;
    }
    const int fehler = errno;
    if (n > 1 && (gruss[0] == LEIH_ABGELEHNT || gruss[0] == LEIH_UNTEN)) {
        gruss[n] = '\0';
        const char *text = reinterpret_cast<const char *>(gruss + 1);
        LEITUNG_GRUND_SETZEN(l, "%s", text);
        // Refused as the device itself would refuse.
        if (gruss[0] == LEIH_ABGELEHNT && std::strcmp(text, std::strerror(EACCES)) == 0) {
            LEITUNG_BERECHTIGUNG_HINWEISEN(l);
        }
    } else {
        LEITUNG_GRUND_SETZEN(l, "%s is held by moveltad, which did not lend it: %s", l.geraet,
                             n < 0 ? std::strerror(fehler) : "no greeting");
    }
    LEIH_SCHLIESSEN(l);
    return LEITUNG_KAPUTT;
}

// The service discards stale input itself, before every frame.
static int LEIH_VERWERFEN(leitung &l) {
    l.leih.antwort_anfang = l.leih.antwort_ende = 0;
    return 0;
}

static int LEIH_SCHREIBEN(leitung &l, const unsigned char *daten, std::size_t len,
                          frist_t /*frist*/) {
    leih_zustand &z = l.leih;
    // One frame a message: the service answers each whole.
    if (len != RAHMEN_LAENGE) {
        return EINVAL;
    }
    z.antwort_anfang = z.antwort_ende = 0;
    z.schluss = LESEN_FRIST_UM;
    while (send(z.fd, daten, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        if (errno != EINTR) {
            return errno;
        }
    }
    z.gefragt = true;
    z.gefragt_bis = FRIST_AB(JETZT(), LEIH_FRIST_MS);
    return 0;
}

// The answer comes whole from the service, after its own budgets: the
// caller's deadline, meant for a line, gives way to the service's.
static long LEIH_LESEN(leitung &l, unsigned char *ziel, std::size_t max, frist_t /*frist*/) {
    leih_zustand &z = l.leih;
    if (z.gefragt) {
        unsigned char nachricht[LEIH_ANTWORT_MAX + 2];
        ssize_t n = LEIH_NACHRICHT(z.fd, nachricht, sizeof nachricht, z.gefragt_bis);
        z.gefragt = false;
        z.schluss_fehler = EIO;
        if (n == 0) {
            // The service stopped: as a line that goes away.
            z.schluss = LESEN_ENDE;
        } else if (n < 0) {
            z.schluss = LESEN_FEHLER;
            z.schluss_fehler = errno;
        } else if (nachricht[0] == LEIH_ANTWORT && n >= 2) {
            z.antwort_ende = static_cast<std::size_t>(n - 2);
            std::memcpy(z.antwort, nachricht + 2, z.antwort_ende);
            z.schluss = nachricht[1] == LEIH_SCHLUSS_ENDE    ? LESEN_ENDE
                        : nachricht[1] == LEIH_SCHLUSS_FRIST ? LESEN_FRIST_UM
                                                             : LESEN_FEHLER;
        } else {
            // The line went down in the service, or it refused the frame
            // (an interlock; its log says which).
            z.schluss = LESEN_FEHLER;
            z.schluss_fehler = nachricht[0] == LEIH_ABGELEHNT ? EPERM : EIO;
        }
    }
    if (z.antwort_anfang < z.antwort_ende) {
        std::size_t n =
            z.antwort_ende - z.antwort_anfang < max ? z.antwort_ende - z.antwort_anfang : max;
        std::memcpy(ziel, z.antwort + z.antwort_anfang, n);
        z.antwort_anfang += n;
        return static_cast<long>(n);
    }
    if (z.schluss == LESEN_FEHLER) {
        errno = z.schluss_fehler;
    }
    return z.schluss;
}

static unsigned LEIH_ZUSATZ_MS(const leitung &l) {
    return l.leih.zusatz_ms;
}

static unsigned LEIH_STUECK_MS(const leitung &l) {
    return l.leih.stueck_ms;
}

const leitung_ops LEIH_OPS = {
    LEIH_OEFFNEN,    LEIH_VERWERFEN, LEIH_SCHREIBEN, LEIH_LESEN,
    LEIH_SCHLIESSEN, LEIH_ZUSATZ_MS, LEIH_STUECK_MS,
};
