#include "link/netz_verbinden.h"

#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Closes a connection that is given up. Nothing on it is wanted any more,
// so a close that fails loses nothing, and its result is not looked at.
static void VERSUCH_SCHLIESSEN(int fd) {
    static_cast<void>(close(fd));
}

// RFC 8305's delay before the next address gets its own attempt.
constexpr unsigned VERSUCH_ABSTAND_MS = 250;
constexpr int VERSUCHE_MAX = 8;

// One attempt started; true when it is connected already. Failures that
// leave no attempt running set fehler.
static bool VERSUCH_STARTEN(const struct addrinfo *a, struct pollfd *versuche, int &laufend,
                            int &fehler) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        fehler = errno;
        return false;
    }
    versuche[laufend] = {fd, POLLOUT, 0};
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        ++laufend;
        return true;
    }
    if (errno != EINPROGRESS) {
        fehler = errno;
        VERSUCH_SCHLIESSEN(fd);
        return false;
    }
    ++laufend;
    return false;
}

// Every attempt but the one that won is closed; its descriptor, or -1.
static int VERSUCHE_BEENDEN(struct pollfd *versuche, int laufend, int gewinner) {
    for (int i = 0; i < laufend; ++i) {
        if (i != gewinner) {
            VERSUCH_SCHLIESSEN(versuche[i].fd);
        }
    }
    return gewinner >= 0 ? versuche[gewinner].fd : -1;
}

int NETZ_VERBINDEN(const struct addrinfo *adressen, frist_t frist, int &fehler) {
    struct pollfd versuche[VERSUCHE_MAX];
    int laufend = 0;
    const struct addrinfo *naechste = adressen;
    zeit_t naechster_start = JETZT();
    fehler = ECONNREFUSED;
    for (;;) {
        zeit_t jetzt = JETZT();
        if (jetzt >= frist) {
            if (laufend > 0) {
                fehler = ETIMEDOUT;
            }
            return VERSUCHE_BEENDEN(versuche, laufend, -1);
        }
        // An address that does not answer gets company after a while, one
        // that fails at once makes room at once: a black-holed first
        // address cannot spend the budget of those behind it.
        if (naechste != nullptr && laufend < VERSUCHE_MAX &&
            (laufend == 0 || jetzt >= naechster_start)) {
            const struct addrinfo *a = naechste;
            naechste = naechste->ai_next;
            if (VERSUCH_STARTEN(a, versuche, laufend, fehler)) {
                return VERSUCHE_BEENDEN(versuche, laufend, laufend - 1);
            }
            naechster_start = FRIST_AB(jetzt, VERSUCH_ABSTAND_MS);
            continue;
        }
        if (laufend == 0) {
            return -1;
        }
        int warten = FRIST_REST_MS(frist, jetzt);
        if (naechste != nullptr && laufend < VERSUCHE_MAX) {
            int bis_start = FRIST_REST_MS(naechster_start, jetzt);
            warten = bis_start < warten ? bis_start : warten;
        }
        int bereit = poll(versuche, static_cast<nfds_t>(laufend), warten);
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            fehler = errno;
            return VERSUCHE_BEENDEN(versuche, laufend, -1);
        }
        for (int i = 0; i < laufend && bereit > 0; ++i) {
            if (versuche[i].revents == 0) {
                continue;
            }
            int so_fehler = 0;
            socklen_t laenge = sizeof so_fehler;
            if (getsockopt(versuche[i].fd, SOL_SOCKET, SO_ERROR, &so_fehler, &laenge) != 0) {
                so_fehler = errno;
            }
            if (so_fehler == 0) {
                return VERSUCHE_BEENDEN(versuche, laufend, i);
            }
            fehler = so_fehler;
            VERSUCH_SCHLIESSEN(versuche[i].fd);
            versuche[i] = versuche[--laufend];
            --i;
            naechster_start = jetzt;
        }
    }
}
