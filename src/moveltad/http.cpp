/*
 * Serves the web page, the JSON interface, the metrics and the event stream through libmicrohttpd.
 * The server calls ANFRAGE several times per request: first to create its anfrage, then with
 * pieces of the body, then to have BEANTWORTEN answer. Reads are answered at once from a snapshot
 * of the line. Sets go through WARTEN, which suspends the connection until the line's callback has
 * stored a result; ANFRAGE is then called again and sends it. BEENDET frees the anfrage when the
 * request is over.
 */
#include "moveltad/http.h"

#include "moveltad/anfrage.h"
#include "moveltad/karte_json.h"
#include "seite.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr std::size_t KOERPER_MAX = 4096;

// One request: its body as it comes, and, for one that waits for the
// line, the answer the line's thread leaves.
struct anfrage {
    std::string koerper;
    bool zu_gross = false;
    std::mutex m;
    // Set and read only in the server's calls, so it needs no lock; the fields below it are shared
    // with the callback and guarded by m.
    bool wartet = false;
    bool fertig = false;
    unsigned status = 0;
    std::string text;
    std::string typ;
};

MHD_Result SENDEN(MHD_Connection *c, unsigned status, const std::string &text, const char *typ,
                  bool anmelden = false) {
    // The bytes are copied because callers pass temporaries, such as the result of dump().
    MHD_Response *r = MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, typ);
    if (anmelden) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"moveltad\", charset=\"UTF-8\"");
    }
    MHD_Result ergebnis = MHD_queue_response(c, status, r);
    // Gives up only this function's reference; a queued response is kept by the connection until
    // it is sent.
    MHD_destroy_response(r);
    return ergebnis;
}

MHD_Result JSON_SENDEN(MHD_Connection *c, unsigned status, const nlohmann::json &j) {
    return SENDEN(c, status, j.dump(), "application/json");
}

MHD_Result FEHLER_SENDEN(MHD_Connection *c, unsigned status, const std::string &grund) {
    return JSON_SENDEN(c, status, {{"error", grund}});
}

// Compares in time that does not depend on where the texts differ.
bool GLEICH(const std::string &a, const std::string &b) {
    // The length goes into the result because missing bytes count as 0 below: without it, a text
    // and the same text with a zero byte appended would be equal.
    unsigned char unterschied = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        unterschied |= static_cast<unsigned char>(x ^ y);
    }
    return unterschied == 0;
}

// An empty token lets every request in. Otherwise the token may come as a Bearer header or as the
// password of Basic authentication, where the user name is not compared.
bool ZUGELASSEN(MHD_Connection *c, const std::string &token) {
    if (token.empty()) {
        return true;
    }
    const char *kopf =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (kopf != nullptr && std::strncmp(kopf, "Bearer ", 7) == 0) {
        return GLEICH(kopf + 7, token);
    }
    char *passwort = nullptr;
    char *nutzer = MHD_basic_auth_get_username_password(c, &passwort);
    bool ok = passwort != nullptr && GLEICH(passwort, token);
    MHD_free(nutzer);
    MHD_free(passwort);
    return ok;
}

// Hands a set to the line and suspends the request until it is answered.
MHD_Result WARTEN(http_dienst &d, MHD_Connection *c, anfrage &a, int karte,
                  const std::string &muster, int relais, unsigned halten_ms = 0) {
    // The order matters: wartet tells the next ANFRAGE call to look for a result, and the
    // connection must be suspended before setzen(), whose callback may resume it from another
    // thread.
    a.wartet = true;
    MHD_suspend_connection(c);
    const einstellungen &e = d.e;
    d.linie.setzen(
        static_cast<unsigned char>(karte), muster,
        [c, &a, relais, &e](const setz_ergebnis &r) {
            {
                std::lock_guard<std::mutex> sperre(a.m);
                a.status = static_cast<unsigned>(r.status);
                if (r.status != 200) {
                    a.text = nlohmann::json{{"error", r.grund}}.dump();
                    a.typ = "application/json";
                } else if (relais > 0) {
                    a.text = (r.karte.relais >> (relais - 1)) & 1 ? "1" : "0";
                    a.typ = "text/plain";
                } else {
                    a.text = KARTE_JSON(r.karte, e).dump();
                    a.typ = "application/json";
                }
                a.fertig = true;
            }
            // Resumed once the result is complete and the lock released, as ANFRAGE takes the same
            // lock to read it.
            MHD_resume_connection(c);
        },
        halten_ms);
    return MHD_YES;
}

MHD_Result BEANTWORTEN(http_dienst &d, MHD_Connection *c, const std::string &url,
                       const std::string &methode, anfrage &a) {
    // Comes before the token check, so a health probe needs no token. The status follows the line:
    // 200 when online, else 503 with the reason.
    if (url == "/healthz") {
        if (methode != "GET") {
            return FEHLER_SENDEN(c, 405, "only GET here");
        }
        linien_stand s = d.linie.lesen();
        return s.online ? SENDEN(c, 200, "ok\n", "text/plain")
                        : SENDEN(c, 503, s.grund + "\n", "text/plain");
    }
    if (!ZUGELASSEN(c, d.e.token)) {
        // The browser asks for the token itself; the page stores nothing.
        return SENDEN(c, 401, nlohmann::json{{"error", "a token is needed"}}.dump(),
                      "application/json", true);
    }
    if (url == "/" || url == "/index.html") {
        if (methode != "GET") {
            return FEHLER_SENDEN(c, 405, "only GET here");
        }
        // SEITE is a constant array that outlives every response, so it is sent without a copy.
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
    if (url == "/api/events") {
        if (methode != "GET") {
            return FEHLER_SENDEN(c, 405, "only GET here");
        }
        MHD_Response *r = d.bus.oeffnen(c, d.linie.anfangs_ereignisse());
        if (r == nullptr) {
            return MHD_NO;
        }
        // The stream runs on after this function returns; its bus entry goes through FREI once the
        // last reference to the response is dropped.
        MHD_Result ergebnis = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return ergebnis;
    }
    if (url == "/metrics") {
        return methode == "GET" ? SENDEN(c, 200, d.linie.metriken(), "text/plain; version=0.0.4")
                                : FEHLER_SENDEN(c, 405, "only GET here");
    }
    pfad p;
    if (!PFAD_LESEN(url, p)) {
        return FEHLER_SENDEN(c, 404, "no such path: " + url);
    }
    if (a.zu_gross) {
        return FEHLER_SENDEN(c, 413, "a body of more than 4096 bytes");
    }
    // A copy of the line's state for this one request; k below points into it and must not outlive
    // it.
    linien_stand s = d.linie.lesen();
    if (p.karten) {
        if (methode != "GET") {
            return FEHLER_SENDEN(c, 405, "only GET here");
        }
        return JSON_SENDEN(c, 200, LINIE_JSON(s, d.e));
    }
    const karten_stand *k = nullptr;
    for (const karten_stand &kandidat : s.karten) {
        if (kandidat.karte == p.karte) {
            k = &kandidat;
        }
    }
    // Three kinds of path remain: a relay's value (GET, PUT), a relay's command (POST only) and a
    // whole card (GET, POST).
    const bool wert = p.wert;
    const bool befehl = p.relais > 0 && !p.wert;
    const char *erlaubt = wert ? "PUT" : "POST";
    if ((befehl && methode != "POST") || (!befehl && methode != "GET" && methode != erlaubt)) {
        return FEHLER_SENDEN(c, 405,
                             befehl ? "only POST here"
                             : wert ? "only GET and PUT here"
                                    : "only GET and POST here");
    }
    // Tested before the card lookup, so an offline line gives 503 and not a 404 for the card.
    if (!s.online) {
        return FEHLER_SENDEN(c, 503, s.grund);
    }
    if (k == nullptr) {
        return FEHLER_SENDEN(c, 404, "card " + std::to_string(p.karte) + " is not on the line");
    }
    if (methode == "GET") {
        if (wert) {
            return SENDEN(c, 200, (k->relais >> (p.relais - 1)) & 1 ? "1" : "0", "text/plain");
        }
        return JSON_SENDEN(c, 200, KARTE_JSON(*k, d.e));
    }
    std::string muster = "xxxxxxxx";
    // The pattern has relay 8 first, so relay 8 is index 0, relay 1 is index 7, and relay 3 gives
    // 5. The other places stay x. Only the value and command branches use this reference.
    char &zeichen = muster[static_cast<std::size_t>(8 - p.relais)];
    if (wert) {
        if (!WERT_KOERPER_LESEN(a.koerper, zeichen)) {
            return FEHLER_SENDEN(c, 400, "the body must be 0 or 1");
        }
        return WARTEN(d, c, a, p.karte, muster, p.relais);
    }
    if (befehl) {
        unsigned halten_ms = 0;
        if (!BEFEHL_KOERPER_LESEN(a.koerper, zeichen, halten_ms)) {
            return FEHLER_SENDEN(c, 400,
                                 "the body must be {\"state\":\"on\"|\"off\"|\"toggle\"}, with "
                                 "\"for\":\"500ms\" for a pulse");
        }
        // The -1 asks for the whole card as the answer, where the value path above returns just
        // the digit.
        return WARTEN(d, c, a, p.karte, muster, -1, halten_ms);
    }
    if (!MUSTER_KOERPER_LESEN(a.koerper, muster)) {
        return FEHLER_SENDEN(
            c, 400, "the body must be {\"pattern\":\"...\"}: 8 of 0, 1, x, t, r, relay 8 first");
    }
    return WARTEN(d, c, a, p.karte, muster, -1);
}

MHD_Result ANFRAGE(void *cls, MHD_Connection *c, const char *url, const char *methode,
                   const char * /*version*/, const char *daten, std::size_t *groesse,
                   void **kontext) {
    http_dienst &d = *static_cast<http_dienst *>(cls);
    auto *a = static_cast<anfrage *>(*kontext);
    // The first call brings no body; returning MHD_YES without a response lets the server go on
    // reading.
    if (a == nullptr) {
        *kontext = a = new anfrage;
        return MHD_YES;
    }
    if (*groesse > 0) {
        // With 4000 bytes stored, 96 more still fit and 97 do not. A piece too large is dropped
        // and zu_gross stays set, so BEANTWORTEN can refuse the body once it has been read to the
        // end.
        if (a->koerper.size() + *groesse > KOERPER_MAX) {
            a->zu_gross = true;
        } else {
            a->koerper.append(daten, *groesse);
        }
        *groesse = 0;
        return MHD_YES;
    }
    // Reached after WARTEN has handed the set over: it must not run BEANTWORTEN again, which would
    // set the relays twice.
    if (a->wartet) {
        std::lock_guard<std::mutex> sperre(a->m);
        if (!a->fertig) {
            return MHD_YES;
        }
        return SENDEN(c, a->status, a->text, a->typ.c_str());
    }
    MHD_Result r = BEANTWORTEN(d, c, url, methode, *a);
    return r;
}

void BEENDET(void * /*cls*/, MHD_Connection * /*c*/, void **kontext,
             MHD_RequestTerminationCode /*grund*/) {
    delete static_cast<anfrage *>(*kontext);
    *kontext = nullptr;
}

} // namespace

http_dienst::http_dienst(const einstellungen &einst, linien_dienst &l, ereignis_bus &b)
    : e(einst), linie(l), bus(b) {}

http_dienst::~http_dienst() {
    beenden();
}

bool http_dienst::starten(std::string &grund) {
    struct sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(static_cast<uint16_t>(e.port));
    inet_pton(AF_INET, e.adresse.c_str(), &adresse.sin_addr);
    // One internal thread serves all connections, so a handler that waited for the line would hold
    // up the rest. Suspending needs MHD_ALLOW_SUSPEND_RESUME, and the 10 s timeout does not run
    // while a connection is suspended.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, &ANFRAGE, this, MHD_OPTION_SOCK_ADDR, &adresse, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(1024), MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(10),
        MHD_OPTION_NOTIFY_COMPLETED, &BEENDET, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        grund = "cannot listen on " + e.adresse + ":" + std::to_string(e.port) + ": " +
                std::strerror(errno);
        return false;
    }
    return true;
}

// May be called again, as the destructor does: the null pointer marks a stopped server.
// libmicrohttpd wants suspended connections resumed before the stop, so the event bus must be
// ended and waiting sets answered first.
void http_dienst::beenden() {
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}
