/*
 * Decides what becomes of a request once its body is in. BEANTWORTEN puts it through the checks in
 * a fixed order, finds its row in ROUTEN and calls that row's function with an umfeld. The result
 * is an http_bescheid: either a finished answer, or an order (page, stream, relays, cover) that
 * AUSFUEHREN in http.cpp carries out. Functions here read state through the callbacks of
 * http_quelle and never switch anything themselves. When an order has been carried out,
 * SETZ_BESCHEID or ROLLO_BESCHEID turns its result into the answer.
 */
#include "moveltad/http/routen.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/http/herkunft.h"
#include "moveltad/line/karte_json.h"
#include "moveltad/rules/leser.h"
#include "moveltad/settings/zugang_lesen.h"

#include "openapi.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

http_bescheid TEXT(unsigned status, std::string text, const char *typ = "text/plain") {
    http_bescheid b;
    b.status = status;
    b.text = std::move(text);
    b.typ = typ;
    return b;
}

http_bescheid JSON(unsigned status, const json &j) {
    return TEXT(status, JSON_TEXT(j), "application/json");
}

// A byte that no client puts in a field value (tab aside) or a path: a
// control character or DEL. What a reader cut at a NUL would see is not
// what came.
bool STEUERZEICHEN(const std::string &text, bool tab) {
    for (const char z : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without this cast and
        // pass for a control character.
        const auto c = static_cast<unsigned char>(z);
        if ((c < 0x20 && !(tab && c == '\t')) || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A field name as HTTP writes it, one token: "Host :" is Host to one
// reader and no Host to another.
bool TOKEN(const std::string &name) {
    return !name.empty() &&
           name.find_first_not_of("!#$%&'*+-.^_`|~0123456789"
                                  "abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}

// The first field of that name; the rules below have refused a request
// that holds two where one is read.
const char *KOPF(const http_frage &f, const char *name) {
    // The name must be given in lower case, since KOPF_NEHMEN stores the names that way. The
    // pointer leads into f and is good only as long as f is.
    auto it = f.kopf.lower_bound(name);
    return it != f.kopf.end() && it->first == name ? it->second.c_str() : nullptr;
}

// Why the request's framing or its target is not one HTTP/1.1 allows:
// two readers (a proxy and this server) could take it for different
// requests. "" when it is sound.
std::string UNKLAR(const http_frage &f) {
    for (const char *name : {"content-length", "host", "authorization"}) {
        if (f.kopf.count(name) > 1) {
            return std::string("more than one ") + name + " header";
        }
    }
    // The digits at the start must be the whole value: "12a" has 2 of them but is 3 long, so it is
    // refused, as are "+5" and "5, 5". An empty value needs its own test, because there both
    // lengths are 0.
    const char *laenge = KOPF(f, "content-length");
    if (laenge != nullptr &&
        (*laenge == '\0' || std::strspn(laenge, "0123456789") != std::strlen(laenge))) {
        return "a content-length that is not a number";
    }
    if (laenge != nullptr && f.kopf.count("transfer-encoding") > 0) {
        return "both content-length and transfer-encoding";
    }
    // HTTP/1.0 may leave it out; 1.1 and what claims to be above may not.
    if (f.kopf.count("host") == 0 && f.version.compare(0, 7, "HTTP/1.") == 0 &&
        f.version != "HTTP/1.0") {
        return f.version + " without a host header";
    }
    return "";
}

// The token the request brings, among those given (null for none that
// matches); every one is compared, in constant time.
const token_eintrag *TOKEN_DER_FRAGE(const http_frage &f,
                                     const std::vector<token_eintrag> &tokens) {
    // A Bearer header is decided by its own token and never falls through to Basic. For Basic only
    // the password counts; the user name was dropped when the header was read.
    const char *kopf = KOPF(f, "authorization");
    if (kopf != nullptr && std::strncmp(kopf, "Bearer ", 7) == 0) {
        return TOKEN_FINDEN(tokens, kopf + 7);
    }
    return f.basic ? TOKEN_FINDEN(tokens, f.basic_passwort) : nullptr;
}

// What a route's function gets to work with. It holds references and pointers into BEANTWORTEN's
// arguments and locals, so nothing may keep it past the call; what an order needs later is copied
// into the http_bescheid.
struct umfeld {
    const http_frage &f;
    const einstellungen &e;
    const http_quelle &q;
    const pfad &p;
    const token_eintrag *token; // the request's, null without tokens
};

// A card's routes: the line must be up and the card on it.
template <http_bescheid (*F)(const umfeld &, const karten_stand &)>
http_bescheid MIT_KARTE(const umfeld &u) {
    // One snapshot serves the whole request, and k comes from it, so s has to live until F has
    // returned. The line is asked about first: while it is down, the answer is 503 with its
    // reason, not a 404 for the card.
    const linien_stand s = u.q.stand();
    if (!s.online) {
        return FEHLER(503, s.grund);
    }
    const karten_stand *k = s.karte_finden(u.p.karte);
    if (k == nullptr) {
        return FEHLER(404, "card " + std::to_string(u.p.karte) + " is not on the line");
    }
    return F(u, *k);
}

// Only writes the order; AUFSCHIEBEN hands it to the line and adds the client's address to wer. A
// relais above 0 asks for that relay's bare value as the answer, -1 for the card's JSON. A
// halten_ms of 0 means no pulse.
http_bescheid SETZEN(const umfeld &u, const std::string &muster, int relais, unsigned halten_ms) {
    http_bescheid b;
    b.was = ziel::setzen;
    b.wer.art = ausloeser_art::http;
    b.wer.token = u.token != nullptr ? u.token->name : "";
    const char *seite = KOPF(u.f, "sec-fetch-site");
    b.wer.seite = seite != nullptr && std::string(seite) == "same-origin";
    b.karte = static_cast<unsigned char>(u.p.karte);
    b.muster = muster;
    b.relais = relais;
    b.halten_ms = halten_ms;
    return b;
}

http_bescheid GESUNDHEIT(const umfeld &u) {
    linien_stand s = u.q.stand();
    return s.online ? TEXT(200, "ok\n") : TEXT(503, s.grund + "\n");
}

http_bescheid SEITE(const umfeld &) {
    http_bescheid b;
    b.was = ziel::seite;
    return b;
}

http_bescheid STROM(const umfeld &u) {
    http_bescheid b;
    // HEAD wants headers alone, so it gets a plain empty answer with the stream's type; opening a
    // stream for it would take up one of the limited places.
    b.was = u.f.methode == "HEAD" ? ziel::antwort : ziel::strom;
    b.typ = "text/event-stream";
    return b;
}

http_bescheid BESCHREIBUNG(const umfeld &) {
    return TEXT(200, std::string(reinterpret_cast<const char *>(OPENAPI), sizeof OPENAPI),
                "application/json");
}

http_bescheid METRIKEN(const umfeld &u) {
    return TEXT(200, u.q.metriken(), "text/plain; version=0.0.4");
}

http_bescheid KARTEN(const umfeld &u) {
    return JSON(200, LINIE_JSON(u.q.stand(), u.e));
}

http_bescheid KARTE(const umfeld &u, const karten_stand &k) {
    // HEAD goes the way of GET here. BEANTWORTEN has already answered OPTIONS and refused the
    // methods the row does not list, so POST is the only other one that arrives.
    if (u.f.methode != "POST") {
        return JSON(200, KARTE_JSON(k, u.e));
    }
    std::string muster;
    if (!MUSTER_KOERPER_LESEN(u.f.koerper, muster)) {
        return FEHLER(400,
                      "the body must be {\"pattern\":\"...\"}: 8 of 0, 1, x, t, r, relay 8 first");
    }
    return SETZEN(u, muster, -1, 0);
}

http_bescheid RELAIS(const umfeld &u, const karten_stand &) {
    std::string muster = MUSTER_LASSEN;
    // A reference into muster: the body's reader writes its command straight into this relay's
    // place, and the other places stay as MUSTER_LASSEN has them.
    char &zeichen = muster[MUSTER_STELLE(u.p.relais)];
    unsigned halten_ms = 0;
    if (!BEFEHL_KOERPER_LESEN(u.f.koerper, zeichen, halten_ms)) {
        return FEHLER(400, "the body must be {\"state\":\"on\"|\"off\"|\"toggle\"}, with "
                           "\"for\":\"500ms\" for a pulse");
    }
    // With -1 the client gets the card's JSON after the switch, although it named a single relay;
    // WERT passes the relay and so gets "0" or "1".
    return SETZEN(u, muster, -1, halten_ms);
}

http_bescheid WERT(const umfeld &u, const karten_stand &k) {
    if (u.f.methode != "PUT") {
        // An unknown state is no 0: the reader gets the reason instead.
        if (!k.bekannt) {
            return FEHLER(504, k.grund);
        }
        return TEXT(200, RELAIS_AN(k.relais, u.p.relais) ? "1" : "0");
    }
    std::string muster = MUSTER_LASSEN;
    if (!WERT_KOERPER_LESEN(u.f.koerper, muster[MUSTER_STELLE(u.p.relais)])) {
        return FEHLER(400, "the body must be 0 or 1");
    }
    return SETZEN(u, muster, u.p.relais, 0);
}

http_bescheid VERLAUF(const umfeld &u) {
    verlauf_filter f;
    std::string grund;
    // The query is judged before the history is looked for, so a bad filter is a 400 even where no
    // history is kept.
    if (!VERLAUF_FILTER_LESEN(u.f.abfrage, f, grund)) {
        return FEHLER(400, grund);
    }
    if (!u.q.verlauf) {
        return FEHLER(503, "no history is kept here");
    }
    return JSON(200, u.q.verlauf(f));
}

http_bescheid ROLLOS(const umfeld &u) {
    return JSON(200, u.q.rollos());
}

http_bescheid ROLLO(const umfeld &u) {
    // The cover is looked up for a command too, so an unknown id is a 404 before its body is read.
    const nlohmann::json j = u.q.rollo(u.p.rollo);
    if (j.is_null()) {
        return FEHLER(404, "no such cover: " + u.p.rollo);
    }
    if (u.f.methode != "POST") {
        return JSON(200, j);
    }
    http_bescheid b;
    if (!ROLLO_KOERPER_LESEN(u.f.koerper, b.aktion, b.position)) {
        return FEHLER(400, "the body must be {\"action\":\"open\"|\"close\"|\"stop\"}, "
                           "{\"position\":0 to 100} or {\"tilt\":0 to 100}");
    }
    b.was = ziel::rollo;
    b.rollo = u.p.rollo;
    b.wer.art = ausloeser_art::http;
    b.wer.token = u.token != nullptr ? u.token->name : "";
    return b;
}

// Links a path's reader in ROUTE_FINDEN to a row of ROUTEN. Two rows may share a value if both
// paths are fixed, as "/" and "/index.html" do.
enum class art {
    gesundheit,
    seite,
    strom,
    metriken,
    beschreibung,
    karten,
    karte,
    relais,
    wert,
    rollos,
    rollo,
    verlauf
};

struct route {
    art was;
    const char *pfad;    // as the API's description writes it
    const char *erlaubt; // the methods, as the Allow header lists them
    bool offen;          // served without the token
    http_bescheid (*beantworten)(const umfeld &);
};

// Lookup, the Allow header and ROUTEN_LISTE draw on this one table. A new fixed path needs only a
// row, but a path with a {part} is never matched by its text: it also needs a reader and a branch
// in ROUTE_FINDEN.
const route ROUTEN[] = {
    {art::gesundheit, "/healthz", "GET, HEAD, OPTIONS", true, GESUNDHEIT},
    {art::seite, "/", "GET, HEAD, OPTIONS", false, SEITE},
    {art::seite, "/index.html", "GET, HEAD, OPTIONS", false, SEITE},
    {art::strom, "/api/events", "GET, HEAD, OPTIONS", false, STROM},
    {art::metriken, "/metrics", "GET, HEAD, OPTIONS", false, METRIKEN},
    {art::beschreibung, "/api/openapi.json", "GET, HEAD, OPTIONS", false, BESCHREIBUNG},
    {art::karten, "/api/cards", "GET, HEAD, OPTIONS", false, KARTEN},
    {art::karte, "/api/cards/{card}", "GET, HEAD, POST, OPTIONS", false, MIT_KARTE<KARTE>},
    {art::relais, "/api/cards/{card}/relays/{relay}", "POST, OPTIONS", false, MIT_KARTE<RELAIS>},
    {art::wert, "/api/cards/{card}/relays/{relay}/value", "GET, HEAD, PUT, OPTIONS", false,
     MIT_KARTE<WERT>},
    {art::rollos, "/api/covers", "GET, HEAD, OPTIONS", false, ROLLOS},
    {art::rollo, "/api/covers/{id}", "GET, HEAD, POST, OPTIONS", false, ROLLO},
    {art::verlauf, "/api/history", "GET, HEAD, OPTIONS", false, VERLAUF},
};

// Which route a path is, with its card and relay: a fixed path as it is
// written, the cards' paths by their reader.
bool ROUTE_FINDEN(const std::string &url, const route *&r, pfad &p) {
    p = pfad{};
    for (const route &kandidat : ROUTEN) {
        // The list of cards is left to PFAD_LESEN below, together with the other card paths.
        if (std::strchr(kandidat.pfad, '{') == nullptr && url == kandidat.pfad &&
            kandidat.was != art::karten) {
            r = &kandidat;
            return true;
        }
    }
    if (ROLLO_PFAD_LESEN(url, p.rollo)) {
        for (const route &kandidat : ROUTEN) {
            if (kandidat.was == art::rollo) {
                r = &kandidat;
            }
        }
        return true;
    }
    if (!PFAD_LESEN(url, p)) {
        return false;
    }
    // The order matters: a value path such as /api/cards/3/relays/5/value names a relay as well,
    // so testing p.relais first would take it for the relay's own route.
    const art was = p.karten       ? art::karten
                    : p.wert       ? art::wert
                    : p.relais > 0 ? art::relais
                                   : art::karte;
    for (const route &kandidat : ROUTEN) {
        if (kandidat.was == was) {
            r = &kandidat;
        }
    }
    return true;
}

bool METHODE_ERLAUBT(const route &r, const std::string &methode) {
    // With separators on both sides only whole methods match: "GET, HEAD, OPTIONS" becomes ", GET,
    // HEAD, OPTIONS,", where ", GET," is found and ", GE," is not. The table must therefore keep
    // to a comma and one space.
    const std::string liste = std::string(", ") + r.erlaubt + ",";
    return liste.find(", " + methode + ",") != std::string::npos;
}

} // namespace

std::vector<std::pair<std::string, std::string>> ROUTEN_LISTE() {
    std::vector<std::pair<std::string, std::string>> liste;
    for (const route &r : ROUTEN) {
        liste.emplace_back(r.pfad, r.erlaubt);
    }
    return liste;
}

http_bescheid FEHLER(unsigned status, const std::string &grund) {
    return JSON(status, {{"error", grund}});
}

http_bescheid SETZ_BESCHEID(const setz_ergebnis &r, int relais) {
    if (r.status != 200) {
        return FEHLER(static_cast<unsigned>(r.status), r.grund);
    }
    // The relay comes first because AUFSCHIEBEN asks the line for the card's JSON only when relais
    // is 0 or less; with a relay, r.json is not to be counted on.
    if (relais > 0) {
        return TEXT(200, RELAIS_AN(r.karte.relais, relais) ? "1" : "0");
    }
    return TEXT(200, r.json, "application/json");
}

http_bescheid ROLLO_BESCHEID(const rollo_ergebnis &r) {
    if (r.status != 200) {
        return FEHLER(static_cast<unsigned>(r.status), r.grund);
    }
    return JSON(200, r.rollo);
}

// The order of the checks is part of the behaviour. Form and framing come first, since the later
// rules trust the headers they read, and a 400 also makes ANTWORT_SENDEN close the connection.
// Then come host, path, method, origin, token and right, and the body last, so a client that may
// not switch learns nothing about its body.
http_bescheid BEANTWORTEN(const http_frage &f, const einstellungen &e, const http_quelle &q) {
    bool steuer = STEUERZEICHEN(f.pfad, false);
    bool namen = true;
    for (const auto &[name, wert] : f.kopf) {
        steuer = steuer || STEUERZEICHEN(wert, true);
        namen = namen && TOKEN(name);
    }
    if (steuer) {
        return FEHLER(400, "the path or a header holds a control character");
    }
    if (!namen) {
        return FEHLER(400, "a header's name is not a token (a space before its colon?)");
    }
    const std::string unklar = UNKLAR(f);
    if (!unklar.empty()) {
        return FEHLER(400, unklar);
    }
    bool lesbar = UTF8_GUELTIG(f.pfad);
    for (const std::string &teil : f.abfrage) {
        lesbar = lesbar && UTF8_GUELTIG(teil);
    }
    if (!lesbar) {
        return FEHLER(400, "the path or the query is not UTF-8");
    }
    // Without a token, a page on a name that resolves here would be served
    // as if it were ours.
    const char *host = KOPF(f, "host");
    // The token found below points into this vector, so it must stay in scope until the route's
    // function has returned. SETZEN and ROLLO copy the name out of it.
    const std::vector<token_eintrag> tokens = ALLE_TOKENS(e.tokens, e.token);
    if (tokens.empty() && host != nullptr && !HOST_LOKAL(host)) {
        return FEHLER(421, "without a token only localhost and loopback addresses are served, "
                           "not the host '" +
                               std::string(host) + "'");
    }
    const route *r = nullptr;
    pfad p;
    if (!ROUTE_FINDEN(f.pfad, r, p)) {
        return FEHLER(404, "no such path: " + f.pfad);
    }
    // Answered before the origin and token checks: it tells the methods and nothing else, and a
    // browser's preflight carries no token.
    if (f.methode == "OPTIONS") {
        http_bescheid b = TEXT(204, "");
        b.erlaubt = r->erlaubt;
        return b;
    }
    if (!METHODE_ERLAUBT(*r, f.methode)) {
        http_bescheid b = FEHLER(405, "only " + std::string(r->erlaubt) + " here");
        b.erlaubt = r->erlaubt;
        return b;
    }
    const bool sicher = f.methode == "GET" || f.methode == "HEAD";
    if (!sicher) {
        // A browser sends each once; two that may differ say nothing sure.
        if (f.kopf.count("sec-fetch-site") > 1 || f.kopf.count("origin") > 1) {
            return FEHLER(403, "a request that names its origin more than once is refused");
        }
        const std::string fremd = FREMDE_SEITE(KOPF(f, "sec-fetch-site"), KOPF(f, "origin"), host);
        if (!fremd.empty()) {
            return FEHLER(403, fremd);
        }
    }
    const token_eintrag *token = tokens.empty() ? nullptr : TOKEN_DER_FRAGE(f, tokens);
    if (!r->offen && !tokens.empty() && token == nullptr) {
        // The browser asks for the token itself; the page stores nothing.
        http_bescheid b = FEHLER(401, "a token is needed");
        b.anmelden = true;
        return b;
    }
    // With no tokens configured, token is null and no right is asked for; the host rule above
    // applies then instead.
    if (!sicher && token != nullptr && token->r != recht::schalten) {
        return FEHLER(403, "the token '" + token->name +
                               "' may only read: switching needs a token with right = \"switch\"");
    }
    // ANFRAGE drops a piece that would go over the limit: after 4000 bytes, a further 200 would
    // make 4200, so they are not kept. The body held is then incomplete and must not reach a
    // route's function.
    if (f.zu_gross) {
        return FEHLER(413, "a body of more than 4096 bytes");
    }
    if (!UTF8_GUELTIG(f.koerper)) {
        return FEHLER(400, "the body is not UTF-8");
    }
    return r->beantworten({f, e, q, p, token});
}
