/*
 * Checks text from outside (URLs, JSON bodies, bare words) and hands the parts back through
 * out-parameters, with a bool for success. PFAD_LESEN has its numbers vetted by NUMMER_LESEN,
 * MUSTER_KOERPER_LESEN unwraps the JSON for MUSTER_LESEN, and BEFEHL_KOERPER_LESEN passes its
 * pulse on to DAUER_TEXT_LESEN. The functions share no state and need no order of calls. Results
 * count only after true, since some readers write an out-parameter before their last check.
 */
#include "moveltad/rules/leser.h"

#include "moveltad/rules/rollo.h"
#include "relay/berechnung.h"
#include "relay/dauer.h"

#include <nlohmann/json.hpp>

namespace {

// A string member of a JSON object, or nothing.
bool TEXT_LESEN(const nlohmann::json &j, const char *name, std::string &text) {
    // contains has to come first: on a const object, operator[] with a missing key is undefined
    // behaviour, not a null.
    if (!j.is_object() || !j.contains(name) || !j[name].is_string()) {
        return false;
    }
    text = j[name].get<std::string>();
    return true;
}

} // namespace

bool NUMMER_LESEN(const std::string &text, int min, int max, int &wert) {
    // At most three digits reach std::stoi, so it can neither throw nor overflow; "0" passes, "07"
    // and "1000" do not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    wert = std::stoi(text);
    return wert >= min && wert <= max;
}

bool DAUER_TEXT_LESEN(const std::string &text, unsigned &ms) {
    if (text == "0") {
        ms = 0;
        return true;
    }
    return DAUER_LESEN(text.c_str(), ms);
}

// Cuts the path down from the left: "/api/cards/12/relays/3/value" leaves "12/relays/3/value",
// then "3/value", then "/value", giving karte 12, relais 3 and wert true. The path may end after a
// number, but a slash there must lead into the next part, so "/api/cards/12/" is refused.
bool PFAD_LESEN(const std::string &url, pfad &p) {
    p = pfad{};
    const std::string basis = "/api/cards";
    if (url == basis || url == basis + "/") {
        p.karten = true;
        return true;
    }
    if (url.compare(0, basis.size() + 1, basis + "/") != 0) {
        return false;
    }
    std::string rest = url.substr(basis.size() + 1);
    std::size_t schraeg = rest.find('/');
    if (!NUMMER_LESEN(rest.substr(0, schraeg), 0, 255, p.karte)) {
        return false;
    }
    if (schraeg == std::string::npos) {
        return true;
    }
    rest = rest.substr(schraeg);
    const std::string vor = "/relays/";
    if (rest.compare(0, vor.size(), vor) != 0) {
        return false;
    }
    rest = rest.substr(vor.size());
    schraeg = rest.find('/');
    if (!NUMMER_LESEN(rest.substr(0, schraeg), 1, 8, p.relais)) {
        return false;
    }
    if (schraeg == std::string::npos) {
        return true;
    }
    p.wert = rest.substr(schraeg) == "/value";
    return p.wert;
}

bool MUSTER_LESEN(const std::string &text, std::string &muster) {
    if (text.size() != 8) {
        return false;
    }
    for (char z : text) {
        if (!MUSTER_ZEICHEN_GUELTIG(z)) {
            return false;
        }
    }
    muster = text;
    return true;
}

bool MUSTER_KOERPER_LESEN(const std::string &koerper, std::string &muster) {
    // With exceptions off, malformed JSON yields a discarded value, which is no object, so
    // TEXT_LESEN refuses it.
    nlohmann::json j = nlohmann::json::parse(koerper, nullptr, false);
    std::string text;
    return TEXT_LESEN(j, "pattern", text) && MUSTER_LESEN(text, muster);
}

bool BEFEHL_KOERPER_LESEN(const std::string &koerper, char &zeichen, unsigned &halten_ms) {
    nlohmann::json j = nlohmann::json::parse(koerper, nullptr, false);
    std::string zustand;
    if (!TEXT_LESEN(j, "state", zustand) ||
        (zustand != "on" && zustand != "off" && zustand != "toggle")) {
        return false;
    }
    halten_ms = 0;
    if (j.contains("for")) {
        std::string dauer;
        // A pulse that is given must last: "for":"0" is refused, and only leaving the key out
        // succeeds with halten_ms 0.
        if (!TEXT_LESEN(j, "for", dauer) || !DAUER_TEXT_LESEN(dauer, halten_ms) || halten_ms == 0) {
            return false;
        }
    }
    zeichen = zustand == "on" ? '1' : zustand == "off" ? '0' : 't';
    return true;
}

bool WERT_KOERPER_LESEN(const std::string &koerper, char &zeichen) {
    if (koerper != "0" && koerper != "1") {
        return false;
    }
    zeichen = koerper[0];
    return true;
}

bool ROLLO_PFAD_LESEN(const std::string &url, std::string &name) {
    const std::string basis = "/api/covers/";
    if (url.compare(0, basis.size(), basis) != 0 || !ROLLO_NAME_GUELTIG(url.substr(basis.size()))) {
        return false;
    }
    name = url.substr(basis.size());
    return true;
}

bool ROLLO_KOERPER_LESEN(const std::string &koerper, std::string &aktion, int &position) {
    nlohmann::json j = nlohmann::json::parse(koerper, nullptr, false);
    // Exactly one key, so an action and a position cannot contradict each other.
    if (!j.is_object() || j.size() != 1) {
        return false;
    }
    if (TEXT_LESEN(j, "action", aktion)) {
        return aktion == "open" || aktion == "close" || aktion == "stop";
    }
    // A whole number only: 50.5 or "50" is no position.
    for (const char *feld : {"position", "tilt"}) {
        if (j.contains(feld) && j[feld].is_number_integer()) {
            // Read wide and checked before the cast: 4294967296 could otherwise arrive in a 32-bit
            // int as 0.
            const long long wert = j[feld].get<long long>();
            if (wert < 0 || wert > 100) {
                return false;
            }
            aktion = feld;
            position = static_cast<int>(wert);
            return true;
        }
    }
    return false;
}

bool ROLLO_BEFEHL_LESEN(const std::string &text, std::string &aktion) {
    std::string gross = text;
    for (char &z : gross) {
        // Shifts ASCII letters alone, whatever the locale: "oPeN" becomes "OPEN".
        z = static_cast<char>(z >= 'a' && z <= 'z' ? z - 'a' + 'A' : z);
    }
    if (gross != "OPEN" && gross != "CLOSE" && gross != "STOP") {
        return false;
    }
    aktion = gross == "OPEN" ? "open" : gross == "CLOSE" ? "close" : "stop";
    return true;
}
