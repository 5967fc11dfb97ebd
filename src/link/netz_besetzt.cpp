// A raw server that refuses the line: it says so in words and closes the
// connection, and the line is tried again within the budget of taking it.
#include "link/netz_adresse.h"
#include "link/netz_intern.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void NETZ_BESETZT_MERKEN(netz_zustand &n) {
    if (n.server_text[0] != '\0') {
        std::memcpy(n.besetzt_text, n.server_text, sizeof n.besetzt_text);
    }
}

leitung_ergebnis NETZ_BELEGT(leitung &l) {
    LEITUNG_GRUND_SETZEN(l, "the server refused the line for %u ms: %s", l.nehmen_ms,
                         l.netz.besetzt_text[0] != '\0' ? l.netz.besetzt_text : "closed at once");
    return LEITUNG_ERGEBNIS(LEITUNG_BESETZT);
}

leitung_ergebnis NETZ_BESETZT_WIEDERHOLEN(leitung &l) {
    netz_zustand &n = l.netz;
    zeit_t anfang = JETZT();
    for (;;) {
        NETZ_BESETZT_MERKEN(n);
        if (NETZ_MS_BIS(n.nehmen_frist) == 0) {
            return NETZ_BELEGT(l);
        }
        NETZ_PAUSE(l, 20);
        int fehler = 0;
        int neu = NETZ_NEU_VERBINDEN(l, n.aufloesung->anfrage.ar_result, fehler);
        if (neu < 0) {
            return NETZ_BELEGT(l);
        }
        // The descriptor's number stays the one the line was opened with.
        if (dup3(neu, n.fd, O_CLOEXEC) < 0) {
            NETZ_AUFGEBEN(neu);
            return NETZ_KAPUTT(l, std::strerror(errno));
        }
        NETZ_AUFGEBEN(neu);
        unsigned char rahmen[sizeof n.rahmen];
        std::size_t laenge = n.rahmen_laenge;
        std::memcpy(rahmen, n.rahmen, laenge);
        NETZ_EINRICHTEN(l, n.fd);
        std::memcpy(n.rahmen, rahmen, laenge);
        n.rahmen_laenge = laenge;
        const leitung_ergebnis gesendet = NETZ_ROH_SENDEN(l, rahmen, laenge, n.nehmen_frist);
        if (gesendet.ok()) {
            break;
        }
        if (gesendet.fehler != ECONNRESET && gesendet.fehler != EPIPE) {
            return NETZ_KAPUTT(l, std::strerror(gesendet.fehler));
        }
    }
    n.verschoben += JETZT() - anfang;
    return {};
}
