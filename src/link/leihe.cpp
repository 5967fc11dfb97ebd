// The program's side of a lent line: frames go to the service as messages,
// and its answers come back as the bytes that the line gave.
#include "link/leihe.h"

#include "link/leitung.h"
#include "link/rahmen.h"
#include "movelta.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static int leih_fd = -1;
static unsigned leih_zusatz_ms = 0;
static unsigned leih_stueck_ms = 0;

// The answer being read, and what a read returns once it is used up.
static unsigned char antwort[LEIH_ANTWORT_MAX];
static std::size_t antwort_anfang = 0;
static std::size_t antwort_ende = 0;
static bool gefragt = false; // a frame went out and its answer has not come
static frist_t gefragt_bis = 0;
static long schluss = LESEN_FRIST_UM;
static int schluss_fehler = 0; // errno for LESEN_FEHLER

// A connection to the socket at pfad whose listener is process pid; -1 else.
static int VERBINDEN(const char *pfad, long pid) {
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
            LEITUNG_WARNEN("%s: %s", pfad, std::strerror(errno));
        }
        return -1;
    }
    return s;
}

bool LEIHE_SUCHEN(int fd, long pid) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return false;
    }
    char name[64];
    LEIH_NAME(name, sizeof name, info.st_dev, info.st_ino);
    char pfad[300];
    std::snprintf(pfad, sizeof pfad, "%s/%s", LEIH_VERZEICHNIS, name);
    leih_fd = VERBINDEN(pfad, pid);
    if (leih_fd >= 0) {
        return true;
    }
    // Elsewhere (a unit's own runtime directory): the kernel lists every
    // bound socket's path.
    FILE *liste = std::fopen("/proc/net/unix", "re");
    if (liste == nullptr) {
        return false;
    }
    char zeile[400];
    const std::size_t n = std::strlen(name);
    while (leih_fd < 0 && std::fgets(zeile, sizeof zeile, liste) != nullptr) {
        zeile[std::strcspn(zeile, "\n")] = '\0';
        const char *weg = std::strchr(zeile, '/');
        const std::size_t l = weg != nullptr ? std::strlen(weg) : 0;
        if (l > n && weg[l - n - 1] == '/' && std::strcmp(weg + l - n, name) == 0) {
            leih_fd = VERBINDEN(weg, pid);
        }
    }
    std::fclose(liste);
    return leih_fd >= 0;
}

// One message by the deadline: its length, 0 when the service has gone,
// -1 (errno ETIMEDOUT on the deadline).
static ssize_t NACHRICHT(unsigned char *ziel, std::size_t platz, frist_t frist) {
    for (;;) {
        struct pollfd warten = {leih_fd, POLLIN, 0};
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
        ssize_t n = recv(leih_fd, ziel, platz, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return n;
    }
}

static void LEIH_SCHLIESSEN() {
    if (leih_fd >= 0 && close(leih_fd) != 0) {
        LEITUNG_WARNEN("%s: %s", comport, std::strerror(errno));
    }
    leih_fd = -1;
    gefragt = false;
    antwort_anfang = antwort_ende = 0;
    schluss = LESEN_FRIST_UM;
}

// The greeting says whether the line is lent, and the line's budgets.
static int LEIH_OEFFNEN() {
    unsigned char gruss[256];
    ssize_t n = NACHRICHT(gruss, sizeof gruss - 1, FRIST_AB(JETZT(), SPERRE_FRIST_MS));
    if (n >= 5 && gruss[0] == LEIH_BEREIT) {
        leih_zusatz_ms = gruss[1] | (gruss[2] << 8);
        leih_stueck_ms = gruss[3] | (gruss[4] << 8);
        return leih_fd;
    }
    const int fehler = errno;
    if (n > 1 && (gruss[0] == LEIH_ABGELEHNT || gruss[0] == LEIH_UNTEN)) {
        gruss[n] = '\0';
        const char *text = reinterpret_cast<const char *>(gruss + 1);
        LEITUNG_GRUND_SETZEN("%s", text);
        // Refused as the device itself would refuse.
        if (gruss[0] == LEIH_ABGELEHNT && std::strcmp(text, std::strerror(EACCES)) == 0) {
            LEITUNG_BERECHTIGUNG_HINWEISEN();
        }
    } else {
        LEITUNG_GRUND_SETZEN("%s is held by moveltad, which did not lend it: %s", comport,
                             n < 0 ? std::strerror(fehler) : "no greeting");
    }
    LEIH_SCHLIESSEN();
    return LEITUNG_KAPUTT;
}

// The service discards stale input itself, before every frame.
static int LEIH_VERWERFEN() {
    antwort_anfang = antwort_ende = 0;
    return 0;
}

static int LEIH_SCHREIBEN(const unsigned char *daten, std::size_t len, frist_t /*frist*/) {
    // One frame a message: the service answers each whole.
    if (len != RAHMEN_LAENGE) {
        return EINVAL;
    }
    antwort_anfang = antwort_ende = 0;
    schluss = LESEN_FRIST_UM;
    while (send(leih_fd, daten, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        if (errno != EINTR) {
            return errno;
        }
    }
    gefragt = true;
    gefragt_bis = FRIST_AB(JETZT(), LEIH_FRIST_MS);
    return 0;
}

// The answer comes whole from the service, after its own budgets: the
// caller's deadline, meant for a line, gives way to the service's.
static long LEIH_LESEN(unsigned char *ziel, std::size_t max, frist_t /*frist*/) {
    if (gefragt) {
        unsigned char nachricht[LEIH_ANTWORT_MAX + 2];
        ssize_t n = NACHRICHT(nachricht, sizeof nachricht, gefragt_bis);
        gefragt = false;
        schluss_fehler = EIO;
        if (n == 0) {
            // The service stopped: as a line that goes away.
            schluss = LESEN_ENDE;
        } else if (n < 0) {
            schluss = LESEN_FEHLER;
            schluss_fehler = errno;
        } else if (nachricht[0] == LEIH_ANTWORT && n >= 2) {
            antwort_ende = static_cast<std::size_t>(n - 2);
            std::memcpy(antwort, nachricht + 2, antwort_ende);
            schluss = nachricht[1] == LEIH_SCHLUSS_ENDE    ? LESEN_ENDE
                      : nachricht[1] == LEIH_SCHLUSS_FRIST ? LESEN_FRIST_UM
                                                           : LESEN_FEHLER;
        } else {
            // The line went down in the service, or it refused the frame
            // (an interlock; its log says which).
            schluss = LESEN_FEHLER;
            schluss_fehler = nachricht[0] == LEIH_ABGELEHNT ? EPERM : EIO;
        }
    }
    if (antwort_anfang < antwort_ende) {
        std::size_t n = antwort_ende - antwort_anfang < max ? antwort_ende - antwort_anfang : max;
        std::memcpy(ziel, antwort + antwort_anfang, n);
        antwort_anfang += n;
        return static_cast<long>(n);
    }
    if (schluss == LESEN_FEHLER) {
        errno = schluss_fehler;
    }
    return schluss;
}

static unsigned LEIH_ZUSATZ_MS() {
    return leih_zusatz_ms;
}

static unsigned LEIH_STUECK_MS() {
    return leih_stueck_ms;
}

const leitung_ops LEIH_OPS = {
    LEIH_OEFFNEN,    LEIH_VERWERFEN, LEIH_SCHREIBEN, LEIH_LESEN,
    LEIH_SCHLIESSEN, LEIH_ZUSATZ_MS, LEIH_STUECK_MS,
};
