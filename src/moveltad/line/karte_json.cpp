#include "moveltad/line/karte_json.h"

#include "relay/berechnung.h"

nlohmann::json KARTE_JSON(const karten_stand &k, const einstellungen &e) {
    nlohmann::json relais = nlohmann::json::array();
    nlohmann::json namen = nlohmann::json::array();
    char muster[9];
    MUSTER_TEXT(k.relais, muster);
    for (int r = 1; r <= 8; ++r) {
        relais.push_back(((k.relais >> (r - 1)) & 1) != 0);
        auto name = e.namen.find({k.karte, r});
        namen.push_back(name != e.namen.end() ? nlohmann::json(name->second) : nlohmann::json());
    }
    if (!k.bekannt) {
        // Nothing as if it were the card's: the state is read before a set.
        return {{"card", k.karte},    {"info", k.info}, {"relays", nullptr},
                {"pattern", nullptr}, {"names", namen}, {"reason", k.grund}};
    }
    nlohmann::json j = {{"card", k.karte},
                        {"info", k.info},
                        {"relays", relais},
                        {"pattern", muster},
                        {"names", namen}};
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
    return {{"device", e.geraet}, {"online", s.online}, {"cards", karten}};
}

nlohmann::json LINIE_ZUSTAND_JSON(const linien_stand &s) {
    return {{"online", s.online},
            {"reason", s.online ? nlohmann::json() : nlohmann::json(s.grund)}};
}
