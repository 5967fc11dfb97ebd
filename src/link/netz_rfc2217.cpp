// rfc2217:// lines: the Telnet options agreed and the line set, once a
// connection is made.
#include "link/netz_intern.h"
#include "link/telnet.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

// The least time a connection gets to agree on the Telnet options.
constexpr unsigned AUSHANDELN_MIN_MS = 500;

netz_verbindung NETZ_RFC2217_AUSHANDELN(leitung &l, frist_t verbinden_frist) {
    netz_zustand &n = l.netz;
    telnet_zustand &t = n.telnet;
    // A connection made late in its budget still gets time to agree.
    frist_t frist = FRIST_AB(JETZT(), AUSHANDELN_MIN_MS);
    if (frist < verbinden_frist) {
        frist = verbinden_frist;
    }
    t = telnet_zustand{};
    TELNET_BEGINNEN(t);
    NETZ_ANTWORTEN_SENDEN(n);
    zeit_t gesendet_um = 0;
    while (!(t.com_port && t.steuerung >= 0 && t.stopbits >= 0 && t.paritaet >= 0 &&
             t.datenbits >= 0 && t.baud >= 0)) {
        if (t.com_port_abgelehnt) {
            NETZ_KAPUTT(l, "the server does not speak RFC 2217 (COM-PORT-OPTION refused)");
            return NETZ_UNBRAUCHBAR;
        }
        if (t.com_port && !t.gefragt) {
            TELNET_EINSTELLEN(t);
            gesendet_um = JETZT();
            NETZ_ANTWORTEN_SENDEN(n);
        }
        // Negotiation that never ends (NOPs without pause) ends here too.
        const leitung_ergebnis e = NETZ_MS_BIS(frist) == 0 ? LEITUNG_ERGEBNIS(LEITUNG_FRIST)
                                                           : NETZ_WARTEN_UND_LESEN(l, frist);
        if (NETZ_ABGEWIESEN(e)) {
            return NETZ_BESETZT;
        }
        if (e.code == LEITUNG_FEHLER) {
            NETZ_KAPUTT(l, std::strerror(e.fehler));
            return NETZ_UNBRAUCHBAR;
        }
        if (e.code == LEITUNG_FRIST) {
            LEITUNG_GRUND_SETZEN(l, "no RFC 2217 answer within %u ms", l.nehmen_ms);
            return NETZ_UNBRAUCHBAR;
        }
    }
    if (!TELNET_EINGESTELLT(t)) {
        LEITUNG_GRUND_SETZEN(l,
                             "the server's line does not take 19200 8N1 without flow control (it "
                             "answered %ld baud, %d data bits, parity %d, stop bits %d, control "
                             "%d)",
                             t.baud, t.datenbits, t.paritaet, t.stopbits, t.steuerung);
        return NETZ_UNBRAUCHBAR;
    }
    // The settings' round trip: the server's own delay and the network's.
    // A server that dawdles here must not stretch every budget without end.
    zeit_t dauer = JETZT() - gesendet_um;
    unsigned ms = static_cast<unsigned>((dauer + NS_JE_MS - 1) / NS_JE_MS);
    ms = ms < NETZ_RTT_MAX_MS ? ms : NETZ_RTT_MAX_MS;
    n.rtt_ms = ms > n.rtt_ms ? ms : n.rtt_ms;
    n.bestaetigt = true;
    return NETZ_VERBUNDEN;
}
