#include "moveltad/http/http.h"

#include "moveltad/common/text.h"
#include "moveltad/http/adresse.h"
#include "moveltad/http/routen.h"
#include "seite.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t KOERPER_MAX = 4096;

// One request: what it says, and, for one that waits for the line, the
// answer the line's thread leaves. Shared with that thread's callback, so
// that the answer has a home whichever ends first.
struct anfrage {
    http_frage f;
    std::mutex m;
    bool wartet = false;
    bool fertig = false;
    http_bescheid antwort;
};

struct kontext {
    std::shared_ptr<anfrage> a = std::make_shared<anfrage>();
    // The request target as it came: the server's decoded path ends at a
    // decoded NUL, and the routes must see what follows it.
    std::string ziel;
    bool begonnen = false;
};

// Called once per request, before its header is read; what it returns is
// the request's context, freed when the request completes (BEENDET).
void *ZIEL_NEHMEN(void * /*cls*/, const char *uri, MHD_Connection * /*c*/) {
    try {
        auto *k = new kontext;
        k->ziel = uri != nullptr ? uri : "";
        return k;
    } catch (...) {
        // No context: the request is refused when it comes.
        return nullptr;
    }
}

// The path of a target, decoded as the server decodes it, with its length.
std::string PFAD_DEKODIERT(const std::string &ziel) {
    std::string pfad = ziel.substr(0, ziel.find('?'));
    pfad.resize(MHD_http_unescape(pfad.data()));
    return pfad;
}

MHD_Result ANTWORT_SENDEN(MHD_Connection *c, const http_bescheid &b) {
    MHD_Response *r = MHD_create_response_from_buffer(
        b.text.size(), const_cast<char *>(b.text.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) {
        return MHD_NO;
    }
    if (b.status != 204) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, b.typ.c_str());
    }
    if (b.typ == "application/json") {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    if (!b.erlaubt.empty()) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, b.erlaubt.c_str());
    }
    if (b.status == 400) {
        // What the request's framing meant is not sure: nothing more is
        // read from this connection.
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    if (b.anmelden) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"moveltad\", charset=\"UTF-8\"");
    }
    MHD_Result ergebnis = MHD_queue_response(c, b.status, r);
    MHD_destroy_response(r);
    return ergebnis;
}

MHD_Result SEITE_SENDEN(MHD_Connection *c) {
    MHD_Response *r = MHD_create_response_from_buffer(
        sizeof SEITE, const_cast<unsigned char *>(SEITE), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    // Nothing from another origin, whatever the page might be made to say.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    MHD_Result ergebnis = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ergebnis;
}

// Names and values with their lengths, so that a byte the routes refuse
// is not cut off before they see it.
std::string TEXT_N(const char *text, std::size_t laenge) {
    return text != nullptr ? std::string(text, laenge) : std::string();
}

MHD_Result KOPF_NEHMEN(void *cls, MHD_ValueKind /*art*/, const char *name, std::size_t name_n,
                       const char *wert, std::size_t wert_n) {
    auto &f = *static_cast<http_frage *>(cls);
    std::string klein = TEXT_N(name, name_n);
    std::transform(klein.begin(), klein.end(), klein.begin(),
                   [](unsigned char z) { return static_cast<char>(std::tolower(z)); });
    f.kopf.emplace(std::move(klein), TEXT_N(wert, wert_n));
    return MHD_YES;
}

MHD_Result ABFRAGE_NEHMEN(void *cls, MHD_ValueKind /*art*/, const char *name, std::size_t name_n,
                          const char *wert, std::size_t wert_n) {
    auto &f = *static_cast<http_frage *>(cls);
    f.abfrage.push_back(TEXT_N(name, name_n));
    f.abfrage.push_back(TEXT_N(wert, wert_n));
    return MHD_YES;
}

// The answer of a request that waited, made on the line's thread; the
// request resumed.
void ANTWORTEN(MHD_Connection *c, const std::shared_ptr<anfrage> &a,
               const std::function<http_bescheid()> &machen) {
    http_bescheid antwort;
    try {
        antwort = machen();
    } catch (const std::exception &x) {
        antwort = FEHLER(500, std::string("the answer could not be made: ") + x.what());
    }
    {
        std::lock_guard<std::mutex> wache(a->m);
        a->antwort = antwort;
        a->fertig = true;
    }
    MHD_resume_connection(c);
}

// A waiting request's source, its client's address, and whether its client
// has gone: a peer that hung up, or an error on its socket. The connection
// is suspended until answered, so its descriptor is the request's own.
auftrags_herkunft HERKUNFT(MHD_Connection *c) {
    auftrags_herkunft h;
    h.quelle = ADRESSE_TEXT(c);
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (fd == nullptr) {
        return h;
    }
    const int s = fd->connect_fd;
    h.weg = [s] {
        struct pollfd p = {s, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    return h;
}

// Hands a set or a cover's command to the line and suspends the request
// until it is answered. The callbacks own what they use: the request's
// state, by a shared pointer, and values. The connection stays while it is
// suspended, and the line answers every request it holds before it ends,
// so each is resumed before the server stops.
MHD_Result AUFSCHIEBEN(http_dienst &d, MHD_Connection *c, const std::shared_ptr<anfrage> &a,
                       const http_bescheid &b) {
    a->wartet = true;
    ++d.wartend;
    ausloeser wer = b.wer;
    wer.peer = ADRESSE_TEXT(c);
    MHD_suspend_connection(c);
    if (b.was == ziel::rollo) {
        d.rollos.befehlen(
            b.rollo, b.aktion, b.position,
            [c, a](const rollo_ergebnis &r) {
                ANTWORTEN(c, a, [&r] { return ROLLO_BESCHEID(r); });
            },
            wer);
        return MHD_YES;
    }
    const int relais = b.relais;
    auftrags_herkunft von = HERKUNFT(c);
    // A relay's own route answers with its value alone.
    von.karte_json = relais <= 0;
    d.linie.setzen(
        b.karte, b.muster,
        [c, a, relais](const setz_ergebnis &r) {
            ANTWORTEN(c, a, [&r, relais] { return SETZ_BESCHEID(r, relais); });
        },
        b.halten_ms, false, wer, std::move(von));
    return MHD_YES;
}

MHD_Result AUSFUEHREN(http_dienst &d, MHD_Connection *c, const std::shared_ptr<anfrage> &a,
                      const http_bescheid &b) {
    switch (b.was) {
    case ziel::seite:
        return SEITE_SENDEN(c);
    case ziel::strom: {
        std::string grund;
        MHD_Response *r = d.bus.strom_oeffnen(
            c, [&d] { return d.linie.anfangs_ereignisse() + d.rollos.anfangs_ereignisse(); },
            grund);
        if (r == nullptr) {
            return ANTWORT_SENDEN(c, FEHLER(503, grund));
        }
        MHD_Result ergebnis = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return ergebnis;
    }
    case ziel::setzen:
    case ziel::rollo:
        return AUFSCHIEBEN(d, c, a, b);
    case ziel::antwort:
        break;
    }
    return ANTWORT_SENDEN(c, b);
}

MHD_Result ANFRAGE(void *cls, MHD_Connection *c, const char * /*url*/, const char *methode,
                   const char *version, const char *daten, std::size_t *groesse, void **zeiger) {
    http_dienst &d = *static_cast<http_dienst *>(cls);
    // Nothing that reaches the server may end it: whatever throws is this
    // request's 500.
    try {
        auto *k = static_cast<kontext *>(*zeiger);
        if (k == nullptr) {
            return ANTWORT_SENDEN(c, FEHLER(500, "the request could not be taken"));
        }
        if (!k->begonnen) {
            k->begonnen = true;
            d.waechter.kopf_da(c);
            return MHD_YES;
        }
        const std::shared_ptr<anfrage> &a = k->a;
        if (*groesse > 0) {
            if (a->f.koerper.size() + *groesse > KOERPER_MAX) {
                a->f.zu_gross = true;
            } else {
                a->f.koerper.append(daten, *groesse);
            }
            *groesse = 0;
            return MHD_YES;
        }
        if (a->wartet) {
            std::lock_guard<std::mutex> wache(a->m);
            return a->fertig ? ANTWORT_SENDEN(c, a->antwort) : MHD_YES;
        }
        a->f.methode = methode;
        a->f.version = version != nullptr ? version : "";
        a->f.pfad = PFAD_DEKODIERT(k->ziel);
        MHD_get_connection_values_n(c, MHD_HEADER_KIND, &KOPF_NEHMEN, &a->f);
        MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &ABFRAGE_NEHMEN, &a->f);
        auto basic = a->f.kopf.find("authorization");
        if (basic != a->f.kopf.end() && basic->second.compare(0, 6, "Basic ") == 0) {
            char *passwort = nullptr;
            char *nutzer = MHD_basic_auth_get_username_password(c, &passwort);
            a->f.basic = passwort != nullptr;
            a->f.basic_passwort = passwort != nullptr ? passwort : "";
            MHD_free(nutzer);
            MHD_free(passwort);
        }
        const http_quelle q{
            [&d] { return d.linie.stand(); },
            [&d] { return d.linie.metriken() + d.bus.metriken(); },
            [&d] { return d.rollos.liste(); },
            [&d](const std::string &name) { return d.rollos.finden(name); },
            [&d](const verlauf_filter &f) { return d.linie.geschichte().abfragen_json(f); }};
        return AUSFUEHREN(d, c, a, BEANTWORTEN(a->f, d.e, q));
    } catch (const std::exception &x) {
        LOG(std::string("http: a request failed: ") + LOG_TEXT(x.what()));
        return ANTWORT_SENDEN(c, FEHLER(500, "the request could not be served"));
    } catch (...) {
        LOG("http: a request failed");
        return MHD_NO;
    }
}

void BEENDET(void *cls, MHD_Connection *c, void **zeiger, MHD_RequestTerminationCode /*grund*/) {
    auto &d = *static_cast<http_dienst *>(cls);
    auto *k = static_cast<kontext *>(*zeiger);
    if (k != nullptr && k->a->wartet) {
        --d.wartend;
    }
    delete k;
    *zeiger = nullptr;
    d.waechter.anfrage_fertig(c);
}

MHD_Result ANNEHMEN(void *cls, const struct sockaddr *a, socklen_t /*laenge*/) {
    return static_cast<http_dienst *>(cls)->waechter.annehmen(a) ? MHD_YES : MHD_NO;
}

void VERBINDUNG(void *cls, MHD_Connection *c, void ** /*zeiger*/,
                MHD_ConnectionNotificationCode code) {
    verbindungs_waechter &w = static_cast<http_dienst *>(cls)->waechter;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        w.begonnen(c);
    } else {
        w.geschlossen(c);
    }
}

// As many connections as the descriptors allow, less some for the line,
// MQTT and the logs.
unsigned VERBINDUNGEN_HOECHSTENS() {
    struct rlimit grenze {};
    if (getrlimit(RLIMIT_NOFILE, &grenze) != 0 || grenze.rlim_cur == RLIM_INFINITY) {
        return 4096;
    }
    const rlim_t frei = grenze.rlim_cur > 128 ? grenze.rlim_cur - 64 : grenze.rlim_cur / 2;
    return static_cast<unsigned>(frei < 4096 ? frei : 4096);
}

} // namespace

http_dienst::http_dienst(const einstellungen &einst, linien_dienst &l, ereignis_bus &b,
                         rollo_dienst &r)
    : e(einst), linie(l), bus(b), rollos(r) {}

http_dienst::~http_dienst() {
    beenden();
}

bool http_dienst::binden(std::string &grund) {
    struct sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(static_cast<uint16_t>(e.port));
    if (inet_pton(AF_INET, e.adresse.c_str(), &adresse.sin_addr) != 1) {
        grund = "cannot listen on " + e.adresse + ": not an IPv4 address";
        return false;
    }
    const std::string wo = e.adresse + ":" + std::to_string(e.port);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        grund = "cannot listen on " + wo + ": " + std::strerror(errno);
        return false;
    }
    // A restart finds its port in TIME_WAIT from the last run's clients.
    const int ja = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja) != 0 ||
        bind(s, reinterpret_cast<const struct sockaddr *>(&adresse), sizeof adresse) != 0 ||
        listen(s, SOMAXCONN) != 0) {
        grund = "cannot listen on " + wo + ": " + std::strerror(errno);
        if (close(s) != 0) {
            // The bind's reason is the one worth telling.
        }
        return false;
    }
    lauscher_ = s;
    return true;
}

bool http_dienst::starten(std::string &grund) {
    // A pool of threads: a thousand event streams told of a switch on one
    // must not hold up the next request on another.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &ANNEHMEN,
        this, &ANFRAGE, this, MHD_OPTION_LISTEN_SOCKET, lauscher_, MHD_OPTION_CONNECTION_LIMIT,
        VERBINDUNGEN_HOECHSTENS(), MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(4),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(10), MHD_OPTION_URI_LOG_CALLBACK,
        &ZIEL_NEHMEN, this, MHD_OPTION_NOTIFY_COMPLETED, &BEENDET, this,
        MHD_OPTION_NOTIFY_CONNECTION, &VERBINDUNG, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        grund = "cannot serve on " + e.adresse + ":" + std::to_string(e.port) + ": " +
                std::strerror(errno);
        return false;
    }
    // The server closes it when it stops.
    lauscher_ = -1;
    return true;
}

void http_dienst::beenden() {
    if (daemon_ != nullptr) {
        // The line has answered every waiting request by now; the answers
        // still have to reach their clients.
        const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (wartend > 0 && std::chrono::steady_clock::now() < bis) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    if (lauscher_ >= 0) {
        // Bound but never served: nothing was said on it.
        if (close(lauscher_) != 0) {
            LOG(std::string("cannot close the listening socket: ") + std::strerror(errno));
        }
        lauscher_ = -1;
    }
    waechter.beenden();
}
