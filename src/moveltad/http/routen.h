// The API as a table of routes: a request, read whole, comes to an answer
// or to a job for the line, with no I/O here. The server glue carries it
// out; the fuzz target drives it with raw bytes.
#pragma once

#include "moveltad/line/dienst.h"
#include "moveltad/line/rollos.h"
#include "moveltad/settings/einstellungen.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// Every header field as it came, repeated ones too; names in lower case.
using http_felder = std::multimap<std::string, std::string>;

struct http_frage {
    std::string methode;
    std::string version;              // "HTTP/1.1"; empty where nobody said
    std::string pfad;                 // decoded, NULs kept, without the query
    std::vector<std::string> abfrage; // the query's names and values, decoded
    http_felder kopf;
    std::string basic_passwort; // from Basic credentials
    bool basic = false;
    std::string koerper;
    bool zu_gross = false;
};

// What the answer is: a text, the page, an event stream, a set for the
// line whose result is answered with SETZ_BESCHEID, or a cover's command
// answered with ROLLO_BESCHEID.
enum class ziel { antwort, seite, strom, setzen, rollo };

struct http_bescheid {
    ziel was = ziel::antwort;
    unsigned status = 200;
    std::string typ = "application/json";
    std::string text;
    std::string erlaubt; // the Allow header, for 405 and OPTIONS
    bool anmelden = false;
    // For ziel::setzen: the card, the pattern, the relay whose value is the
    // answer (-1: the card object), the pulse.
    unsigned char karte = 0;
    std::string muster;
    int relais = -1;
    unsigned halten_ms = 0;
    ausloeser wer; // who asks, for the history (the server adds the peer)
    // For ziel::rollo: the cover, its action and the position for one.
    std::string rollo;
    std::string aktion;
    int position = -1;
};

// What the routes read from the running service.
struct http_quelle {
    std::function<linien_stand()> stand;
    std::function<std::string()> metriken;
    // Every cover's object; one cover's, null for none of that name.
    std::function<nlohmann::json()> rollos;
    std::function<nlohmann::json(const std::string &name)> rollo;
    // The history's changes that match.
    std::function<nlohmann::json(const verlauf_filter &f)> verlauf;
};

http_bescheid BEANTWORTEN(const http_frage &f, const einstellungen &e, const http_quelle &q);

// The answer to a set that the line has carried out (or not).
http_bescheid SETZ_BESCHEID(const setz_ergebnis &r, int relais);

// The answer to a cover's command.
http_bescheid ROLLO_BESCHEID(const rollo_ergebnis &r);

// Every route: its path as the API's description writes it, and its methods.
std::vector<std::pair<std::string, std::string>> ROUTEN_LISTE();

// {"error": grund} with the status.
http_bescheid FEHLER(unsigned status, const std::string &grund);
