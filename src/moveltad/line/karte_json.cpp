#include "moveltad/line/karte_json.h"
#include "relay/relais.h"

#include "relay/berechnung.h"

#include <algorithm>

namespace {

// The interlock groups that hold a relay of the card, numbered as the
// config lists them ([[interlock]] first, then each cover's pair).
void SPERREN_DAZU(nlohmann::json &j, int karte, const einstellungen &e) {
    nlohmann::json gruppen = nlohmann::json::array();
    for (std::size_t i = 0; i < e.sperren.size(); ++i) {
        const sperr_gruppe &g = e.sperren[i];
        if (std::none_of(g.relais.begin(), g.relais.end(),
                         [karte](const relais_ort &o) { return o.first == karte; })) {
            continue;
        }
        nlohmann::json relais = nlohmann::json::array();
        for (const relais_ort &o : g.relais) {
            relais.push_back(SPERR_TEXT(o));
        }
        nlohmann::json gruppe = {{"group", i + 1}, {"relays", relais}};
        for (const rollo &r : e.rollos) {
            if (g.relais.size() == 2 && g.relais[0] == r.hoch && g.relais[1] == r.runter) {
                gruppe["cover"] = r.name;
            }
        }
        gruppen.push_back(gruppe);
    }
    if (!gruppen.empty()) {
        j["interlocks"] = gruppen;
    }
}

} // namespace

nlohmann::json KARTE_JSON(const karten_stand &k, const einstellungen &e) {
    nlohmann::json relais = nlohmann::json::array();
    nlohmann::json namen = nlohmann::json::array();
    char muster[9];
    MUSTER_TEXT(k.relais, muster);
    for (int r = 1; r <= 8; ++r) {
        relais.push_back(RELAIS_AN(k.relais, r));
        auto name = e.namen.find({k.karte, r});
        namen.push_back(name != e.namen.end() ? nlohmann::json(name->second) : nlohmann::json());
    }
    if (!k.bekannt) {
        // Nothing as if it were the card's: the state is read before a set.
        nlohmann::json j = {{"card", k.karte},    {"info", k.info}, {"relays", nullptr},
                            {"pattern", nullptr}, {"names", namen}, {"reason", k.grund}};
        SPERREN_DAZU(j, k.karte, e);
        return j;
    }
    nlohmann::json j = {{"card", k.karte},
                        {"info", k.info},
                        {"relays", relais},
                        {"pattern", muster},
                        {"names", namen}};
    SPERREN_DAZU(j, k.karte, e);
    // Who made this state, for those told of it.
    if (!k.aenderungen.empty()) {
        nlohmann::json liste = nlohmann::json::array();
        for (const aenderung &a : k.aenderungen) {
            liste.push_back(AENDERUNG_JSON(a));
        }
        j["changes"] = liste;
    }
    // Found so: the service switches nothing by itself.
    const std::string zwei = SPERRE_VERLETZT(e.sperren, k.karte, k.relais);
    if (!zwei.empty()) {
        j["interlock"] = zwei + " are on together";
    }
    return j;
}

nlohmann::json LINIE_JSON(const linien_stand &s, const einstellungen &e) {
    nlohmann::json karten = nlohmann::json::array();
    for (const karten_stand &k : s.karten) {
        karten.push_back(KARTE_JSON(k, e));
    }
    nlohmann::json j = {{"device", e.geraet}, {"online", s.online}, {"cards", karten}};
    if (!s.online) {
        // A page opened while the line is down says why, as the event would.
        j["reason"] = s.grund;
    }
    return j;
}

nlohmann::json LINIE_ZUSTAND_JSON(const linien_stand &s) {
    return {{"online", s.online},
            {"reason", s.online ? nlohmann::json() : nlohmann::json(s.grund)}};
}
