// One connection to a serial server: its socket's settings, the server's
// data read, decoded and kept for the receives, its first words kept for
// the reason, and the frames sent.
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

leitung_ergebnis NETZ_KAPUTT(leitung &l, const char *grund) {
    LEITUNG_GRUND_SETZEN(l, "%s", grund);
    return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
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

// A refused socket option only warns, as the line works without it. The reset makes the connection
// unconfirmed and forgets the frame in flight, so NETZ_BESETZT_WIEDERHOLEN saves the frame before
// this call and puts it back after. The last refusal's words and the budget for taking the line
// stay, as they span several connections.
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
        // The kernel gives microseconds, rounded up here: 1200 becomes 2 ms. If it gives nothing,
        // 1 ms stands.
        ms = (info.tcpi_rtt + 999) / 1000;
    }
    n.rtt_ms = ms < NETZ_RTT_MAX_MS ? ms : NETZ_RTT_MAX_MS;
    n.ausstehend_anfang = n.ausstehend_ende = 0;
    n.bestaetigt = false;
    n.anfang_gelesen = 0;
    n.rahmen_laenge = 0;
    n.server_text[0] = '\0';
}

// Takes at most 512 bytes without blocking, strips Telnet or a raw server's opening text, and
// appends the rest to ausstehend, from which NETZ_LESEN serves the receives. A count of 0 is still
// LEITUNG_OK, so a caller that loops must check its own deadline.
leitung_ergebnis NETZ_EINMAL_LESEN(leitung &l) {
    netz_zustand &n = l.netz;
    unsigned char roh[512];
    ssize_t k = recv(n.fd, roh, sizeof roh, MSG_DONTWAIT);
    if (k == 0) {
        return LEITUNG_ERGEBNIS(LEITUNG_ENDE);
    }
    if (k < 0) {
        return errno == EAGAIN || errno == EINTR ? LEITUNG_ERGEBNIS(LEITUNG_FRIST)
                                                 : LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
    }
    QUICKACK_SETZEN(l, n.fd);
    // Rewinding an empty buffer frees all 1024 bytes, so a read of 512 fits whole; NETZ_LESEN
    // reads only once the buffer is empty.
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
            return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
        }
        quelle = roh + anfang;
        gewonnen = roh_n - anfang;
    }
    gewonnen = gewonnen < platz ? gewonnen : platz;
    std::memcpy(n.ausstehend + n.ausstehend_ende, quelle, gewonnen);
    n.ausstehend_ende += gewonnen;
    return {LEITUNG_OK, 0, gewonnen};
}

leitung_ergebnis NETZ_WARTEN_UND_LESEN(leitung &l, frist_t frist) {
    for (;;) {
        struct pollfd warten = {l.netz.fd, POLLIN, 0};
        int bereit = poll(&warten, 1, NETZ_MS_BIS(frist));
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        }
        if (bereit == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST);
        }
        const leitung_ergebnis e = NETZ_EINMAL_LESEN(l);
        if (e.code != LEITUNG_FRIST) {
            return e;
        }
        // A socket reported ready can still yield nothing; the wait then goes on until the
        // deadline has passed.
        if (NETZ_MS_BIS(frist) == 0) {
            return e;
        }
    }
}

// EPIPE comes from sending on a connection already reset. Only while the line is unconfirmed does
// this mean a busy server; afterwards the same result is a lost connection.
bool NETZ_ABGEWIESEN(const leitung_ergebnis &e) {
    return e.code == LEITUNG_ENDE ||
           (e.code == LEITUNG_FEHLER && (e.fehler == ECONNRESET || e.fehler == EPIPE));
}

void NETZ_PAUSE(const leitung &l, int ms) {
    int rest = NETZ_MS_BIS(l.netz.nehmen_frist);
    // poll without descriptors serves as a sleep, cut to what the budget leaves: of 100 ms asked
    // with 30 left, 30 are slept.
    poll(nullptr, 0, rest < ms ? rest : ms);
}

// Without beharrlich one failed round of the addresses is final. With it, rounds repeat after
// pauses of up to 100 ms until the budget ends, and fehler holds the last round's reason.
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

static ssize_t SENDEN_EINMAL(int fd, const unsigned char *daten, std::size_t n) {
    // MSG_NOSIGNAL gives EPIPE, which the refusal checks look for, instead of a SIGPIPE that would
    // end the process by default. MSG_DONTWAIT keeps a full socket buffer from blocking past the
    // deadline.
    return send(fd, daten, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

leitung_ergebnis NETZ_ROH_SENDEN(leitung &l, const unsigned char *daten, std::size_t n,
                                 frist_t frist) {
    return WARTEND_SCHREIBEN(l.netz.fd, daten, n, frist, SENDEN_EINMAL);
}

// Best effort: the socket's buffer takes these few bytes at once.
int NETZ_ANTWORTEN_SENDEN(netz_zustand &n) {
    telnet_zustand &t = n.telnet;
    std::size_t gesendet = 0;
    while (gesendet < t.antwort_laenge) {
        ssize_t k = send(n.fd, t.antwort + gesendet, t.antwort_laenge - gesendet,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            int fehler = errno;
            t.antwort_laenge = 0;
            return fehler;
        }
        gesendet += static_cast<std::size_t>(k);
    }
    t.antwort_laenge = 0;
    return 0;
}

void NETZ_SERVER_TEXT_MERKEN(netz_zustand &n, const unsigned char *daten, std::size_t anzahl) {
    // Text split over several reads is joined, up to 63 characters; line ends and other control
    // bytes are left out, so the reason stays on one line.
    std::size_t laenge = std::strlen(n.server_text);
    for (std::size_t i = 0; i < anzahl && laenge + 1 < sizeof n.server_text; ++i) {
        if (daten[i] >= 0x20 && daten[i] < 0x7f) {
            n.server_text[laenge++] = static_cast<char>(daten[i]);
        }
    }
    n.server_text[laenge] = '\0';
}

std::size_t NETZ_ANFANG_PRUEFEN(leitung &l, const unsigned char *roh, std::size_t anzahl) {
    netz_zustand &n = l.netz;
    // Telnet is looked for only at a connection's first byte: IAC followed by SB or a higher code,
    // or IAC alone when nothing more has come.
    if (n.anfang_gelesen == 0 && anzahl > 0 && roh[0] == TELNET_IAC &&
        (anzahl == 1 || roh[1] >= TELNET_SB)) {
        LEITUNG_GRUND_SETZEN(
            l, "the server speaks Telnet, which would garble the frames; use rfc2217://%s",
            l.geraet + std::strlen("socket://"));
        n.telnet_erkannt = true;
        return anzahl;
    }
    std::size_t i = 0;
    while (i < anzahl && ((roh[i] >= 0x20 && roh[i] < 0x7f) || roh[i] == '\r' || roh[i] == '\n')) {
        ++i;
    }
    NETZ_SERVER_TEXT_MERKEN(n, roh, i);
    n.anfang_gelesen += i;
    // For "busy", CR, LF and then 0x05, i stops at 6: six bytes are text, and 0x05 confirms the
    // line and is its first data. Text alone leaves the line unconfirmed, so a close after it
    // still counts as a refusal.
    if (i < anzahl) {
        // No card's answer starts with a printable byte.
        n.bestaetigt = true;
    }
    return i;
}
