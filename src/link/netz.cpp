#include "link/netz.h"

#include "link/leitung.h"
#include "link/telnet.h"
#include "movelta.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static int netz_fd = -1;
static bool netz_rfc2217 = false;
static telnet_zustand telnet;
static unsigned netz_zusatz_ms = 0;

// Data that came from the server and waits for a receive; stale input too,
// until the next send discards it.
static unsigned char ausstehend[1024];
static std::size_t ausstehend_anfang = 0;
static std::size_t ausstehend_ende = 0;

// What a refusing server said, for the reason on standard error.
static char server_text[64];

// Name resolution runs in the background so that its wait has a deadline;
// the request must outlive a cancel that comes too late.
static struct gaicb anfrage;
static struct addrinfo anfrage_hinweise;
static char url_host[256];
static char url_port[8];

bool NETZ_ADRESSE(const char *geraet) {
    return std::strncmp(geraet, "rfc2217://", 10) == 0 || std::strncmp(geraet, "socket://", 9) == 0;
}

bool NETZ_AKTIV(int fd) {
    return fd >= 0 && fd == netz_fd;
}

unsigned NETZ_ZUSATZ_MS() {
    return netz_fd >= 0 ? netz_zusatz_ms : 0;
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

[[noreturn]] static void NETZ_FEHLGESCHLAGEN(const char *grund) {
    std::fprintf(ausgabe, "Fehler beim oeffnen von \"%s\"!\n", comport);
    LEITUNG_GRUND_MELDEN(grund);
    ENDE_FEHLER();
}

static int MS_BIS(frist_t frist) {
    return FRIST_REST_MS(frist, JETZT());
}

static const struct addrinfo *NAMEN_AUFLOESEN(frist_t frist) {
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
            char grund[sizeof url_host + 64];
            std::snprintf(grund, sizeof grund, "no address for '%s' within %u ms", url_host,
                          VERBINDEN_FRIST_MS);
            NETZ_FEHLGESCHLAGEN(grund);
        }
        struct timespec warten = {static_cast<time_t>(rest / 1000000000LL),
                                  static_cast<long>(rest % 1000000000LL)};
        gai_suspend(liste, 1, &warten);
    }
    if (fehler == 0) {
        fehler = gai_error(&anfrage);
    }
    if (fehler != 0) {
        char grund[sizeof url_host + 128];
        std::snprintf(grund, sizeof grund, "unknown host '%s': %s", url_host, gai_strerror(fehler));
        NETZ_FEHLGESCHLAGEN(grund);
    }
    return anfrage.ar_result;
}

// Closes a connection that is given up. Nothing on it is wanted any more,
// so a close that fails loses nothing, and its result is not looked at.
static void AUFGEBEN(int fd) {
    static_cast<void>(close(fd));
}

// A connection to the first address that takes it, by the deadline; -1 and
// the reason in fehler otherwise.
static int VERBINDEN(const struct addrinfo *adressen, frist_t frist, int &fehler) {
    fehler = ECONNREFUSED;
    for (const struct addrinfo *a = adressen; a != nullptr; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            fehler = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            return fd;
        }
        if (errno != EINPROGRESS) {
            fehler = errno;
            AUFGEBEN(fd);
            continue;
        }
        struct pollfd warten = {fd, POLLOUT, 0};
        int bereit;
        while ((bereit = poll(&warten, 1, MS_BIS(frist))) < 0 && errno == EINTR) {
        }
        int so_fehler = 0;
        socklen_t laenge = sizeof so_fehler;
        if (bereit == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_fehler, &laenge) == 0 &&
            so_fehler == 0) {
            return fd;
        }
        fehler = bereit == 0 ? ETIMEDOUT : so_fehler != 0 ? so_fehler : errno;
        AUFGEBEN(fd);
        if (bereit == 0) {
            return -1;
        }
    }
    return -1;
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

// Beside LESEN_ENDE and LESEN_FEHLER: nothing there to read, or the
// deadline passed.
constexpr long NICHTS_DA = -3;
constexpr long ZEIT_UM = -4;

// One read from the server into ausstehend, decoded. LESEN_ENDE when the
// server closed, LESEN_FEHLER with errno set, NICHTS_DA, or else the count
// of data bytes gained (0 for a read of negotiation only).
static long EINMAL_LESEN(int fd) {
    unsigned char roh[512];
    ssize_t n = recv(fd, roh, sizeof roh, MSG_DONTWAIT);
    if (n == 0) {
        return LESEN_ENDE;
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? NICHTS_DA : static_cast<long>(LESEN_FEHLER);
    }
    if (ausstehend_anfang == ausstehend_ende) {
        ausstehend_anfang = ausstehend_ende = 0;
    }
    std::size_t platz = sizeof ausstehend - ausstehend_ende;
    std::size_t roh_n = static_cast<std::size_t>(n);
    std::size_t gewonnen;
    if (netz_rfc2217) {
        unsigned char daten[sizeof roh];
        gewonnen = TELNET_ENTSCHLUESSELN(telnet, roh, roh_n, daten);
        ANTWORTEN_SENDEN(fd);
        gewonnen = gewonnen < platz ? gewonnen : platz;
        std::memcpy(ausstehend + ausstehend_ende, daten, gewonnen);
    } else {
        gewonnen = roh_n < platz ? roh_n : platz;
        std::memcpy(ausstehend + ausstehend_ende, roh, gewonnen);
    }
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

enum verbindung { VERBUNDEN, BESETZT };

// A server that closes a connection it has not read from resets it.
static bool ABGEWIESEN(int fehler) {
    return fehler == ECONNRESET || fehler == EPIPE;
}

// A read in a connection's first moments, where what the server says is
// kept for the report should it refuse the line. LESEN_ENDE for a server
// that closed (or reset) the connection, ZEIT_UM, or the bytes gained; a
// failed read is an open failure.
static long ANFANG_LESEN(int fd, frist_t frist) {
    std::size_t vorher = ausstehend_ende;
    long ergebnis = WARTEN_UND_LESEN(fd, frist);
    SERVER_TEXT_MERKEN(ausstehend + vorher, ausstehend_ende - vorher);
    if (ergebnis == LESEN_FEHLER && ABGEWIESEN(errno)) {
        return LESEN_ENDE;
    }
    if (ergebnis == LESEN_FEHLER) {
        NETZ_FEHLGESCHLAGEN(std::strerror(errno));
    }
    return ergebnis;
}

// The least time a connection gets to agree on the Telnet options.
constexpr unsigned AUSHANDELN_MIN_MS = 500;

// The COM-PORT-OPTION agreed and 19200 8N1 set and confirmed. A server that
// closes the connection meanwhile is busy.
static verbindung RFC2217_AUSHANDELN(int fd, frist_t verbinden_frist) {
    // A connection made late in its budget still gets time to agree.
    frist_t frist = FRIST_AB(JETZT(), AUSHANDELN_MIN_MS);
    if (frist < verbinden_frist) {
        frist = verbinden_frist;
    }
    telnet = telnet_zustand{};
    TELNET_BEGINNEN(telnet);
    ANTWORTEN_SENDEN(fd);
    bool eingestellt_gesendet = false;
    zeit_t gesendet_um = 0;
    while (!(telnet.com_port && telnet.steuerung >= 0 && telnet.stopbits >= 0 &&
             telnet.paritaet >= 0 && telnet.datenbits >= 0 && telnet.baud >= 0)) {
        if (telnet.com_port_abgelehnt) {
            NETZ_FEHLGESCHLAGEN("the server does not speak RFC 2217 (COM-PORT-OPTION refused)");
        }
        if (telnet.com_port && !eingestellt_gesendet) {
            TELNET_EINSTELLEN(telnet);
            gesendet_um = JETZT();
            ANTWORTEN_SENDEN(fd);
            eingestellt_gesendet = true;
        }
        long ergebnis = ANFANG_LESEN(fd, frist);
        if (ergebnis == LESEN_ENDE) {
            return BESETZT;
        }
        if (ergebnis == ZEIT_UM) {
            char grund[96];
            std::snprintf(grund, sizeof grund, "no RFC 2217 answer within %u ms",
                          VERBINDEN_FRIST_MS);
            NETZ_FEHLGESCHLAGEN(grund);
        }
    }
    if (!TELNET_EINGESTELLT(telnet)) {
        char grund[160];
        std::snprintf(grund, sizeof grund,
                      "the server's line does not take 19200 8N1 without flow control (it "
                      "answered %ld baud, %d data bits, parity %d, stop bits %d, control %d)",
                      telnet.baud, telnet.datenbits, telnet.paritaet, telnet.stopbits,
                      telnet.steuerung);
        NETZ_FEHLGESCHLAGEN(grund);
    }
    // The settings' round trip: the server's own delay and the network's.
    zeit_t dauer = JETZT() - gesendet_um;
    unsigned ms = static_cast<unsigned>((dauer + NS_JE_MS - 1) / NS_JE_MS);
    netz_zusatz_ms = ms > netz_zusatz_ms ? ms : netz_zusatz_ms;
    return VERBUNDEN;
}

// A raw stream says nothing when it is taken; a busy server closes it at
// once, so the first moments are watched for that.
static verbindung ROH_ABWARTEN(int fd) {
    // Not cut short by the connection's deadline: a connection made at its
    // end is watched as long as any other.
    frist_t ruhe = FRIST_AB(JETZT(), 10 + 3 * netz_zusatz_ms);
    for (;;) {
        long ergebnis = ANFANG_LESEN(fd, ruhe);
        if (ergebnis == LESEN_ENDE) {
            return BESETZT;
        }
        if (ergebnis == ZEIT_UM) {
            return VERBUNDEN;
        }
    }
}

int NETZ_OEFFNEN() {
    if (netz_fd >= 0) {
        return netz_fd;
    }
    if (!NETZ_URL_LESEN(comport, netz_rfc2217, url_host, sizeof url_host, url_port,
                        sizeof url_port)) {
        NETZ_FEHLGESCHLAGEN("not a network line of the form rfc2217://HOST:PORT or "
                            "socket://HOST:PORT");
    }
    frist_t frist = FRIST_AB(JETZT(), VERBINDEN_FRIST_MS);
    const struct addrinfo *adressen = NAMEN_AUFLOESEN(frist);
    for (;;) {
        int fehler = 0;
        int fd = VERBINDEN(adressen, frist, fehler);
        if (fd < 0) {
            if (server_text[0] != '\0') {
                break; // busy before, and still no line
            }
            char grund[128];
            if (fehler == ETIMEDOUT) {
                std::snprintf(grund, sizeof grund, "no connection within %u ms",
                              VERBINDEN_FRIST_MS);
            } else {
                std::snprintf(grund, sizeof grund, "%s", std::strerror(fehler));
            }
            NETZ_FEHLGESCHLAGEN(grund);
        }
        const int an = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &an, sizeof an);
        struct tcp_info info {};
        socklen_t laenge = sizeof info;
        netz_zusatz_ms = 1;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &laenge) == 0) {
            netz_zusatz_ms = (info.tcpi_rtt + 999) / 1000;
        }
        netz_fd = fd;
        ausstehend_anfang = ausstehend_ende = 0;
        server_text[0] = '\0';
        verbindung v = netz_rfc2217 ? RFC2217_AUSHANDELN(fd, frist) : ROH_ABWARTEN(fd);
        if (v == VERBUNDEN) {
            return fd;
        }
        AUFGEBEN(fd);
        netz_fd = -1;
        if (server_text[0] == '\0') {
            std::snprintf(server_text, sizeof server_text, "%s", "closed at once");
        }
        if (MS_BIS(frist) == 0) {
            break;
        }
        poll(nullptr, 0, MS_BIS(frist) < 20 ? MS_BIS(frist) : 20);
    }
    std::fprintf(ausgabe, "Die Schnittstelle \"%s\" ist belegt!\n", comport);
    char grund[128];
    std::snprintf(grund, sizeof grund, "the server refused the line for %u ms: %s",
                  VERBINDEN_FRIST_MS, server_text);
    LEITUNG_GRUND_MELDEN(grund);
    ENDE_FEHLER();
}

int NETZ_EINGANG_VERWERFEN() {
    ausstehend_anfang = ausstehend_ende = 0;
    for (;;) {
        long ergebnis = EINMAL_LESEN(netz_fd);
        if (ergebnis == NICHTS_DA || ergebnis == LESEN_ENDE) {
            // A closed connection shows in the send or the receive.
            ausstehend_anfang = ausstehend_ende = 0;
            return 0;
        }
        if (ergebnis == LESEN_FEHLER) {
            return errno;
        }
        ausstehend_anfang = ausstehend_ende = 0;
    }
}

int NETZ_SCHREIBEN(const unsigned char *daten, std::size_t len, frist_t frist) {
    unsigned char kodiert[2 * 64];
    if (len > 64) {
        return EMSGSIZE;
    }
    std::size_t n = netz_rfc2217 ? TELNET_VERSCHLUESSELN(daten, len, kodiert)
                                 : (std::memcpy(kodiert, daten, len), len);
    std::size_t gesendet = 0;
    while (gesendet < n) {
        ssize_t r = send(netz_fd, kodiert + gesendet, n - gesendet, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            gesendet += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) {
            return errno;
        }
        struct pollfd warten = {netz_fd, POLLOUT, 0};
        int bereit = poll(&warten, 1, MS_BIS(frist));
        if (bereit == 0) {
            return ETIMEDOUT;
        }
        if (bereit < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

long NETZ_LESEN(unsigned char *ziel, std::size_t max, frist_t frist) {
    for (;;) {
        if (ausstehend_anfang < ausstehend_ende) {
            std::size_t n = ausstehend_ende - ausstehend_anfang;
            n = n < max ? n : max;
            std::memcpy(ziel, ausstehend + ausstehend_anfang, n);
            ausstehend_anfang += n;
            return static_cast<long>(n);
        }
        long ergebnis = WARTEN_UND_LESEN(netz_fd, frist);
        if (ergebnis == ZEIT_UM) {
            return LESEN_FRIST_UM;
        }
        if (ergebnis < 0) {
            return ergebnis;
        }
    }
}

void NETZ_SCHLIESSEN() {
    if (netz_fd < 0) {
        return;
    }
    int fd = netz_fd;
    netz_fd = -1;
    if (close(fd) != 0) {
        LEITUNG_GRUND_MELDEN(std::strerror(errno));
    }
}
