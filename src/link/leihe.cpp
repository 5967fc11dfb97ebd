// The program's side of a lent line: frames go to the service as messages,
// and its answers come back as the bytes that the line gave.
#include "link/leihe.h"

#include "link/leitung.h"
#include "link/rahmen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static void ZU(const leitung &l, int fd) {
    if (fd >= 0 && close(fd) != 0) {
        LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
    }
}

// Whether a directory on the way to the socket is written only by those
// who may answer for the line anyway: root, the device's owner, the user
// who runs the program, and the user of the process that holds the device
// (it could answer anything on the line). Write access for others makes it
// foreign, for a group too unless it is root's or the device's own (whose
// members may open the device themselves). A sticky bit protects what lies
// further on the way, but not the socket's own directory: there anyone
// could bind the name while the service is away.
static bool VERZEICHNIS_TRAUEN(const struct stat &d, const struct stat &geraet, uid_t halter,
                               bool letztes) {
    if (!S_ISDIR(d.st_mode) ||
        (d.st_uid != 0 && d.st_uid != geraet.st_uid && d.st_uid != getuid() &&
         d.st_uid != geteuid() && d.st_uid != halter)) {
        return false;
    }
    const bool klebend = (d.st_mode & S_ISVTX) != 0 && !letztes;
    const bool gruppe_fremd =
        (d.st_mode & S_IWGRP) != 0 && d.st_gid != 0 && d.st_gid != geraet.st_gid;
    return klebend || ((d.st_mode & S_IWOTH) == 0 && !gruppe_fremd);
}

int LEIH_VERZEICHNIS_OEFFNEN(const char *pfad, const struct stat &geraet, uid_t halter) {
    char weg[256];
    if (pfad[0] != '/' || std::strlen(pfad) >= sizeof weg) {
        return -1;
    }
    std::strcpy(weg, pfad);
    // Component by component, following no link: the directory checked is
    // the one used, through its descriptor.
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char *teil = weg;
    for (;;) {
        while (*teil == '/') {
            ++teil;
        }
        const bool letztes = *teil == '\0';
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0 || !VERZEICHNIS_TRAUEN(info, geraet, halter, letztes)) {
            // Not trusted, whatever the close says.
            if (fd >= 0) {
                static_cast<void>(close(fd));
            }
            return -1;
        }
        if (letztes) {
            return fd;
        }
        char *ende = teil + std::strcspn(teil, "/");
        const bool weiter = *ende != '\0';
        *ende = '\0';
        const int naechstes = openat(fd, teil, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (close(fd) != 0) {
            if (naechstes >= 0) {
                static_cast<void>(close(naechstes));
            }
            return -1;
        }
        fd = naechstes;
        teil = weiter ? ende + 1 : ende;
    }
}

bool LEIH_DARF(int fd, const struct stat &geraet, struct ucred &wer) {
    socklen_t laenge = sizeof wer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &wer, &laenge) != 0) {
        return false;
    }
    if (wer.uid == 0) {
        return true;
    }
    auto lesen_schreiben = [&](mode_t r, mode_t w) {
        return (geraet.st_mode & r) != 0 && (geraet.st_mode & w) != 0;
    };
    if (wer.uid == geraet.st_uid) {
        return lesen_schreiben(S_IRUSR, S_IWUSR);
    }
    gid_t wenige[64];
    gid_t *gruppen = wenige;
    laenge = sizeof wenige;
    bool gelesen = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, gruppen, &laenge) == 0;
    if (!gelesen && errno == ERANGE) {
        // More groups than fit here: the kernel said how many.
        gruppen = static_cast<gid_t *>(std::malloc(laenge));
        gelesen =
            gruppen != nullptr && getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, gruppen, &laenge) == 0;
    }
    bool mitglied = wer.gid == geraet.st_gid;
    for (std::size_t i = 0; gelesen && i < laenge / sizeof(gid_t); ++i) {
        mitglied = mitglied || gruppen[i] == geraet.st_gid;
    }
    if (gruppen != wenige) {
        std::free(gruppen);
    }
    if (!gelesen) {
        return false;
    }
    return mitglied ? lesen_schreiben(S_IRGRP, S_IWGRP) : lesen_schreiben(S_IROTH, S_IWOTH);
}

namespace {

// What is known of the device and of who holds it, for the search.
struct suche {
    struct stat geraet {};
    char name[64] = "";
    long pid = 0;                          // the holder; 0 when the kernel cannot say
    uid_t halter = static_cast<uid_t>(-1); // its user, where known
    frist_t frist = 0;
    char versucht[4][256] = {}; // the directories looked in by the rules
    int versuche = 0;
};

} // namespace

// A connection to the socket of that name in dir whose listener is the
// holder (or, where the holder's process is not known, one that may open
// the device itself); -1 else. Never waits past the deadline: a listener
// whose backlog is full is not waited for longer.
static int LEIH_VERSUCHEN(const leitung &l, suche &s, const char *dir) {
    const int d = LEIH_VERZEICHNIS_OEFFNEN(dir, s.geraet, s.halter);
    if (d < 0) {
        return -1;
    }
    struct stat info {};
    struct sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    const int laenge =
        std::snprintf(adresse.sun_path, sizeof adresse.sun_path, "/proc/self/fd/%d/%s", d, s.name);
    int fd = -1;
    if (fstatat(d, s.name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
        laenge > 0 && static_cast<std::size_t>(laenge) < sizeof adresse.sun_path) {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    bool verbunden = false;
    while (fd >= 0 && !(verbunden = connect(fd, reinterpret_cast<struct sockaddr *>(&adresse),
                                            sizeof adresse) == 0)) {
        // A full backlog: the service is slow to accept, or the listener
        // is not one that accepts.
        if ((errno != EAGAIN && errno != EINTR) || FRIST_REST_MS(s.frist, JETZT()) == 0) {
            break;
        }
        poll(nullptr, 0, 1);
    }
    ZU(l, d);
    struct ucred wer {};
    socklen_t n = sizeof wer;
    // Anyone trusted may bind a socket there; only the holder's is the line.
    // A holder the kernel cannot name is outside this pid namespace, and so
    // is a peer that it names 0.
    if (verbunden && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &wer, &n) == 0 &&
        (s.pid > 0 ? wer.pid == s.pid : wer.pid == 0 && LEIH_DARF(fd, s.geraet, wer))) {
        return fd;
    }
    ZU(l, fd);
    return -1;
}

static int LEIH_REGEL(const leitung &l, suche &s, const char *dir) {
    if (s.versuche < 4 && std::snprintf(s.versucht[s.versuche], sizeof s.versucht[0], "%s", dir) <
                              static_cast<int>(sizeof s.versucht[0])) {
        ++s.versuche;
    }
    return LEIH_VERSUCHEN(l, s, dir);
}

static bool VERSUCHT(const suche &s, const char *dir) {
    for (int i = 0; i < s.versuche; ++i) {
        if (std::strcmp(s.versucht[i], dir) == 0) {
            return true;
        }
    }
    return false;
}

// A unit's runtime directory, moveltad@NAME's /run/movelta-NAME, from the
// holder's control group; false for a process outside such a unit.
static bool UNIT_VERZEICHNIS(long pid, char *dir, std::size_t platz) {
    char pfad[64];
    std::snprintf(pfad, sizeof pfad, "/proc/%ld/cgroup", pid);
    FILE *gruppe = std::fopen(pfad, "re");
    if (gruppe == nullptr) {
        return false;
    }
    char zeile[512];
    bool gefunden = false;
    while (!gefunden && std::fgets(zeile, sizeof zeile, gruppe) != nullptr) {
        zeile[std::strcspn(zeile, "\n")] = '\0';
        const char *unit = std::strrchr(zeile, '/');
        const char *vorn = "/moveltad@";
        const char *hinten = ".service";
        const std::size_t lang = unit != nullptr ? std::strlen(unit) : 0;
        const std::size_t v = std::strlen(vorn);
        const std::size_t h = std::strlen(hinten);
        if (lang > v + h && std::strncmp(unit, vorn, v) == 0 &&
            std::strcmp(unit + lang - h, hinten) == 0) {
            const int n = std::snprintf(dir, platz, "%s-%.*s", LEIH_VERZEICHNIS,
                                        static_cast<int>(lang - v - h), unit + v);
            gefunden = n > 0 && static_cast<std::size_t>(n) < platz;
        }
    }
    std::fclose(gruppe);
    return gefunden;
}

bool LEIHE_SUCHEN(leitung &l, int fd, long pid, frist_t frist) {
    leih_zustand &z = l.leih;
    suche s;
    if (fstat(fd, &s.geraet) != 0) {
        return false;
    }
    LEIH_NAME(s.name, sizeof s.name, s.geraet.st_dev, s.geraet.st_ino);
    s.pid = pid > 0 ? pid : 0;
    s.frist = frist;
    char pfad[300];
    struct stat prozess {};
    std::snprintf(pfad, sizeof pfad, "/proc/%ld", s.pid);
    if (s.pid > 0 && stat(pfad, &prozess) == 0) {
        s.halter = prozess.st_uid;
    }
    // Where the service puts it by its own rules: the system's directory,
    // its user's runtime directory, its unit's own.
    z.fd = LEIH_REGEL(l, s, LEIH_VERZEICHNIS);
    if (z.fd < 0 && s.halter != static_cast<uid_t>(-1)) {
        std::snprintf(pfad, sizeof pfad, "/run/user/%lu/movelta",
                      static_cast<unsigned long>(s.halter));
        z.fd = LEIH_REGEL(l, s, pfad);
    }
    const char *eigen = std::getenv("XDG_RUNTIME_DIR");
    if (z.fd < 0 && eigen != nullptr && eigen[0] == '/' && (s.pid == 0 || s.halter == geteuid()) &&
        std::snprintf(pfad, sizeof pfad, "%s/movelta", eigen) < static_cast<int>(sizeof pfad) &&
        !VERSUCHT(s, pfad)) {
        z.fd = LEIH_REGEL(l, s, pfad);
    }
    if (z.fd < 0 && s.pid > 0 && UNIT_VERZEICHNIS(s.pid, pfad, sizeof pfad)) {
        z.fd = LEIH_REGEL(l, s, pfad);
    }
    z.dienst = s.pid;
    if (z.fd >= 0) {
        return true;
    }
    // Elsewhere (a directory named by hand): the kernel lists every bound
    // socket's path; the same checks hold for each of that name.
    FILE *tabelle = std::fopen("/proc/net/unix", "re");
    if (tabelle == nullptr) {
        return false;
    }
    char zeile[400];
    const std::size_t n = std::strlen(s.name);
    while (z.fd < 0 && std::fgets(zeile, sizeof zeile, tabelle) != nullptr) {
        // "Num: RefCount Protocol Flags Type St Inode Path"
        char weg[300];
        if (std::sscanf(zeile, "%*s %*s %*s %*s %*s %*s %*s %299s", weg) != 1 || weg[0] != '/') {
            continue;
        }
        const std::size_t lang = std::strlen(weg);
        if (lang > n + 1 && weg[lang - n - 1] == '/' && std::strcmp(weg + lang - n, s.name) == 0) {
            weg[lang - n - 1] = '\0';
            if (!VERSUCHT(s, weg[0] != '\0' ? weg : "/")) {
                z.fd = LEIH_VERSUCHEN(l, s, weg[0] != '\0' ? weg : "/");
            }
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
static leitung_ergebnis LEIH_OEFFNEN(leitung &l, int &fd) {
    leih_zustand &z = l.leih;
    unsigned char gruss[256];
    ssize_t n = LEIH_NACHRICHT(z.fd, gruss, sizeof gruss - 1, FRIST_AB(JETZT(), NEHMEN_FRIST_MS));
    if (n >= 5 && gruss[0] == LEIH_BEREIT) {
        z.zusatz_ms = gruss[1] | (gruss[2] << 8);
        z.stueck_ms = gruss[3] | (gruss[4] << 8);
        fd = z.fd;
        return {};
    }
    const int fehler = errno;
    const long dienst = z.dienst;
    if (n > 1 && gruss[0] == LEIH_UNTEN) {
        // The line is the service's even now: nothing goes to the device
        // behind its back.
        gruss[n] = '\0';
        const char *text = reinterpret_cast<const char *>(gruss + 1);
        char wer[48] = "moveltad";
        if (dienst > 0) {
            std::snprintf(wer, sizeof wer, "moveltad (pid %ld)", dienst);
        }
        LEITUNG_GRUND_SETZEN(l, "%s belongs to %s, which has lost it: %s", l.geraet, wer, text);
        LEIH_SCHLIESSEN(l);
        z.unten = true;
        return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
    }
    if (n > 1 && gruss[0] == LEIH_ABGELEHNT) {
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
    return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
}

// The service discards stale input itself, before every frame.
static leitung_ergebnis LEIH_VERWERFEN(leitung &l) {
    l.leih.antwort_anfang = l.leih.antwort_ende = 0;
    return {};
}

static leitung_ergebnis LEIH_SCHREIBEN(leitung &l, const unsigned char *daten, std::size_t len,
                                       frist_t /*frist*/) {
    leih_zustand &z = l.leih;
    // One frame a message: the service answers each whole.
    if (len != RAHMEN_LAENGE) {
        return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, EINVAL);
    }
    z.antwort_anfang = z.antwort_ende = 0;
    z.schluss = LEITUNG_ERGEBNIS(LEITUNG_FRIST);
    const frist_t frist = FRIST_AB(JETZT(), LEIH_FRIST_MS);
    ssize_t n = 0;
    while ((n = send(z.fd, daten, len, MSG_NOSIGNAL)) != static_cast<ssize_t>(len)) {
        // A short send leaves errno as it was: it is no EINTR to send again.
        if (n >= 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, EIO);
        }
        if (errno != EINTR && errno != EAGAIN) {
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        }
        struct pollfd platz = {z.fd, POLLOUT, 0};
        if (errno == EAGAIN && poll(&platz, 1, FRIST_REST_MS(frist, JETZT())) == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST, ETIMEDOUT);
        }
    }
    z.gefragt = true;
    z.gefragt_bis = FRIST_AB(JETZT(), LEIH_FRIST_MS);
    return {};
}

// The answer comes whole from the service, after its own budgets: the
// caller's deadline, meant for a line, gives way to the service's.
static leitung_ergebnis LEIH_LESEN(leitung &l, unsigned char *ziel, std::size_t max,
                                   frist_t /*frist*/) {
    leih_zustand &z = l.leih;
    if (z.gefragt) {
        z.grund[0] = '\0';
        unsigned char nachricht[LEIH_ANTWORT_MAX + 2];
        ssize_t n = LEIH_NACHRICHT(z.fd, nachricht, sizeof nachricht, z.gefragt_bis);
        z.gefragt = false;
        if (n == 0) {
            // The service stopped: as a line that goes away.
            z.schluss = LEITUNG_ERGEBNIS(LEITUNG_ENDE);
        } else if (n < 0) {
            z.schluss = LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        } else if (nachricht[0] == LEIH_ANTWORT && n >= 2) {
            z.antwort_ende = static_cast<std::size_t>(n - 2);
            std::memcpy(z.antwort, nachricht + 2, z.antwort_ende);
            z.schluss = nachricht[1] == LEIH_SCHLUSS_ENDE ? LEITUNG_ERGEBNIS(LEITUNG_ENDE)
                        : nachricht[1] == LEIH_SCHLUSS_FRIST
                            ? LEITUNG_ERGEBNIS(LEITUNG_FRIST)
                            : LEITUNG_ERGEBNIS(LEITUNG_FEHLER, EIO);
        } else {
            // The line went down in the service, or it refused the frame
            // (an interlock, a set that would undo a change): it says why.
            const bool abgelehnt = nachricht[0] == LEIH_ABGELEHNT;
            z.schluss = LEITUNG_ERGEBNIS(LEITUNG_FEHLER, abgelehnt ? EPERM : EIO);
            std::snprintf(z.grund, sizeof z.grund, "%s (moveltad: %.*s)",
                          std::strerror(abgelehnt ? EPERM : EIO), static_cast<int>(n - 1),
                          reinterpret_cast<const char *>(nachricht + 1));
        }
    }
    if (z.antwort_anfang < z.antwort_ende) {
        std::size_t n =
            z.antwort_ende - z.antwort_anfang < max ? z.antwort_ende - z.antwort_anfang : max;
        std::memcpy(ziel, z.antwort + z.antwort_anfang, n);
        z.antwort_anfang += n;
        return {LEITUNG_OK, 0, n};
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
