// A line whichever its kind: the table of operations chosen at the open,
// and what is done alike for all kinds (the quiet start, the patience of
// taking the line, the trace).
#include "link/leitung.h"

#include "link/netz_adresse.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One read of the open line, traced.
static leitung_ergebnis LESEN_VERFOLGT(leitung &l, unsigned char *ziel, std::size_t max,
                                       frist_t frist) {
    const leitung_ergebnis e = l.ops->lesen(l, ziel, max, frist);
    if (e.ok() && l.spur != nullptr) {
        l.spur('<', ziel, e.anzahl);
    }
    return e;
}

void LEITUNG_GEDULD(leitung &l, unsigned ms) {
    l.nehmen_ms = ms;
    l.beharrlich = true;
}

static void RUHE_ABWARTEN(leitung &l, bool auch_still);

leitung_ergebnis LEITUNG_OEFFNEN(leitung &l) {
    if (l.ops != nullptr) {
        return {};
    }
    l.grund[0] = '\0';
    l.hinweis[0] = '\0';
    // Without a clock no wait could end on time.
    if (JETZT() == ZEIT_FEHLER) {
        LEITUNG_GRUND_SETZEN(l, "no monotonic clock: %s", std::strerror(errno));
        return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
    }
    const leitung_ops *art = nullptr;
    const frist_t frist = FRIST_AB(JETZT(), l.nehmen_ms);
    int fd = -1;
    leitung_ergebnis e;
    for (;;) {
        art = NETZ_ADRESSE(l.geraet) ? &NETZ_OPS : &TERMINAL_OPS;
        e = art->oeffnen(l, fd);
        if (e.code == LEITUNG_VERLIEHEN) {
            art = &LEIH_OPS;
            e = art->oeffnen(l, fd);
        }
        // A service that has lost its line tries again every second: with
        // patience (a restore), its return is waited for.
        if (e.ok() || !l.leih.unten || !l.beharrlich || FRIST_REST_MS(frist, JETZT()) == 0) {
            break;
        }
        l.leih.unten = false;
        poll(nullptr, 0, 50);
    }
    l.leih.unten = false;
    if (e.ok()) {
        l.ops = art;
        l.fd = fd;
        l.ruhig = false;
        l.unruhig = false;
        l.ruhe_ms = 0;
    }
    return e;
}

// The descriptor kept for the locks of a line closed before: given up.
static void GESPERRT_FREIGEBEN(leitung &l) {
    terminal_zustand &t = l.terminal;
    if (t.gesperrt_fd >= 0 && !l.sperre_behalten) {
        const int fd = t.gesperrt_fd;
        t.gesperrt_fd = -1;
        if (close(fd) != 0) {
            LEITUNG_WARNEN(l, "%s: %s", l.geraet, std::strerror(errno));
        }
    }
}

void LEITUNG_SCHLIESSEN_GESPERRT(leitung &l) {
    l.sperre_behalten = true;
    LEITUNG_SCHLIESSEN(l);
    l.sperre_behalten = false;
}

void LEITUNG_SCHLIESSEN(leitung &l) {
    GESPERRT_FREIGEBEN(l);
    if (l.ops == nullptr) {
        return;
    }
    // What a failed answer left on its way would be the next run's answer.
    if (l.unruhig) {
        l.unruhig = false;
        RUHE_ABWARTEN(l, true);
    }
    // Cleared after the close: one entered again from a failure inside it
    // must still reach the line's own close.
    l.ops->schliessen(l);
    l.ops = nullptr;
    l.fd = -1;
}

bool LEITUNG_DA(leitung &l) {
    if (l.ops == nullptr || l.fd < 0) {
        return true;
    }
    struct pollfd p = {l.fd, POLLIN | POLLRDHUP, 0};
    const int n = poll(&p, 1, 0);
    if (n < 0) {
        if (errno == EINTR || errno == ENOMEM) {
            return true; // nothing known: the next look or exchange tells
        }
        LEITUNG_GRUND_SETZEN(l, "%s", std::strerror(errno));
        return false;
    }
    if (n == 0) {
        return true;
    }
    if ((p.revents & POLLNVAL) != 0) {
        LEITUNG_GRUND_SETZEN(l, "the line's descriptor was closed");
        return false;
    }
    if ((p.revents & POLLERR) != 0) {
        LEITUNG_GRUND_SETZEN(l, "%s", std::strerror(EIO));
        return false;
    }
    if ((p.revents & POLLHUP) != 0) {
        LEITUNG_GRUND_SETZEN(l, "the line hung up");
        return false;
    }
    // A server's close reads as input: an end with nothing before it.
    if (l.ops == &NETZ_OPS && (p.revents & (POLLIN | POLLRDHUP)) != 0) {
        unsigned char c = 0;
        const ssize_t r = recv(l.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) {
            LEITUNG_GRUND_SETZEN(l, "the line hung up");
            return false;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            LEITUNG_GRUND_SETZEN(l, "%s", std::strerror(errno));
            return false;
        }
    }
    return true;
}

unsigned LEITUNG_ZUSATZ_MS(const leitung &l) {
    return l.ops != nullptr ? l.ops->zusatz_ms(l) : 0;
}

unsigned LEITUNG_STUECK_MS(const leitung &l) {
    return l.ops != nullptr ? l.ops->stueck_ms(l) : 0;
}

leitung_ergebnis LEITUNG_LESEN(leitung &l, unsigned char *ziel, std::size_t max, frist_t frist) {
    const leitung_ergebnis e = LESEN_VERFOLGT(l, ziel, max, frist);
    if (e.code == LEITUNG_FEHLER) {
        const bool gesagt = l.ops == &LEIH_OPS && l.leih.grund[0] != '\0';
        LEITUNG_GRUND_SETZEN(l, "%s", gesagt ? l.leih.grund : std::strerror(e.fehler));
    }
    return e;
}

leitung_ergebnis LEITUNG_SCHREIBEN(leitung &l, const unsigned char *daten, std::size_t len,
                                   frist_t frist) {
    if (l.spur != nullptr) {
        l.spur('>', daten, len);
    }
    return l.ops->schreiben(l, daten, len, frist);
}

// A run killed mid-scan leaves the chain answering for a while; those late
// frames must not pass for answers to this line's first one. Input waiting
// at the start is let run dry (a silence of RUHE_STILLE_MS, RUHE_MAX_MS at
// most, shared by the waits until one of them ends in silence) and dropped;
// a quiet line costs one poll. A line that batches must be silent for
// longer than a server leaves between its pieces; after a failed answer it
// is let run dry even when nothing has come yet, since the rest may still
// be in the server.
static void RUHE_ABWARTEN(leitung &l, bool auch_still) {
    struct pollfd warten = {l.fd, POLLIN, 0};
    if (!auch_still && poll(&warten, 1, 0) != 1) {
        return;
    }
    if (l.ruhe_ms >= RUHE_MAX_MS) {
        return;
    }
    const unsigned stille_ms = RUHE_STILLE_MS + LEITUNG_ZUSATZ_MS(l) + LEITUNG_STUECK_MS(l);
    const frist_t ende = FRIST_AB(JETZT(), RUHE_MAX_MS - l.ruhe_ms);
    unsigned char spaet[256];
    for (;;) {
        frist_t still = FRIST_AB(JETZT(), stille_ms);
        if (!LESEN_VERFOLGT(l, spaet, sizeof spaet, still < ende ? still : ende).ok()) {
            // Silent at last: the next wait has the whole budget again.
            l.ruhe_ms = 0;
            return;
        }
        if (FRIST_REST_MS(ende, JETZT()) == 0) {
            l.ruhe_ms = RUHE_MAX_MS;
            return;
        }
    }
}

// Either marks; only the drain and the close clear it.
void LEITUNG_UNRUHIG(leitung &l) {
    l.unruhig = l.unruhig || (l.ops != nullptr && LEITUNG_STUECK_MS(l) > 0);
}

void LEITUNG_REST_UNTERWEGS(leitung &l) {
    l.unruhig = l.ops != nullptr;
}

leitung_ergebnis LEITUNG_EINGANG_VERWERFEN(leitung &l) {
    if (!l.ruhig || l.unruhig) {
        RUHE_ABWARTEN(l, l.unruhig);
        l.ruhig = true;
        l.unruhig = false;
    }
    return l.ops->verwerfen(l);
}
