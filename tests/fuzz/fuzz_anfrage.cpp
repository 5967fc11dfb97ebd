// Whatever a client sends: the readers keep their bounds and accept only
// what the API allows, and a whole request, taken through the routes to
// its answer, ends in an answer that is well formed, never in a throw.
#include "moveltad/common/text.h"
#include "moveltad/http/routen.h"
#include "moveltad/line/karte_json.h"
#include "moveltad/rules/leser.h"
#include "moveltad/rules/rollo.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

static void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

static void READER(const std::string &url, const std::string &koerper) {
    pfad p;
    if (PFAD_LESEN(url, p)) {
        require(p.karten || (p.karte >= 0 && p.karte <= 255));
        require(p.relais == -1 || (p.relais >= 1 && p.relais <= 8));
        require(!p.wert || p.relais >= 1);
        require(url.rfind("/api/cards", 0) == 0);
    }
    std::string muster;
    if (MUSTER_KOERPER_LESEN(koerper, muster)) {
        require(muster.size() == 8);
        require(muster.find_first_not_of("01xtr") == std::string::npos);
    }
    char zeichen = 0;
    unsigned halten_ms = 12345;
    if (BEFEHL_KOERPER_LESEN(koerper, zeichen, halten_ms)) {
        require(zeichen == '0' || zeichen == '1' || zeichen == 't');
        require(halten_ms <= 24u * 60 * 60 * 1000);
    }
    if (WERT_KOERPER_LESEN(koerper, zeichen)) {
        require(koerper == "0" || koerper == "1");
    }
    std::string name;
    if (ROLLO_PFAD_LESEN(url, name)) {
        require(ROLLO_NAME_GUELTIG(name) && url == "/api/covers/" + name);
    }
    std::string aktion;
    int position = -1;
    if (ROLLO_KOERPER_LESEN(koerper, aktion, position)) {
        require(aktion == "open" || aktion == "close" || aktion == "stop" ||
                (aktion == "position" && position >= 0 && position <= 100));
    }
    if (ROLLO_BEFEHL_LESEN(koerper, aktion)) {
        require(aktion == "open" || aktion == "close" || aktion == "stop");
    }
}

static std::string KLEIN(std::string text) {
    for (char &z : text) {
        z = static_cast<char>(z >= 'A' && z <= 'Z' ? z - 'A' + 'a' : z);
    }
    return text;
}

// The one field of that name, "" for none.
static std::string FELD(const http_frage &f, const char *name) {
    auto it = f.kopf.find(name);
    return it == f.kopf.end() ? "" : it->second;
}

// At most one Sec-Fetch-Site and one Origin; the Sec-Fetch-Site (in any
// case) says the page is our own or none, or, without one, the Origin is
// http:// and the Host, exactly, or there is none.
static bool VON_HIER(const http_frage &f) {
    if (f.kopf.count("sec-fetch-site") > 1 || f.kopf.count("origin") > 1) {
        return false;
    }
    if (f.kopf.count("sec-fetch-site") == 1) {
        const std::string seite = KLEIN(FELD(f, "sec-fetch-site"));
        return seite == "same-origin" || seite == "none";
    }
    return f.kopf.count("origin") == 0 ||
           (f.kopf.count("host") == 1 &&
            KLEIN(FELD(f, "origin")) == "http://" + KLEIN(FELD(f, "host")));
}

static bool STEUER(const std::string &text, bool tab) {
    for (const char z : text) {
        const auto c = static_cast<unsigned char>(z);
        if (c == 0x7f || (c < 0x20 && !(tab && c == 0x09))) {
            return true;
        }
    }
    return false;
}

// A field name of letters, digits and the token's marks alone.
static bool NAME(const std::string &name) {
    for (const char z : name) {
        const bool buchstabe =
            (z >= 'a' && z <= 'z') || (z >= 'A' && z <= 'Z') || (z >= '0' && z <= '9');
        if (!buchstabe && std::string("!#$%&'*+-.^_`|~").find(z) == std::string::npos) {
            return false;
        }
    }
    return !name.empty();
}

// What HTTP/1.1 lets through: no control character in the path or a
// field, names that are tokens, at most one Host, Content-Length and Authorization, a length of
// digits and not beside Transfer-Encoding, and a Host on HTTP/1.1.
static bool SAUBER(const http_frage &f) {
    if (STEUER(f.pfad, false)) {
        return false;
    }
    for (const auto &[name, wert] : f.kopf) {
        if (!NAME(name) || STEUER(wert, true)) {
            return false;
        }
    }
    if (f.kopf.count("host") > 1 || f.kopf.count("content-length") > 1 ||
        f.kopf.count("authorization") > 1) {
        return false;
    }
    if (f.kopf.count("content-length") == 1) {
        const std::string laenge = FELD(f, "content-length");
        if (laenge.empty() || laenge.find_first_not_of("0123456789") != std::string::npos ||
            f.kopf.count("transfer-encoding") > 0) {
            return false;
        }
    }
    const bool http11 = f.version.rfind("HTTP/1.", 0) == 0 && f.version != "HTTP/1.0";
    return f.kopf.count("host") == 1 || !http11;
}

// "METHOD PATH[?QUERY][ HTTP/x.y]\n", header lines "name: value\n" (each
// kept, repeated ones too), an empty line, the body: the shape in which
// the server hands a request over.
static void WHOLE(const std::string &in, bool token) {
    http_frage f;
    std::size_t zeile = in.find('\n');
    const std::string erste = in.substr(0, zeile);
    const std::size_t leer = erste.find(' ');
    f.methode = erste.substr(0, leer);
    std::string ziel = leer == std::string::npos ? "" : erste.substr(leer + 1);
    const std::size_t version = ziel.rfind(" HTTP/");
    if (version != std::string::npos) {
        f.version = ziel.substr(version + 1);
        ziel.resize(version);
    }
    const std::size_t frage = ziel.find('?');
    f.pfad = ziel.substr(0, frage);
    if (frage != std::string::npos) {
        f.abfrage = {ziel.substr(frage + 1), ""};
    }
    while (zeile != std::string::npos) {
        const std::size_t anfang = zeile + 1;
        zeile = in.find('\n', anfang);
        const std::string kopf = in.substr(anfang, zeile - anfang);
        if (kopf.empty()) {
            f.koerper = zeile == std::string::npos ? "" : in.substr(zeile + 1);
            break;
        }
        const std::size_t doppelpunkt = kopf.find(": ");
        f.kopf.emplace(kopf.substr(0, doppelpunkt),
                       doppelpunkt == std::string::npos ? "" : kopf.substr(doppelpunkt + 2));
    }
    f.basic = f.kopf.count("x-basic") > 0;
    f.basic_passwort = FELD(f, "x-basic");
    f.zu_gross = f.koerper.size() > 4096;

    einstellungen e;
    e.token = token ? "s3cret" : "";
    e.namen[{1, 3}] = "pump";
    linien_stand s;
    s.online = in.size() % 3 != 0;
    s.grund = s.online ? "" : "cannot open /dev/ttyUSB0: No such file or directory";
    s.karten.resize(2);
    s.karten[0].karte = 1;
    s.karten[0].info = 0x10;
    s.karten[0].relais = 0x05;
    s.karten[1].karte = 7;
    s.karten[1].relais = 0xff;
    // A card whose state is unknown, in every other input.
    s.karten[1].bekannt = in.size() % 2 == 0;
    s.karten[1].grund = "card 7: no answer within 20 ms";
    const nlohmann::json blind = {{"name", "Blind"}, {"state", "stopped"}};
    const http_quelle q{
        [&s] { return s; },
        [] { return std::string("m 1\n"); },
        [&blind] { return nlohmann::json::array({blind}); },
        [&blind](const std::string &name) { return name == "Blind" ? blind : nlohmann::json(); },
        {}};

    const http_bescheid b = BEANTWORTEN(f, e, q);
    require(b.status >= 200 && b.status <= 599);
    // Whatever HTTP/1.1 refuses is refused before anything else is read.
    if (!SAUBER(f)) {
        require(b.status == 400 && b.was == ziel::antwort);
    }
    if (b.was == ziel::setzen) {
        // Only a line that is up, a card on it and a checked pattern.
        require(s.online && (b.karte == 1 || b.karte == 7));
        require(b.muster.size() == 8 && b.muster.find_first_not_of("01xtr") == std::string::npos);
        require(f.methode == "POST" || f.methode == "PUT");
        require(!token || FELD(f, "authorization") == "Bearer s3cret" ||
                (f.basic && f.basic_passwort == "s3cret"));
        // A browser that says it comes from elsewhere never switches.
        require(VON_HIER(f));
    }
    if (b.was == ziel::rollo) {
        // Only a cover there is, a checked action, and the same guards.
        require(b.rollo == "Blind" && f.methode == "POST");
        require(b.aktion == "open" || b.aktion == "close" || b.aktion == "stop" ||
                (b.aktion == "position" && b.position >= 0 && b.position <= 100));
        require(!token || FELD(f, "authorization") == "Bearer s3cret" ||
                (f.basic && f.basic_passwort == "s3cret"));
        require(VON_HIER(f));
    }
    if (b.status == 405 || b.status == 204) {
        require(!b.erlaubt.empty());
    }
    if (b.was == ziel::antwort && b.typ == "application/json") {
        require(!nlohmann::json::parse(b.text, nullptr, false).is_discarded());
    }
    // The answer of a set, whatever the line's reason holds.
    setz_ergebnis r{b.status == 200 ? 200 : 504, f.koerper, s.karten[0]};
    if (r.status == 200) {
        // As the line's thread makes it.
        r.json = JSON_TEXT(KARTE_JSON(r.karte, e));
    }
    const http_bescheid antwort = SETZ_BESCHEID(r, b.relais);
    require(antwort.typ != "application/json" ||
            !nlohmann::json::parse(antwort.text, nullptr, false).is_discarded());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    // The readers: the path up to the first newline, the body after it.
    const std::size_t nl = in.find('\n');
    READER(in.substr(0, nl), nl == std::string::npos ? "" : in.substr(nl + 1));
    WHOLE(in, false);
    WHOLE(in, true);
    return 0;
}
