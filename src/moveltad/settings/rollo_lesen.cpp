#include "moveltad/settings/rollo_lesen.h"

#include "moveltad/common/text.h"
#include "moveltad/rules/leser.h"
#include "moveltad/settings/toml_wert.h"

#include <algorithm>

namespace {

constexpr unsigned STUNDE_MS = 3600000;

// A duration key: absent keeps ms; otherwise above 0 and up to hoechstens.
bool DAUER_NEHMEN(const toml::table &c, const char *schluessel, unsigned hoechstens,
                  const std::string &wo, unsigned &ms, std::string &grund) {
    if (!c.contains(schluessel)) {
        return true;
    }
    std::string text;
    if (!TOML_DAUER(*c.get(schluessel), schluessel, text, grund)) {
        grund.insert(0, wo + ": ");
        return false;
    }
    unsigned wert = 0;
    if (!DAUER_TEXT_LESEN(text, wert) || wert == 0 || wert > hoechstens) {
        grund = wo + ": " + schluessel + " '" + LOG_TEXT(text) +
                "' is no duration above 0 and up to " + (hoechstens == STUNDE_MS ? "1h" : "60s") +
                ", such as 20s";
        return false;
    }
    ms = wert;
    return true;
}

bool RELAIS_NEHMEN(const toml::table &c, const char *schluessel, const std::string &wo,
                   relais_ort &ort, std::string &grund) {
    auto text = c[schluessel].value<std::string>();
    if (!text || !SPERR_RELAIS_LESEN(*text, ort)) {
        grund = wo + ": " + schluessel + " '" + LOG_TEXT(text.value_or("")) +
                "' is not CARD/RELAY with a card from 0 to 255 and a relay from 1 to 8";
        return false;
    }
    return true;
}

} // namespace

bool ROLLOS_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                  std::string &grund) {
    if (!t.contains("cover")) {
        return true;
    }
    const toml::array *liste = t["cover"].as_array();
    if (liste == nullptr) {
        grund = "--config: " + pfad + ": cover must be [[cover]] tables";
        return false;
    }
    for (const toml::node &n : *liste) {
        const toml::table *c = n.as_table();
        if (c == nullptr) {
            grund = "--config: " + pfad + ": cover must be [[cover]] tables";
            return false;
        }
        std::string wo = "--config: " + pfad + ": [[cover]]";
        for (const auto &[schluessel, wert] : *c) {
            static const char *const bekannt[] = {"name",   "up",        "down",
                                                  "travel", "dead_time", "max_run"};
            if (std::find(std::begin(bekannt), std::end(bekannt), schluessel.str()) ==
                std::end(bekannt)) {
                grund = wo + ": unknown key " + LOG_TEXT(std::string(schluessel.str()));
                return false;
            }
        }
        rollo r;
        auto name = (*c)["name"].value<std::string>();
        if (!name || !ROLLO_NAME_GUELTIG(*name)) {
            grund = wo + ": name '" + LOG_TEXT(name.value_or("")) +
                    "' must be 1 to 64 of A-Z, a-z, 0-9, _ and - (it is a path segment and a "
                    "topic level)";
            return false;
        }
        r.name = *name;
        wo += " " + r.name;
        for (const rollo &x : e.rollos) {
            if (x.name == r.name) {
                grund = "--config: " + pfad + ": two covers are named " + r.name;
                return false;
            }
        }
        if (!RELAIS_NEHMEN(*c, "up", wo, r.hoch, grund) ||
            !RELAIS_NEHMEN(*c, "down", wo, r.runter, grund)) {
            return false;
        }
        if (r.hoch == r.runter) {
            grund = wo + ": up and down are the same relay " + SPERR_TEXT(r.hoch);
            return false;
        }
        for (const rollo &x : e.rollos) {
            for (const relais_ort &o : {r.hoch, r.runter}) {
                if (o == x.hoch || o == x.runter) {
                    grund = wo + ": relay " + SPERR_TEXT(o) + " is in cover " + x.name + " too";
                    return false;
                }
            }
        }
        if (!DAUER_NEHMEN(*c, "travel", STUNDE_MS, wo, r.fahrzeit_ms, grund) ||
            !DAUER_NEHMEN(*c, "dead_time", 60000, wo, r.totzeit_ms, grund) ||
            !DAUER_NEHMEN(*c, "max_run", STUNDE_MS, wo, r.max_lauf_ms, grund)) {
            return false;
        }
        // Its relays read as what they do, unless the config names them.
        e.namen.emplace(r.hoch, r.name + " up");
        e.namen.emplace(r.runter, r.name + " down");
        e.rollos.push_back(r);
        e.sperren.push_back({{r.hoch, r.runter}, r.totzeit_ms});
    }
    return true;
}
