/*
 * Bridges the line of relay cards to an MQTT broker through libmosquitto. Outward, card and line
 * events arrive through melden, are turned into retained states, and go out through senden; every
 * connect and every return of the line repeats the whole picture. Inward, the client's thread
 * hands each message to NACHRICHT, which either repeats the discovery configs or has befehl
 * translate topic and payload into an eight-character pattern for the line. starten must have made
 * the client before anything is sent, and beenden takes it away again.
 */
#include "moveltad/mqtt.h"

#include "moveltad/anfrage.h"
#include "moveltad/karte_json.h"
#include "moveltad/text.h"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

void LOG(const std::string &text) {
    std::fprintf(stderr, "moveltad: mqtt: %s\n", text.c_str());
}

// Takes a copy, so the caller's text stays as it came. The lambda's unsigned char matters: toupper
// is undefined for a negative char, which bytes above 127 can be.
std::string GROSS(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Splits a topic at its slashes and keeps empty levels, so the count of levels can be relied on:
// "1/3/set" gives three, "1//set" also three with an empty middle, and a text without a slash
// gives one.
std::vector<std::string> EBENEN(const std::string &thema) {
    std::vector<std::string> ebenen;
    std::size_t anfang = 0;
    for (;;) {
        const std::size_t schraeg = thema.find('/', anfang);
        // Without a further slash, schraeg is npos and the length is huge; substr cuts it at the
        // end of the text, which yields the last level.
        ebenen.push_back(thema.substr(anfang, schraeg - anfang));
        if (schraeg == std::string::npos) {
            return ebenen;
        }
        anfang = schraeg + 1;
    }
}

} // namespace

mqtt_dienst::mqtt_dienst(const einstellungen &e, linien_dienst &linie) : e_(e), linie_(linie) {
    basis_ = e_.mqtt_prefix + "/" + e_.mqtt_id;
}

mqtt_dienst::~mqtt_dienst() {
    beenden();
}

// Will, login and TLS are set before the connect because they take part in it, and the callbacks
// before the loop's thread starts, so that the first connect is not missed. False with the reason
// is for setup errors; a broker that cannot be reached is only logged.
bool mqtt_dienst::starten(std::string &grund) {
    mosquitto_lib_init();
    // True asks for a clean session: the broker forgets the subscriptions at a disconnect, so
    // VERBUNDEN makes them anew. The last argument is what the static callbacks get back as cls.
    m_ = mosquitto_new(("moveltad-" + e_.mqtt_id).c_str(), true, this);
    if (m_ == nullptr) {
        grund = "cannot make an MQTT client";
        return false;
    }
    // A state behind Nagle's algorithm waits for an acknowledgement, some 40 ms.
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_, &VERBUNDEN);
    mosquitto_message_callback_set(m_, &NACHRICHT);
    const std::string status = basis_ + "/status";
    // A daemon killed is seen as offline.
    mosquitto_will_set(m_, status.c_str(), 7, "offline", 1, true);
    if (!e_.mqtt_benutzer.empty()) {
        mosquitto_username_pw_set(m_, e_.mqtt_benutzer.c_str(),
                                  e_.mqtt_passwort.empty() ? nullptr : e_.mqtt_passwort.c_str());
    }
    if (e_.mqtt_tls) {
        int rc =
            e_.mqtt_ca.empty()
                ? mosquitto_tls_set(m_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                : mosquitto_tls_set(m_, e_.mqtt_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            grund = std::string("--mqtt: TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    mosquitto_reconnect_delay_set(m_, 1, 30, true);
    // Only begins to connect; the outcome comes to VERBUNDEN on the loop's thread. The last 30 is
    // the keepalive in seconds.
    int rc = mosquitto_connect_async(m_, e_.mqtt_host.c_str(), e_.mqtt_port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        // A broker not there yet is tried again by the loop.
        LOG(std::string("broker not reached yet: ") + mosquitto_strerror(rc));
    }
    rc = mosquitto_loop_start(m_);
    if (rc != MOSQ_ERR_SUCCESS) {
        grund = std::string("--mqtt: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

// Also run by the destructor; the null pointer left at the end makes a second call do nothing.
void mqtt_dienst::beenden() {
    if (m_ == nullptr) {
        return;
    }
    // Told explicitly, since a broker drops the last will when a client disconnects properly.
    senden(basis_ + "/status", "offline", true);
    mosquitto_disconnect(m_);
    // Without force, this waits for the loop's thread to end, which the disconnect above brings
    // about. Only then may the client be destroyed, as no callback can still be using it.
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
    m_ = nullptr;
    mosquitto_lib_cleanup();
}

// Publishes with QoS 1. An empty text sent with behalten makes the broker delete what it retained
// on that topic, which is how discovery configs are cleared. m_ is not checked here, so callers
// must know that the client exists.
void mqtt_dienst::senden(const std::string &thema, const std::string &text, bool behalten) {
    mosquitto_publish(m_, nullptr, thema.c_str(), static_cast<int>(text.size()), text.data(), 1,
                      behalten);
}

void mqtt_dienst::VERBUNDEN(mosquitto *m, void *cls, int rc) {
    auto &d = *static_cast<mqtt_dienst *>(cls);
    if (rc != 0) {
        LOG(std::string("the broker refused: ") + mosquitto_connack_string(rc));
        return;
    }
    LOG("connected");
    for (const std::string &thema : {d.basis_ + "/+/+/set", d.basis_ + "/+/+/pulse",
                                     d.basis_ + "/+/set", d.e_.discovery_prefix + "/status"}) {
        mosquitto_subscribe(m, nullptr, thema.c_str(), 1);
    }
    d.alles_senden();
}

// Works from one snapshot of the line, so status, configs and states agree with each other.
void mqtt_dienst::alles_senden() {
    linien_stand s = linie_.lesen();
    senden(basis_ + "/status", s.online ? "online" : "offline", true);
    if (e_.discovery) {
        entdeckung_senden(s);
    }
    for (const karten_stand &k : s.karten) {
        karte_senden(k);
    }
}

// Sends each relay by itself, then the card as one pattern. Relay 1 is the lowest bit but the
// rightmost character: relais 0x05 turns relays 1 and 3 ON and reads "00000101".
void mqtt_dienst::karte_senden(const karten_stand &k) {
    const std::string karte = basis_ + "/" + std::to_string(k.karte);
    std::string muster(8, '0');
    for (int r = 1; r <= 8; ++r) {
        bool ein = (k.relais >> (r - 1)) & 1;
        muster[static_cast<std::size_t>(8 - r)] = ein ? '1' : '0';
        senden(karte + "/" + std::to_string(r) + "/state", ein ? "ON" : "OFF", true);
    }
    senden(karte + "/state", muster, true);
}

// Home Assistant's discovery: a switch for every relay, a device for every
// card; a card that vanished has its configs cleared.
void mqtt_dienst::entdeckung_senden(const linien_stand &s) {
    // Reached from the client's callbacks and from melden; the lock keeps comparing with entdeckt_
    // and replacing it one step.
    std::lock_guard<std::mutex> sperre(sperre_);
    std::set<std::pair<int, int>> jetzt;
    for (const karten_stand &k : s.karten) {
        for (int r = 1; r <= 8; ++r) {
            const std::string id =
                "movelta_" + e_.mqtt_id + "_" + std::to_string(k.karte) + "_" + std::to_string(r);
            const std::string thema =
                basis_ + "/" + std::to_string(k.karte) + "/" + std::to_string(r);
            auto name = e_.namen.find({k.karte, r});
            nlohmann::json c = {
                {"name", name != e_.namen.end() ? name->second : "Relay " + std::to_string(r)},
                {"unique_id", id},
                {"command_topic", thema + "/set"},
                {"state_topic", thema + "/state"},
                {"availability_topic", basis_ + "/status"},
                {"payload_on", "ON"},
                {"payload_off", "OFF"},
                {"state_on", "ON"},
                {"state_off", "OFF"},
                {"device",
                 {{"identifiers", {"movelta_" + e_.mqtt_id + "_" + std::to_string(k.karte)}},
                  {"name", "Relay card " + std::to_string(k.karte) + " on " + e_.mqtt_id},
                  {"model", "8-relay card, INFO 0x" +
                                [&] {
                                    char hex[8];
                                    std::snprintf(hex, sizeof hex, "%x", k.info);
                                    return std::string(hex);
                                }()},
                  {"manufacturer", "Movelta"},
                  {"sw_version", MOVELTA_VERSION}}},
            };
            senden(e_.discovery_prefix + "/switch/" + id + "/config", JSON_TEXT(c), true);
            jetzt.insert({k.karte, r});
        }
    }
    // Whatever the last round announced and this one did not is cleared. entdeckt_ knows only the
    // rounds of this object, not those of an earlier run.
    for (const auto &[karte, relais] : entdeckt_) {
        if (jetzt.count({karte, relais}) == 0) {
            senden(e_.discovery_prefix + "/switch/movelta_" + e_.mqtt_id + "_" +
                       std::to_string(karte) + "_" + std::to_string(relais) + "/config",
                   "", true);
        }
    }
    entdeckt_ = jetzt;
}

void mqtt_dienst::melden(const std::string &art, const std::string &daten) {
    if (m_ == nullptr) {
        return;
    }
    // With exceptions off, text that is no JSON gives a discarded value, which is no object and so
    // falls through both branches.
    nlohmann::json j = nlohmann::json::parse(daten, nullptr, false);
    if (art == "card" && j.is_object()) {
        karten_stand k;
        k.karte = j["card"].get<unsigned char>();
        k.info = j["info"].get<unsigned char>();
        // The array starts at relay 1, which becomes bit 0: true in the first and third places
        // gives 0x05, the form karte_senden reads.
        for (int r = 1; r <= 8; ++r) {
            if (j["relays"][static_cast<std::size_t>(r - 1)].get<bool>()) {
                k.relais = static_cast<unsigned char>(k.relais | (1u << (r - 1)));
            }
        }
        karte_senden(k);
    } else if (art == "line" && j.is_object()) {
        // Back online: the cards may differ, so discovery and states anew.
        if (j["online"].get<bool>()) {
            alles_senden();
        } else {
            senden(basis_ + "/status", "offline", true);
        }
    }
}

// Called from a C library on its own thread, so exceptions are caught here and must not pass
// through it. The payload has no terminating zero, hence the explicit length.
void mqtt_dienst::NACHRICHT(mosquitto * /*m*/, void *cls, const mosquitto_message *n) {
    auto &d = *static_cast<mqtt_dienst *>(cls);
    // Nothing a broker delivers may end the service.
    try {
        const std::string thema = n->topic != nullptr ? n->topic : "";
        const std::string text(n->payload != nullptr ? static_cast<const char *>(n->payload) : "",
                               n->payload != nullptr ? static_cast<std::size_t>(n->payloadlen) : 0);
        if (thema == d.e_.discovery_prefix + "/status") {
            // Home Assistant announces its start this way; the configs are sent again, the states
            // are not.
            if (text == "online" && d.e_.discovery) {
                d.entdeckung_senden(d.linie_.lesen());
            }
            return;
        }
        d.befehl(thema, text);
    } catch (const std::exception &x) {
        LOG(std::string("a message failed: ") + LOG_TEXT(x.what()));
    } catch (...) {
        LOG("a message failed");
    }
}

// BASE/CARD/RELAY/set, BASE/CARD/RELAY/pulse and BASE/CARD/set; anything
// else switches nothing and is logged.
void mqtt_dienst::befehl(const std::string &thema, const std::string &text) {
    const std::string ignoriert = "ignored " + LOG_TEXT(thema) + ": '" + LOG_TEXT(text) + "'";
    // The slash belongs to the comparison: with a base of "a/b", the topic "a/b2/1/set" does not
    // match. Once it matches, the substr below cannot start past the end.
    if (thema.compare(0, basis_.size() + 1, basis_ + "/") != 0) {
        LOG(ignoriert);
        return;
    }
    const std::vector<std::string> ebenen = EBENEN(thema.substr(basis_.size() + 1));
    int karte = -1;
    int relais = -1;
    std::string muster = "xxxxxxxx";
    unsigned halten_ms = 0;
    if (ebenen.size() == 3 && NUMMER_LESEN(ebenen[0], 0, 255, karte) &&
        NUMMER_LESEN(ebenen[1], 1, 8, relais)) {
        // The rightmost character is relay 1, so relay 3 is index 5 and ON gives "xxxxx1xx"; the
        // other relays keep their x.
        char &zeichen = muster[static_cast<std::size_t>(8 - relais)];
        const std::string wort = GROSS(text);
        if (ebenen[2] == "set" && (wort == "ON" || wort == "OFF" || wort == "TOGGLE")) {
            zeichen = wort == "ON" ? '1' : wort == "OFF" ? '0' : 't';
        } else if (ebenen[2] == "pulse" && DAUER_TEXT_LESEN(text, halten_ms) && halten_ms > 0) {
            zeichen = 't';
        } else {
            LOG(ignoriert);
            return;
        }
    } else if (!(ebenen.size() == 2 && NUMMER_LESEN(ebenen[0], 0, 255, karte) &&
                 ebenen[1] == "set" && MUSTER_LESEN(text, muster))) {
        LOG(ignoriert);
        return;
    }
    if (!linie_.lesen().online) {
        LOG("refused " + LOG_TEXT(thema) + ": the line is down");
        return;
    }
    linie_.setzen(
        static_cast<unsigned char>(karte), muster,
        [thema](const setz_ergebnis &r) {
            if (r.status != 200) {
                LOG("refused " + LOG_TEXT(thema) + ": " + r.grund);
            }
        },
        halten_ms);
}
