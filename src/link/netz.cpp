#include "link/netz.h"

#include "link/leitung.h"
#include "link/telnet.h"
#include "movelta.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static int netz_fd = -1;
static bool netz_rfc2217 = false;
static telnet_zustand telnet;
// The connection's round trip, measured and capped.
static unsigned netz_rtt_ms = 0;

// Whether the server has shown that it serves this run: rfc2217:// once the
// line settings are agreed, socket:// with the first byte of the line's data.
// Until then a close is a busy server, whose text is the reason.
static bool netz_bestaetigt = false;
// Bytes the server has sent on this connection so far, while unconfirmed.
static std::size_t netz_anfang_gelesen = 0;
// The frame in flight while unconfirmed: a busy server drops it with the
// connection, so it goes out again on the next one.
static unsigned char netz_rahmen[64];
static std::size_t netz_rahmen_laenge = 0;
// Time spent connecting again within the current exchange; the receive's
// deadline moves by it.
static zeit_t netz_verschoben = 0;
// The end of the budget for taking the line, reconnects included.
static frist_t netz_nehmen_frist = 0;
static bool quickack_gemeldet = false;

// Data that came from the server and waits for a receive; stale input too,
// until the next send discards it.
static unsigned char ausstehend[1024];
static std::size_t ausstehend_anfang = 0;
static std::size_t ausstehend_ende = 0;

// What the server said on this connection before the line's data, and
// what the last one that refused the line said, for the reason.
static char server_text[64];
static char besetzt_text[64];

// Name resolution runs in the background so that its wait has a deadline;
// the request must outlive a cancel that comes too late.
static struct gaicb anfrage;
static struct addrinfo anfrage_hinweise;
static char url_host[256];
static char url_port[8];

bool NETZ_ADRESSE(const char *geraet) {
    return std::strncmp(geraet, "rfc2217://", 10) == 0 || std::strncmp(geraet, "socket://", 9) == 0;
}

// A raw server that refuses the line says so on its own time, later than
// a card answers when it is busy: until the line has answered once, the
// budgets wait for its refusal too.
static unsigned NETZ_ZUSATZ_MS() {
    const unsigned abweisung = !netz_bestaetigt && !netz_rfc2217 ? NETZ_ABWEISUNG_MS : 0;
    return netz_fd >= 0 ? netz_rtt_ms + NETZ_STAU_MS + abweisung : 0;
}

static unsigned NETZ_STUECK() {
    return netz_fd >= 0 ? NETZ_STUECK_MS : 0;
}

bool NETZ_URL_LESEN(const char *url, bool &rfc2217, char *host, std::size_t host_platz, char *port,
                    std::size_t port_platz) {
    const char *rest;
    if (std::strncmp(url, "rfc2217://", 10) == 0) {
        rfc2217 = true;
        rest = url + 10;
    } else if (std::strncmp(url, "socket://", 9) == 0) {
        rfc2217 = false;
        rest = url + 9;
    } else {
        return false;
    }
    const char *anfang = rest;
    const char *ende;
    const char *nach;
    if (*rest == '[') {
        anfang = rest + 1;
        ende = std::strchr(anfang, ']');
        if (ende == nullptr) {
            return false;
        }
        nach = ende + 1;
    } else {
        ende = std::strchr(anfang, ':');
        nach = ende;
        // A name or an IPv4 address has no colon of its own.
        if (ende == nullptr || std::strchr(ende + 1, ':') != nullptr) {
            return false;
        }
    }
    std::size_t laenge = static_cast<std::size_t>(ende - anfang);
    if (laenge == 0 || laenge >= host_platz || *nach != ':') {
        return false;
    }
    const char *ziffern = nach + 1;
    std::size_t stellen = std::strlen(ziffern);
    if (stellen == 0 || stellen > 5 || stellen >= port_platz ||
        std::strspn(ziffern, "0123456789") != stellen) {
        return false;
    }
    long nummer = std::strtol(ziffern, nullptr, 10);
    if (nummer < 1 || nummer > 65535) {
        return false;
    }
    std::memcpy(host, anfang, laenge);
    host[laenge] = '\0';
    std::memcpy(port, ziffern, stellen + 1);
    return true;
}

// A line that cannot be had, with the reason for the caller.
static int KAPUTT(const char *grund) {
    LEITUNG_GRUND_SETZEN("%s", grund);
    return LEITUNG_KAPUTT;
}

static int MS_BIS(frist_t frist) {
    return FRIST_REST_MS(frist, JETZT());
}

// The host's addresses; nullptr, with the reason, when there are none.
static const struct addrinfo *NAMEN_AUFLOESEN(frist_t frist) {
    if (anfrage.ar_result != nullptr) {
        freeaddrinfo(anfrage.ar_result);
        anfrage.ar_result = nullptr;
    }
    anfrage_hinweise.ai_family = AF_UNSPEC;
    anfrage_hinweise.ai_socktype = SOCK_STREAM;
    anfrage_hinweise.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    anfrage.ar_name = url_host;
    anfrage.ar_service = url_port;
    anfrage.ar_request = &anfrage_hinweise;
    struct gaicb *liste[1] = {&anfrage};
    int fehler = getaddrinfo_a(GAI_NOWAIT, liste, 1, nullptr);
    while (fehler == 0 && gai_error(&anfrage) == EAI_INPROGRESS) {
        zeit_t rest = frist - JETZT();
        if (rest <= 0) {
            gai_cancel(&anfrage);
            LEITUNG_GRUND_SETZEN("no address for '%s' within %u ms", url_host, LEITUNG_NEHMEN_MS());
            return nullptr;
        }
        struct timespec warten = {static_cast<time_t>(rest / 1000000000LL),
                                  static_cast<long>(rest % 1000000000LL)};
        gai_suspend(liste, 1, &warten);
    }
    if (fehler == 0) {
        fehler = gai_error(&anfrage);
    }
    if (fehler != 0) {
        LEITUNG_GRUND_SETZEN("unknown host '%s': %s", url_host, gai_strerror(fehler));
        return nullptr;
    }
    return anfrage.ar_result;
}

// Closes a connection that is given up. Nothing on it is wanted any more,
// so a close that fails loses nothing, and its result is not looked at.
static void AUFGEBEN(int fd) {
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
        AUFGEBEN(fd);
        return false;
    }
    ++laufend;
    return false;
}

// Every attempt but the one that won is closed; its descriptor, or -1.
static int VERSUCHE_BEENDEN(struct pollfd *versuche, int laufend, int gewinner) {
    for (int i = 0; i < laufend; ++i) {
        if (i != gewinner) {
            AUFGEBEN(versuche[i].fd);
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
            AUFGEBEN(versuche[i].fd);
            versuche[i] = versuche[--laufend];
            --i;
            naechster_start = jetzt;
        }
    }
}

// Nagle's algorithm would hold a frame's bytes back; quick acknowledgements
// keep the server's own Nagle from holding back the rest of an answer
// until our delayed ACK, some 40 ms. The kernel forgets the latter, so it
// is asked for again after every read.
static void QUICKACK_SETZEN(int fd) {
    const int an = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &an, sizeof an) != 0 && !quickack_gemeldet) {
        quickack_gemeldet = true;
        LEITUNG_WARNEN("%s: cannot ask for quick acknowledgements (%s); answers may come late",
                       comport, std::strerror(errno));
    }
}

static void VERBINDUNG_EINRICHTEN(int fd) {
    const int an = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &an, sizeof an) != 0) {
        LEITUNG_WARNEN("%s: cannot send frames without delay (%s)", comport, std::strerror(errno));
    }
    QUICKACK_SETZEN(fd);
    struct tcp_info info {};
    socklen_t laenge = sizeof info;
    unsigned ms = 1;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &laenge) == 0) {
        ms = (info.tcpi_rtt + 999) / 1000;
    }
    netz_rtt_ms = ms < NETZ_RTT_MAX_MS ? ms : NETZ_RTT_MAX_MS;
    ausstehend_anfang = ausstehend_ende = 0;
    netz_bestaetigt = false;
    netz_anfang_gelesen = 0;
    netz_rahmen_laenge = 0;
    server_text[0] = '\0';
}

static void SERVER_TEXT_MERKEN(const unsigned char *daten, std::size_t n) {
    std::size_t laenge = std::strlen(server_text);
    for (std::size_t i = 0; i < n && laenge + 1 < sizeof server_text; ++i) {
        if (daten[i] >= 0x20 && daten[i] < 0x7f) {
            server_text[laenge++] = static_cast<char>(daten[i]);
        }
    }
    server_text[laenge] = '\0';
}

// Sends what the Telnet side owes the server; best effort, the socket's
// buffer takes these few bytes at once.
static int ANTWORTEN_SENDEN(int fd) {
    std::size_t gesendet = 0;
    while (gesendet < telnet.antwort_laenge) {
        ssize_t n = send(fd, telnet.antwort + gesendet, telnet.antwort_laenge - gesendet,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int fehler = errno;
            telnet.antwort_laenge = 0;
            return fehler;
        }
        gesendet += static_cast<std::size_t>(n);
    }
    telnet.antwort_laenge = 0;
    return 0;
}

// The rfc2217:// form of this URL, for the advice to use it.
static void RFC2217_URL(char *url, std::size_t platz) {
    std::snprintf(url, platz, "rfc2217://%s", comport + std::strlen("socket://"));
}

// Set when a raw connection turns out to speak Telnet.
static bool telnet_erkannt = false;

// The first bytes of a raw connection, before the line's data: a server's
// text (ser2net's "Port already in use", a banner) is kept as its words and
// passed over; Telnet negotiation means the wrong kind of URL. Returns
// where the line's data begins.
static std::size_t ANFANG_PRUEFEN(const unsigned char *roh, std::size_t n) {
    if (netz_anfang_gelesen == 0 && n > 0 && roh[0] == TELNET_IAC &&
        (n == 1 || roh[1] >= TELNET_SB)) {
        char url[300];
        RFC2217_URL(url, sizeof url);
        LEITUNG_GRUND_SETZEN("the server speaks Telnet, which would garble the frames; use %s",
                             url);
        telnet_erkannt = true;
        return n;
    }
    std::size_t i = 0;
    while (i < n && ((roh[i] >= 0x20 && roh[i] < 0x7f) || roh[i] == '\r' || roh[i] == '\n')) {
        ++i;
    }
    SERVER_TEXT_MERKEN(roh, i);
    netz_anfang_gelesen += i;
    if (i < n) {
        // No card's answer starts with a printable byte.
        netz_bestaetigt = true;
    }
    return i;
}

// Beside the LESEN_ values: nothing there to read, or the deadline passed.
constexpr long NICHTS_DA = -10;
constexpr long ZEIT_UM = -11;

// One read from the server into ausstehend, decoded. LESEN_ENDE when the
// server closed, LESEN_FEHLER with errno set, LESEN_KAPUTT for a Telnet
// server on a raw URL, NICHTS_DA, or else the count of data bytes gained (0
// for a read of negotiation or a server's text only).
static long EINMAL_LESEN(int fd) {
    unsigned char roh[512];
    ssize_t n = recv(fd, roh, sizeof roh, MSG_DONTWAIT);
    if (n == 0) {
        return LESEN_ENDE;
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? NICHTS_DA : static_cast<long>(LESEN_FEHLER);
    }
    QUICKACK_SETZEN(fd);
    if (ausstehend_anfang == ausstehend_ende) {
        ausstehend_anfang = ausstehend_ende = 0;
    }
    std::size_t platz = sizeof ausstehend - ausstehend_ende;
    std::size_t roh_n = static_cast<std::size_t>(n);
    unsigned char daten[sizeof roh];
    const unsigned char *quelle = daten;
    std::size_t gewonnen;
    if (netz_rfc2217) {
        gewonnen = TELNET_ENTSCHLUESSELN(telnet, roh, roh_n, daten);
        ANTWORTEN_SENDEN(fd);
        if (!netz_bestaetigt) {
            SERVER_TEXT_MERKEN(daten, gewonnen);
        }
    } else {
        std::size_t anfang = netz_bestaetigt ? 0 : ANFANG_PRUEFEN(roh, roh_n);
        if (telnet_erkannt) {
            return LESEN_KAPUTT;
        }
        quelle = roh + anfang;
        gewonnen = roh_n - anfang;
    }
    gewonnen = gewonnen < platz ? gewonnen : platz;
    std::memcpy(ausstehend + ausstehend_ende, quelle, gewonnen);
    ausstehend_ende += gewonnen;
    return static_cast<long>(gewonnen);
}

// Waits for input until the deadline: the result of EINMAL_LESEN, or ZEIT_UM.
static long WARTEN_UND_LESEN(int fd, frist_t frist) {
    for (;;) {
        struct pollfd warten = {fd, POLLIN, 0};
        int bereit = poll(&warten, 1, MS_BIS(frist));
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LESEN_FEHLER;
        }
        if (bereit == 0) {
            return ZEIT_UM;
        }
        long ergebnis = EINMAL_LESEN(fd);
        if (ergebnis != NICHTS_DA) {
            return ergebnis;
        }
        if (MS_BIS(frist) == 0) {
            return ZEIT_UM;
        }
    }
}

enum verbindung { VERBUNDEN, BESETZT, UNBRAUCHBAR };

// A server that closes a connection it has not read from resets it.
static bool ABGEWIESEN(long ergebnis, int fehler) {
    return ergebnis == LESEN_ENDE ||
           (ergebnis == LESEN_FEHLER && (fehler == ECONNRESET || fehler == EPIPE));
}

// The least time a connection gets to agree on the Telnet options.
constexpr unsigned AUSHANDELN_MIN_MS = 500;

// The COM-PORT-OPTION agreed and 19200 8N1 set and confirmed. A server that
// closes the connection meanwhile is busy; UNBRAUCHBAR comes with a reason.
static verbindung RFC2217_AUSHANDELN(int fd, frist_t verbinden_frist) {
    // A connection made late in its budget still gets time to agree.
    frist_t frist = FRIST_AB(JETZT(), AUSHANDELN_MIN_MS);
    if (frist < verbinden_frist) {
        frist = verbinden_frist;
    }
    telnet = telnet_zustand{};
    TELNET_BEGINNEN(telnet);
    ANTWORTEN_SENDEN(fd);
    zeit_t gesendet_um = 0;
    while (!(telnet.com_port && telnet.steuerung >= 0 && telnet.stopbits >= 0 &&
             telnet.paritaet >= 0 && telnet.datenbits >= 0 && telnet.baud >= 0)) {
        if (telnet.com_port_abgelehnt) {
            KAPUTT("the server does not speak RFC 2217 (COM-PORT-OPTION refused)");
            return UNBRAUCHBAR;
        }
        if (telnet.com_port && !telnet.gefragt) {
            TELNET_EINSTELLEN(telnet);
            gesendet_um = JETZT();
            ANTWORTEN_SENDEN(fd);
        }
        // Negotiation that never ends (NOPs without pause) ends here too.
        long ergebnis = MS_BIS(frist) == 0 ? ZEIT_UM : WARTEN_UND_LESEN(fd, frist);
        if (ABGEWIESEN(ergebnis, errno)) {
            return BESETZT;
        }
        if (ergebnis == LESEN_FEHLER) {
            KAPUTT(std::strerror(errno));
            return UNBRAUCHBAR;
        }
        if (ergebnis == ZEIT_UM) {
            LEITUNG_GRUND_SETZEN("no RFC 2217 answer within %u ms", LEITUNG_NEHMEN_MS());
            return UNBRAUCHBAR;
        }
    }
    if (!TELNET_EINGESTELLT(telnet)) {
        LEITUNG_GRUND_SETZEN("the server's line does not take 19200 8N1 without flow control (it "
                             "answered %ld baud, %d data bits, parity %d, stop bits %d, control "
                             "%d)",
                             telnet.baud, telnet.datenbits, telnet.paritaet, telnet.stopbits,
                             telnet.steuerung);
        return UNBRAUCHBAR;
    }
    // The settings' round trip: the server's own delay and the network's.
    // A server that dawdles here must not stretch every budget without end.
    zeit_t dauer = JETZT() - gesendet_um;
    unsigned ms = static_cast<unsigned>((dauer + NS_JE_MS - 1) / NS_JE_MS);
    ms = ms < NETZ_RTT_MAX_MS ? ms : NETZ_RTT_MAX_MS;
    netz_rtt_ms = ms > netz_rtt_ms ? ms : netz_rtt_ms;
    netz_bestaetigt = true;
    return VERBUNDEN;
}

static void BESETZT_MERKEN() {
    if (server_text[0] != '\0') {
        std::memcpy(besetzt_text, server_text, sizeof besetzt_text);
    }
}

static int BELEGT() {
    LEITUNG_GRUND_SETZEN("the server refused the line for %u ms: %s", LEITUNG_NEHMEN_MS(),
                         besetzt_text[0] != '\0' ? besetzt_text : "closed at once");
    return LEITUNG_BESETZT;
}

// A short pause between tries, within the budget of taking the line.
static void PAUSE(int ms) {
    int rest = MS_BIS(netz_nehmen_frist);
    poll(nullptr, 0, rest < ms ? rest : ms);
}

// A connection made by the deadline, or the reason why none came.
static int NEU_VERBINDEN(const struct addrinfo *adressen, int &fehler) {
    for (;;) {
        int fd = NETZ_VERBINDEN(adressen, netz_nehmen_frist, fehler);
        // The restore after a hold waits for a server that is not back yet.
        if (fd >= 0 || !LEITUNG_BEHARRLICH() || MS_BIS(netz_nehmen_frist) == 0) {
            return fd;
        }
        PAUSE(100);
    }
}

static int NETZ_OEFFNEN() {
    if (!NETZ_URL_LESEN(comport, netz_rfc2217, url_host, sizeof url_host, url_port,
                        sizeof url_port)) {
        return KAPUTT("not a network line of the form rfc2217://HOST:PORT or socket://HOST:PORT");
    }
    netz_nehmen_frist = FRIST_AB(JETZT(), LEITUNG_NEHMEN_MS());
    besetzt_text[0] = '\0';
    telnet_erkannt = false;
    const struct addrinfo *adressen = NAMEN_AUFLOESEN(netz_nehmen_frist);
    if (adressen == nullptr) {
        return LEITUNG_KAPUTT;
    }
    bool war_besetzt = false;
    for (;;) {
        int fehler = 0;
        int fd = NEU_VERBINDEN(adressen, fehler);
        if (fd < 0) {
            if (war_besetzt) {
                return BELEGT();
            }
            if (fehler == ETIMEDOUT) {
                LEITUNG_GRUND_SETZEN("no connection within %u ms", LEITUNG_NEHMEN_MS());
                return LEITUNG_KAPUTT;
            }
            return KAPUTT(std::strerror(fehler));
        }
        VERBINDUNG_EINRICHTEN(fd);
        netz_fd = fd;
        // A raw stream says nothing when it is taken: its first answer tells
        // whether the server is busy, and the first frame goes out at once.
        verbindung v = netz_rfc2217 ? RFC2217_AUSHANDELN(fd, netz_nehmen_frist) : VERBUNDEN;
        if (v == VERBUNDEN) {
            return fd;
        }
        netz_fd = -1;
        AUFGEBEN(fd);
        if (v == UNBRAUCHBAR) {
            return LEITUNG_KAPUTT;
        }
        war_besetzt = true;
        BESETZT_MERKEN();
        if (MS_BIS(netz_nehmen_frist) == 0) {
            return BELEGT();
        }
        PAUSE(20);
    }
}

static ssize_t SENDEN_EINMAL(int fd, const unsigned char *daten, std::size_t n) {
    return send(fd, daten, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static int ROH_SENDEN(const unsigned char *daten, std::size_t n, frist_t frist) {
    return WARTEND_SCHREIBEN(netz_fd, daten, n, frist, SENDEN_EINMAL);
}

// A busy raw server closes the connection, dropping what it was sent, so
// nothing reached a card: a new connection, on the same descriptor, and the
// frame in flight once more. 0, or LEITUNG_BESETZT once the budget is spent
// (LEITUNG_KAPUTT for a failure of another kind).
static int BESETZT_WIEDERHOLEN() {
    zeit_t anfang = JETZT();
    for (;;) {
        BESETZT_MERKEN();
        if (MS_BIS(netz_nehmen_frist) == 0) {
            return BELEGT();
        }
        PAUSE(20);
        int fehler = 0;
        int neu = NEU_VERBINDEN(anfrage.ar_result, fehler);
        if (neu < 0) {
            return BELEGT();
        }
        // The descriptor's number stays the one the line was opened with.
        if (dup3(neu, netz_fd, O_CLOEXEC) < 0) {
            AUFGEBEN(neu);
            return KAPUTT(std::strerror(errno));
        }
        AUFGEBEN(neu);
        unsigned char rahmen[sizeof netz_rahmen];
        std::size_t laenge = netz_rahmen_laenge;
        std::memcpy(rahmen, netz_rahmen, laenge);
        VERBINDUNG_EINRICHTEN(netz_fd);
        std::memcpy(netz_rahmen, rahmen, laenge);
        netz_rahmen_laenge = laenge;
        int gesendet = ROH_SENDEN(rahmen, laenge, netz_nehmen_frist);
        if (gesendet == 0) {
            break;
        }
        if (gesendet != ECONNRESET && gesendet != EPIPE) {
            return KAPUTT(std::strerror(gesendet));
        }
    }
    netz_verschoben += JETZT() - anfang;
    return 0;
}

// Input waiting now is stale. A server that never stops sending gets a
// bounded discard; the answer's checks deal with the rest.
constexpr unsigned VERWERFEN_FRIST_MS = 10;

static int NETZ_EINGANG_VERWERFEN() {
    // A Telnet greeting that came before the first frame was read by the
    // quiet start: it still means the wrong kind of URL.
    if (telnet_erkannt) {
        return LEITUNG_KAPUTT;
    }
    frist_t frist = FRIST_AB(JETZT(), VERWERFEN_FRIST_MS);
    netz_rahmen_laenge = 0;
    for (;;) {
        long ergebnis = EINMAL_LESEN(netz_fd);
        int fehler = errno;
        ausstehend_anfang = ausstehend_ende = 0;
        if (ergebnis == NICHTS_DA) {
            return 0;
        }
        if (ergebnis == LESEN_KAPUTT) {
            return LEITUNG_KAPUTT;
        }
        if (!netz_bestaetigt && ABGEWIESEN(ergebnis, fehler)) {
            int wieder = BESETZT_WIEDERHOLEN();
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
        if (MS_BIS(frist) == 0) {
            return 0;
        }
    }
}

static int NETZ_SCHREIBEN(const unsigned char *daten, std::size_t len, frist_t frist) {
    unsigned char kodiert[2 * sizeof netz_rahmen];
    if (len > sizeof netz_rahmen) {
        return EMSGSIZE;
    }
    std::size_t n = netz_rfc2217 ? TELNET_VERSCHLUESSELN(daten, len, kodiert)
                                 : (std::memcpy(kodiert, daten, len), len);
    netz_verschoben = 0;
    if (!netz_bestaetigt) {
        std::memcpy(netz_rahmen, kodiert, n);
        netz_rahmen_laenge = n;
    }
    int fehler = ROH_SENDEN(kodiert, n, frist);
    if (fehler != 0 && !netz_bestaetigt && !netz_rfc2217 &&
        (fehler == ECONNRESET || fehler == EPIPE)) {
        return BESETZT_WIEDERHOLEN();
    }
    return fehler;
}

static long NETZ_LESEN(unsigned char *ziel, std::size_t max, frist_t frist) {
    for (;;) {
        if (ausstehend_anfang < ausstehend_ende) {
            std::size_t n = ausstehend_ende - ausstehend_anfang;
            n = n < max ? n : max;
            std::memcpy(ziel, ausstehend + ausstehend_anfang, n);
            ausstehend_anfang += n;
            return static_cast<long>(n);
        }
        frist_t bis = frist + netz_verschoben;
        long ergebnis = WARTEN_UND_LESEN(netz_fd, bis);
        if (ergebnis == ZEIT_UM) {
            return LESEN_FRIST_UM;
        }
        if (!netz_bestaetigt && ABGEWIESEN(ergebnis, errno)) {
            int wieder = BESETZT_WIEDERHOLEN();
            if (wieder != 0) {
                return wieder == LEITUNG_BESETZT ? LESEN_BESETZT : LESEN_KAPUTT;
            }
            continue;
        }
        if (ergebnis < 0) {
            return ergebnis;
        }
        // Telnet commands or a server's text without end: the deadline holds.
        if (ergebnis == 0 && MS_BIS(bis) == 0) {
            return LESEN_FRIST_UM;
        }
    }
}

static void NETZ_SCHLIESSEN() {
    if (netz_fd < 0) {
        return;
    }
    int fd = netz_fd;
    netz_fd = -1;
    if (close(fd) != 0) {
        LEITUNG_WARNEN("%s: %s", comport, std::strerror(errno));
    }
}

const leitung_ops NETZ_OPS = {
    NETZ_OEFFNEN,    NETZ_EINGANG_VERWERFEN, NETZ_SCHREIBEN, NETZ_LESEN,
    NETZ_SCHLIESSEN, NETZ_ZUSATZ_MS,         NETZ_STUECK,
};
