// A network line's operations: the connection taken, frames sent, and the
// server's data read and buffered.
#include "link/netz.h"

#include "link/netz_adresse.h"
#include "link/netz_intern.h"
#include "link/netz_verbinden.h"
#include "link/telnet.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A raw server that refuses the line says so on its own time, later than
// a card answers when it is busy: until the line has answered once, the
// budgets wait for its refusal too.
static unsigned NETZ_ZUSATZ_MS(const leitung &l) {
    const netz_zustand &n = l.netz;
    const unsigned abweisung = !n.bestaetigt && !n.rfc2217 ? NETZ_ABWEISUNG_MS : 0;
    return n.fd >= 0 ? n.rtt_ms + NETZ_STAU_MS + abweisung : 0;
}

static unsigned NETZ_STUECK(const leitung &l) {
    return l.netz.fd >= 0 ? NETZ_STUECK_MS : 0;
}

int NETZ_KAPUTT(leitung &l, const char *grund) {
    LEITUNG_GRUND_SETZEN(l, "%s", grund);
    return LEITUNG_KAPUTT;
}

int NETZ_MS_BIS(frist_t frist) {
    return FRIST_REST_MS(frist, JETZT());
}

void NETZ_AUFGEBEN(int fd) {
    static_cast<void>(close(fd));
}

// Nagle's algorithm would hold a frame's bytes back; quick acknowledgements
// keep the server's own Nagle from holding back the rest of an answer
// until our delayed ACK, some 40 ms. The kernel forgets the latter, so it
// is asked for again after every read.
static void QUICKACK_SETZEN(leitung &l, int fd) {
    const int an = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &an, sizeof an) != 0 &&
        !l.netz.quickack_gemeldet) {
        l.netz.quickack_gemeldet = true;
        LEITUNG_WARNEN(l, "%s: cannot ask for quick acknowledgements (%s); answers may come late",
                       l.geraet, std::strerror(errno));
    }
}

void NETZ_EINRICHTEN(leitung &l, int fd) {
    netz_zustand &n = l.netz;
    const int an = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &an, sizeof an) != 0) {
        LEITUNG_WARNEN(l, "%s: cannot send frames without delay (%s)", l.geraet,
                       std::strerror(errno));
    }
    QUICKACK_SETZEN(l, fd);
    struct tcp_info info {};
    socklen_t laenge = sizeof info;
    unsigned ms = 1;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &laenge) == 0) {
        ms = (info.tcpi_rtt + 999) / 1000;
    }
    n.rtt_ms = ms < NETZ_RTT_MAX_MS ? ms : NETZ_RTT_MAX_MS;
    n.ausstehend_anfang = n.ausstehend_ende = 0;
    n.bestaetigt = false;
    n.anfang_gelesen = 0;
    n.rahmen_laenge = 0;
    n.server_text[0] = '\0';
}

long NETZ_EINMAL_LESEN(leitung &l) {
    netz_zustand &n = l.netz;
    unsigned char roh[512];
    ssize_t k = recv(n.fd, roh, sizeof roh, MSG_DONTWAIT);
    if (k == 0) {
        return LESEN_ENDE;
    }
    if (k < 0) {
        return errno == EAGAIN || errno == EINTR ? NETZ_NICHTS_DA : static_cast<long>(LESEN_FEHLER);
    }
    QUICKACK_SETZEN(l, n.fd);
    if (n.ausstehend_anfang == n.ausstehend_ende) {
        n.ausstehend_anfang = n.ausstehend_ende = 0;
    }
    std::size_t platz = sizeof n.ausstehend - n.ausstehend_ende;
    std::size_t roh_n = static_cast<std::size_t>(k);
    unsigned char daten[sizeof roh];
    const unsigned char *quelle = daten;
    std::size_t gewonnen;
    if (n.rfc2217) {
        gewonnen = TELNET_ENTSCHLUESSELN(n.telnet, roh, roh_n, daten);
        NETZ_ANTWORTEN_SENDEN(n);
        if (!n.bestaetigt) {
            NETZ_SERVER_TEXT_MERKEN(n, daten, gewonnen);
        }
    } else {
        std::size_t anfang = n.bestaetigt ? 0 : NETZ_ANFANG_PRUEFEN(l, roh, roh_n);
        if (n.telnet_erkannt) {
            return LESEN_KAPUTT;
        }
        quelle = roh + anfang;
        gewonnen = roh_n - anfang;
    }
    gewonnen = gewonnen < platz ? gewonnen : platz;
    std::memcpy(n.ausstehend + n.ausstehend_ende, quelle, gewonnen);
    n.ausstehend_ende += gewonnen;
    return static_cast<long>(gewonnen);
}

long NETZ_WARTEN_UND_LESEN(leitung &l, frist_t frist) {
    for (;;) {
        struct pollfd warten = {l.netz.fd, POLLIN, 0};
        int bereit = poll(&warten, 1, NETZ_MS_BIS(frist));
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LESEN_FEHLER;
        }
        if (bereit == 0) {
            return NETZ_ZEIT_UM;
        }
        long ergebnis = NETZ_EINMAL_LESEN(l);
        if (ergebnis != NETZ_NICHTS_DA) {
            return ergebnis;
        }
        if (NETZ_MS_BIS(frist) == 0) {
            return NETZ_ZEIT_UM;
        }
    }
}

bool NETZ_ABGEWIESEN(long ergebnis, int fehler) {
    return ergebnis == LESEN_ENDE ||
           (ergebnis == LESEN_FEHLER && (fehler == ECONNRESET || fehler == EPIPE));
}

void NETZ_PAUSE(const leitung &l, int ms) {
    int rest = NETZ_MS_BIS(l.netz.nehmen_frist);
    poll(nullptr, 0, rest < ms ? rest : ms);
}

int NETZ_NEU_VERBINDEN(leitung &l, const struct addrinfo *adressen, int &fehler) {
    for (;;) {
        int fd = NETZ_VERBINDEN(adressen, l.netz.nehmen_frist, fehler);
        // The restore after a hold waits for a server that is not back yet.
        if (fd >= 0 || !l.beharrlich || NETZ_MS_BIS(l.netz.nehmen_frist) == 0) {
            return fd;
        }
        NETZ_PAUSE(l, 100);
    }
}

static int NETZ_OEFFNEN(leitung &l) {
    netz_zustand &n = l.netz;
    if (n.aufloesung == nullptr) {
        n.aufloesung = new netz_aufloesung;
    }
    netz_aufloesung &a = *n.aufloesung;
    if (!NETZ_URL_LESEN(l.geraet, n.rfc2217, a.host, sizeof a.host, a.port, sizeof a.port)) {
        return NETZ_KAPUTT(
            l, "not a network line of the form rfc2217://HOST:PORT or socket://HOST:PORT");
    }
    n.nehmen_frist = FRIST_AB(JETZT(), l.nehmen_ms);
    n.besetzt_text[0] = '\0';
    n.telnet_erkannt = false;
    const struct addrinfo *adressen = NETZ_AUFLOESEN(l, a, n.nehmen_frist);
    if (adressen == nullptr) {
        return LEITUNG_KAPUTT;
    }
    bool war_besetzt = false;
    for (;;) {
        int fehler = 0;
        int fd = NETZ_NEU_VERBINDEN(l, adressen, fehler);
        if (fd < 0) {
            if (war_besetzt) {
                return NETZ_BELEGT(l);
            }
            if (fehler == ETIMEDOUT) {
                LEITUNG_GRUND_SETZEN(l, "no connection within %u ms", l.nehmen_ms);
                return LEITUNG_KAPUTT;
            }
            return NETZ_KAPUTT(l, std::strerror(fehler));
        }
        NETZ_EINRICHTEN(l, fd);
        n.fd = fd;
        // A raw stream says nothing when it is taken: its first answer tells
        // whether the server is busy, and the first frame goes out at once.
        netz_verbindung v = n.rfc2217 ? NETZ_RFC2217_AUSHANDELN(l, n.nehmen_frist) : NETZ_VERBUNDEN;
        if (v == NETZ_VERBUNDEN) {
            return fd;
        }
        n.fd = -1;
        NETZ_AUFGEBEN(fd);
        if (v == NETZ_UNBRAUCHBAR) {
            return LEITUNG_KAPUTT;
        }
        war_besetzt = true;
        NETZ_BESETZT_MERKEN(n);
        if (NETZ_MS_BIS(n.nehmen_frist) == 0) {
            return NETZ_BELEGT(l);
        }
        NETZ_PAUSE(l, 20);
    }
}

static ssize_t SENDEN_EINMAL(int fd, const unsigned char *daten, std::size_t n) {
    return send(fd, daten, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int NETZ_ROH_SENDEN(leitung &l, const unsigned char *daten, std::size_t n, frist_t frist) {
    return WARTEND_SCHREIBEN(l.netz.fd, daten, n, frist, SENDEN_EINMAL);
}

// Input waiting now is stale. A server that never stops sending gets a
// bounded discard; the answer's checks deal with the rest.
constexpr unsigned VERWERFEN_FRIST_MS = 10;

static int NETZ_EINGANG_VERWERFEN(leitung &l) {
    netz_zustand &n = l.netz;
    // A Telnet greeting that came before the first frame was read by the
    // quiet start: it still means the wrong kind of URL.
    if (n.telnet_erkannt) {
        return LEITUNG_KAPUTT;
    }
    frist_t frist = FRIST_AB(JETZT(), VERWERFEN_FRIST_MS);
    n.rahmen_laenge = 0;
    for (;;) {
        long ergebnis = NETZ_EINMAL_LESEN(l);
        int fehler = errno;
        n.ausstehend_anfang = n.ausstehend_ende = 0;
        if (ergebnis == NETZ_NICHTS_DA) {
            return 0;
        }
        if (ergebnis == LESEN_KAPUTT) {
            return LEITUNG_KAPUTT;
        }
        if (!n.bestaetigt && NETZ_ABGEWIESEN(ergebnis, fehler)) {
            int wieder = NETZ_BESETZT_WIEDERHOLEN(l);
            if (wieder != 0) {
                return wieder;
            }
            continue;
        }
        if (ergebnis == LESEN_ENDE) {
            // A closed connection shows in the send or the receive.
            return 0;
        }
        if (ergebnis == LESEN_FEHLER) {
            return fehler;
        }
        if (NETZ_MS_BIS(frist) == 0) {
            return 0;
        }
    }
}

static int NETZ_SCHREIBEN(leitung &l, const unsigned char *daten, std::size_t len, frist_t frist) {
    netz_zustand &n = l.netz;
    unsigned char kodiert[2 * sizeof n.rahmen];
    if (len > sizeof n.rahmen) {
        return EMSGSIZE;
    }
    std::size_t k = n.rfc2217 ? TELNET_VERSCHLUESSELN(daten, len, kodiert)
                              : (std::memcpy(kodiert, daten, len), len);
    n.verschoben = 0;
    if (!n.bestaetigt) {
        std::memcpy(n.rahmen, kodiert, k);
        n.rahmen_laenge = k;
    }
    int fehler = NETZ_ROH_SENDEN(l, kodiert, k, frist);
    if (fehler != 0 && !n.bestaetigt && !n.rfc2217 && (fehler == ECONNRESET || fehler == EPIPE)) {
        return NETZ_BESETZT_WIEDERHOLEN(l);
    }
    return fehler;
}

static long NETZ_LESEN(leitung &l, unsigned char *ziel, std::size_t max, frist_t frist) {
    netz_zustand &n = l.netz;
    for (;;) {
        if (n.ausstehend_anfang < n.ausstehend_ende) {
            std::size_t k = n.ausstehend_ende - n.ausstehend_anfang;
            k = k < max ? k : max;
            std::memcpy(ziel, n.ausstehend + n.ausstehend_anfang, k);
            n.ausstehend_anfang += k;
            return static_cast<long>(k);
        }
        frist_t bis = frist + n.verschoben;
        long ergebnis = NETZ_WARTEN_UND_LESEN(l, bis);
        if (ergebnis == NETZ_ZEIT_UM) {
            return LESEN_FRIST_UM;
        }
        if (!n.bestaetigt && NETZ_ABGEWIESEN(ergebnis, errno)) {
            int wieder = NETZ_BESETZT_WIEDERHOLEN(l);
            if (wieder != 0) {
                return wieder == LEITUNG_BESETZT ? LESEN_BESETZT : LESEN_KAPUTT;
            }
            continue;
        }
        if (ergebnis < 0) {
            return ergebnis;
        }
        // Telnet commands or a server's text without end: the deadline holds.
        if (ergebnis == 0 && NETZ_MS_BIS(bis) == 0) {
            return LESEN_FRIST_UM;
        }
    }
}

static void NETZ_SCHLIESSEN(leitung &l) {
    netz_zustand &n = l.netz;
    if (n.fd < 0) {
        return;
    }
    int fd = n.fd;
    n.fd = -1;
    if (close(fd) != 0) {
        LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
    }
}

const leitung_ops NETZ_OPS = {
    NETZ_OEFFNEN,    NETZ_EINGANG_VERWERFEN, NETZ_SCHREIBEN, NETZ_LESEN,
    NETZ_SCHLIESSEN, NETZ_ZUSATZ_MS,         NETZ_STUECK,
};
