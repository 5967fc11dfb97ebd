// Home Assistant's discovery: the configs of the switches, the covers, the
// cards' devices and the line's diagnostics, and the clearing of those that
// are gone.
#include "moveltad/mqtt/mqtt.h"

#include "moveltad/common/text.h"
#include "moveltad/rules/rollo.h"
#include "version.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

// Available while the service holds the line and every card named answers.
nlohmann::json mqtt_dienst::verfuegbarkeit(const std::set<int> &karten) const {
    nlohmann::json liste = {{{"topic", basis_ + "/status"},
                             {"payload_available", "online"},
                             {"payload_not_available", "offline"}}};
    for (int karte : karten) {
        liste.push_back({{"topic", basis_ + "/" + std::to_string(karte) + "/availability"},
                         {"payload_available", "online"},
                         {"payload_not_available", "offline"}});
    }
    return liste;
}

// The line's own entities, for Home Assistant's diagnostics: whether it is
// up (the service's status, which its will sets offline too), the failed
// exchanges, and each card's last change.
// A card whose change sensor is no longer sent has its config cleared.
std::set<int> mqtt_dienst::diagnose_entdecken(const linien_stand &s) {
    std::set<int> karten;
    const std::string id = "movelta_" + e_.mqtt_id;
    const nlohmann::json geraet = {{"identifiers", {id}},
                                   {"name", e_.mqtt_id},
                                   {"manufacturer", "Movelta"},
                                   {"model", "moveltad line"},
                                   {"sw_version", MOVELTA_VERSION}};
    const nlohmann::json herkunft = {{"name", "moveltad"}, {"sw_version", MOVELTA_VERSION}};
    nlohmann::json linie = {{"name", "Line"},
                            {"unique_id", id + "_line"},
                            {"state_topic", basis_ + "/status"},
                            {"payload_on", "online"},
                            {"payload_off", "offline"},
                            {"device_class", "connectivity"},
                            {"entity_category", "diagnostic"},
                            {"qos", 1},
                            {"origin", herkunft},
                            {"device", geraet}};
    if (!seite_.empty()) {
        linie["device"]["configuration_url"] = seite_;
    }
    senden(e_.discovery_prefix + "/binary_sensor/" + id + "_line/config", JSON_TEXT(linie), true);
    nlohmann::json fehler = {{"name", "Failed exchanges"},
                             {"unique_id", id + "_failed_exchanges"},
                             {"state_topic", basis_ + "/failed_exchanges"},
                             {"state_class", "total_increasing"},
                             {"entity_category", "diagnostic"},
                             {"icon", "mdi:alert-circle-outline"},
                             {"availability_topic", basis_ + "/status"},
                             {"payload_available", "online"},
                             {"payload_not_available", "offline"},
                             {"qos", 1},
                             {"origin", herkunft},
                             {"device", linie["device"]}};
    senden(e_.discovery_prefix + "/sensor/" + id + "_failed_exchanges/config", JSON_TEXT(fehler),
           true);
    for (const karten_stand &k : s.karten) {
        const std::string karte = std::to_string(k.karte);
        std::string objekt = id;
        objekt.append("_").append(karte).append("_change");
        std::string thema = basis_;
        thema.append("/").append(karte).append("/change");
        const nlohmann::json c = {{"name", "Last change"},
                                  {"unique_id", objekt},
                                  {"state_topic", thema},
                                  {"value_template", "{{ value_json.after }}"},
                                  {"json_attributes_topic", thema},
                                  {"entity_category", "diagnostic"},
                                  {"icon", "mdi:history"},
                                  {"availability", verfuegbarkeit({k.karte})},
                                  {"availability_mode", "all"},
                                  {"qos", 1},
                                  {"origin", herkunft},
                                  {"device", geraet_json(k.karte, s)}};
        senden(e_.discovery_prefix + "/sensor/" + objekt + "/config", JSON_TEXT(c), true);
        karten.insert(k.karte);
    }
    for (int karte : karten_entdeckt_) {
        if (karten.count(karte) == 0) {
            senden(e_.discovery_prefix + "/sensor/movelta_" + e_.mqtt_id + "_" +
                       std::to_string(karte) + "_change/config",
                   "", true);
        }
    }
    return karten;
}

// A card's device for Home Assistant: its relays and covers are its
// entities, the line's device their way there.
nlohmann::json mqtt_dienst::geraet_json(int karte, const linien_stand &s) const {
    nlohmann::json g = {{"identifiers", {"movelta_" + e_.mqtt_id + "_" + std::to_string(karte)}},
                        // Home Assistant names an entity by its device and
                        // its own name: "bench card 1 Pump".
                        {"name", e_.mqtt_id + " card " + std::to_string(karte)},
                        {"manufacturer", "Movelta"},
                        {"sw_version", MOVELTA_VERSION},
                        {"via_device", "movelta_" + e_.mqtt_id}};
    for (const karten_stand &k : s.karten) {
        if (k.karte == karte) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%x", k.info);
            g["model"] = std::string("8-relay card, INFO 0x") + hex;
        }
    }
    if (!seite_.empty()) {
        g["configuration_url"] = seite_;
    }
    return g;
}

// A relay's switch: its config's topic, and the config.
std::string mqtt_dienst::schalter_thema(int karte, int relais) const {
    return e_.discovery_prefix + "/switch/movelta_" + e_.mqtt_id + "_" + std::to_string(karte) +
           "_" + std::to_string(relais) + "/config";
}

nlohmann::json mqtt_dienst::schalter_json(const karten_stand &k, int r,
                                          const linien_stand &s) const {
    const std::string id =
        "movelta_" + e_.mqtt_id + "_" + std::to_string(k.karte) + "_" + std::to_string(r);
    const std::string thema = basis_ + "/" + std::to_string(k.karte) + "/" + std::to_string(r);
    auto name = e_.namen.find({k.karte, r});
    return {
        {"name", name != e_.namen.end() ? name->second : "Relay " + std::to_string(r)},
        {"unique_id", id},
        {"command_topic", thema + "/set"},
        {"state_topic", thema + "/state"},
        {"availability", verfuegbarkeit({k.karte})},
        {"availability_mode", "all"},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"state_on", "ON"},
        {"state_off", "OFF"},
        {"qos", 1},
        {"origin", {{"name", "moveltad"}, {"sw_version", MOVELTA_VERSION}}},
        {"device", geraet_json(k.karte, s)},
    };
}

// A switch for every relay that is no cover's; a relay that no longer has
// one has its config cleared. The relays announced.
std::set<std::pair<int, int>> mqtt_dienst::schalter_entdecken(const linien_stand &s) {
    std::set<std::pair<int, int>> jetzt;
    for (const karten_stand &k : s.karten) {
        for (int r = 1; r <= 8; ++r) {
            if (std::any_of(e_.rollos.begin(), e_.rollos.end(), [&](const rollo &x) {
                    return x.hoch == relais_ort{k.karte, r} || x.runter == relais_ort{k.karte, r};
                })) {
                continue;
            }
            senden(schalter_thema(k.karte, r), JSON_TEXT(schalter_json(k, r, s)), true);
            jetzt.insert({k.karte, r});
        }
    }
    for (const auto &[karte, relais] : entdeckt_) {
        if (jetzt.count({karte, relais}) == 0) {
            senden(schalter_thema(karte, relais), "", true);
        }
    }
    return jetzt;
}

nlohmann::json mqtt_dienst::rollo_config(const rollo &x, const linien_stand &s) const {
    const std::string id = "movelta_" + e_.mqtt_id + "_cover_" + x.name;
    const std::string thema = basis_ + "/cover/" + x.name;
    nlohmann::json c = {
        {"name", x.anzeige},
        {"unique_id", id},
        {"command_topic", thema + "/set"},
        {"state_topic", thema + "/state"},
        {"availability", verfuegbarkeit({x.hoch.first, x.runter.first})},
        {"availability_mode", "all"},
        {"payload_open", "OPEN"},
        {"payload_close", "CLOSE"},
        {"payload_stop", "STOP"},
        {"state_open", "open"},
        {"state_opening", "opening"},
        {"state_closed", "closed"},
        {"state_closing", "closing"},
        {"state_stopped", "stopped"},
        {"qos", 1},
        {"optimistic", false},
        {"origin", {{"name", "moveltad"}, {"sw_version", MOVELTA_VERSION}}},
        {"device", geraet_json(x.hoch.first, s)},
    };
    if (!x.klasse.empty()) {
        c["device_class"] = x.klasse;
    }
    if (ROLLO_GEFAHREN(x)) {
        c["position_topic"] = thema + "/position";
        c["set_position_topic"] = thema + "/set_position";
        c["position_open"] = 100;
        c["position_closed"] = 0;
    }
    if (x.kipp_ms > 0) {
        c["tilt_command_topic"] = thema + "/set_tilt";
        c["tilt_status_topic"] = thema + "/tilt";
        c["tilt_min"] = 0;
        c["tilt_max"] = 100;
        c["tilt_closed_value"] = 0;
        c["tilt_opened_value"] = 100;
        c["tilt_optimistic"] = false;
    }
    return c;
}

// A cover: its relays were switches before it was one.
void mqtt_dienst::rollo_entdecken(const rollo &x, const linien_stand &s) {
    for (const relais_ort &o : {x.hoch, x.runter}) {
        senden(schalter_thema(o.first, o.second), "", true);
    }
    senden(e_.discovery_prefix + "/cover/movelta_" + e_.mqtt_id + "_cover_" + x.name + "/config",
           JSON_TEXT(rollo_config(x, s)), true);
}

// Home Assistant's discovery: a switch for every relay, a cover for every
// cover (its relays are no switches), a device for every card; a card that
// vanished has its configs cleared.
void mqtt_dienst::entdeckung_senden(const linien_stand &s) {
    std::lock_guard<std::mutex> wache(mutex_);
    entdeckt_ = schalter_entdecken(s);
    karten_entdeckt_ = diagnose_entdecken(s);
    for (const rollo &x : e_.rollos) {
        rollo_entdecken(x, s);
    }
}
