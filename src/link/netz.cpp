// A network line's operations: the connection taken, frames sent, and the
// server's data read and buffered.
#include "link/netz.h"

#include "link/netz_adresse.h"
#include "link/netz_intern.h"
#include "link/telnet.h"

#include <cerrno>
#include <cstring>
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

static leitung_ergebnis NETZ_NEHMEN(leitung &l, int &fd_aus) {
    netz_zustand &n = l.netz;
    if (n.aufloesung == nullptr) {
        n.aufloesung = NETZ_AUFLOESUNG_NEU();
        if (n.aufloesung == nullptr) {
            return NETZ_KAPUTT(l, "no memory for the name's resolution");
        }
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
        return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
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
                return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
            }
            return NETZ_KAPUTT(l, std::strerror(fehler));
        }
        NETZ_EINRICHTEN(l, fd);
        n.fd = fd;
        // A raw stream says nothing when it is taken: its first answer tells
        // whether the server is busy, and the first frame goes out at once.
        netz_verbindung v = n.rfc2217 ? NETZ_RFC2217_AUSHANDELN(l, n.nehmen_frist) : NETZ_VERBUNDEN;
        if (v == NETZ_VERBUNDEN) {
            fd_aus = fd;
            return {};
        }
        n.fd = -1;
        NETZ_AUFGEBEN(fd);
        if (v == NETZ_UNBRAUCHBAR) {
            return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
        }
        war_besetzt = true;
        NETZ_BESETZT_MERKEN(n);
        if (NETZ_MS_BIS(n.nehmen_frist) == 0) {
            return NETZ_BELEGT(l);
        }
        NETZ_PAUSE(l, 20);
    }
}

static leitung_ergebnis NETZ_OEFFNEN(leitung &l, int &fd) {
    const leitung_ergebnis e = NETZ_NEHMEN(l, fd);
    if (!e.ok()) {
        NETZ_AUFLOESUNG_FREIGEBEN(l.netz.aufloesung);
        l.netz.aufloesung = nullptr;
    }
    return e;
}

// Input waiting now is stale. A server that never stops sending gets a
// bounded discard; the answer's checks deal with the rest.
constexpr unsigned VERWERFEN_FRIST_MS = 10;

static leitung_ergebnis NETZ_EINGANG_VERWERFEN(leitung &l) {
    netz_zustand &n = l.netz;
    // A Telnet greeting that came before the first frame was read by the
    // quiet start: it still means the wrong kind of URL.
    if (n.telnet_erkannt) {
        return LEITUNG_ERGEBNIS(LEITUNG_KAPUTT);
    }
    frist_t frist = FRIST_AB(JETZT(), VERWERFEN_FRIST_MS);
    n.rahmen_laenge = 0;
    for (;;) {
        const leitung_ergebnis e = NETZ_EINMAL_LESEN(l);
        n.ausstehend_anfang = n.ausstehend_ende = 0;
        if (e.code == LEITUNG_FRIST) {
            return {};
        }
        if (e.code == LEITUNG_KAPUTT) {
            return e;
        }
        if (!n.bestaetigt && NETZ_ABGEWIESEN(e)) {
            const leitung_ergebnis wieder = NETZ_BESETZT_WIEDERHOLEN(l);
            if (!wieder.ok()) {
                return wieder;
            }
            continue;
        }
        if (e.code == LEITUNG_ENDE) {
            // A closed connection shows in the send or the receive.
            return {};
        }
        if (e.code == LEITUNG_FEHLER) {
            return e;
        }
        if (NETZ_MS_BIS(frist) == 0) {
            return {};
        }
    }
}

static leitung_ergebnis NETZ_SCHREIBEN(leitung &l, const unsigned char *daten, std::size_t len,
                                       frist_t frist) {
    netz_zustand &n = l.netz;
    unsigned char kodiert[2 * sizeof n.rahmen];
    if (len > sizeof n.rahmen) {
        return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, EMSGSIZE);
    }
    std::size_t k = n.rfc2217 ? TELNET_VERSCHLUESSELN(daten, len, kodiert)
                              : (std::memcpy(kodiert, daten, len), len);
    n.verschoben = 0;
    if (!n.bestaetigt) {
        std::memcpy(n.rahmen, kodiert, k);
        n.rahmen_laenge = k;
    }
    const leitung_ergebnis e = NETZ_ROH_SENDEN(l, kodiert, k, frist);
    if (e.code == LEITUNG_FEHLER && !n.bestaetigt && !n.rfc2217 &&
        (e.fehler == ECONNRESET || e.fehler == EPIPE)) {
        return NETZ_BESETZT_WIEDERHOLEN(l);
    }
    return e;
}

static leitung_ergebnis NETZ_LESEN(leitung &l, unsigned char *ziel, std::size_t max,
                                   frist_t frist) {
    netz_zustand &n = l.netz;
    for (;;) {
        if (n.ausstehend_anfang < n.ausstehend_ende) {
            std::size_t k = n.ausstehend_ende - n.ausstehend_anfang;
            k = k < max ? k : max;
            std::memcpy(ziel, n.ausstehend + n.ausstehend_anfang, k);
            n.ausstehend_anfang += k;
            return {LEITUNG_OK, 0, k};
        }
        frist_t bis = frist + n.verschoben;
        const leitung_ergebnis e = NETZ_WARTEN_UND_LESEN(l, bis);
        if (e.code == LEITUNG_FRIST) {
            return e;
        }
        if (!n.bestaetigt && NETZ_ABGEWIESEN(e)) {
            const leitung_ergebnis wieder = NETZ_BESETZT_WIEDERHOLEN(l);
            if (!wieder.ok()) {
                return wieder;
            }
            continue;
        }
        if (!e.ok()) {
            return e;
        }
        // Telnet commands or a server's text without end: the deadline holds.
        if (e.anzahl == 0 && NETZ_MS_BIS(bis) == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST);
        }
    }
}

static void NETZ_SCHLIESSEN(leitung &l) {
    netz_zustand &n = l.netz;
    NETZ_AUFLOESUNG_FREIGEBEN(n.aufloesung);
    n.aufloesung = nullptr;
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
