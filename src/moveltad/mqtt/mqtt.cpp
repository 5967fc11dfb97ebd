#include "moveltad/mqtt/mqtt.h"
#include "relay/relais.h"

#include "moveltad/common/drossel.h"
#include "moveltad/common/text.h"
#include "moveltad/line/karte_json.h"
#include "moveltad/rules/leser.h"
#include "relay/berechnung.h"
#include "version.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

namespace {

// The topics whose retained command is told by name; after them, one line.
constexpr std::size_t BEHALTEN_GEMELDET_MAX = 16;
// How long a discovery round's probe may take to come back through the
// broker before the round counts as done.
constexpr auto PROBE_FRIST = std::chrono::seconds(5);

void MQTT_LOG(const std::string &text) {
    LOG("mqtt: " + text);
}

// A message from outside that is ignored or refused: logged, but a flood
// of them is not a flood of the log.
void MQTT_MELDEN(const std::string &text) {
    static log_drossel drossel(20, std::chrono::seconds(10));
    unsigned long weg = 0;
    const bool zeigen = drossel.zulassen(std::chrono::steady_clock::now(), weg);
    if (weg > 0) {
        MQTT_LOG(std::to_string(weg) + " more messages were ignored or refused without a line");
    }
    if (zeigen) {
        MQTT_LOG(text);
    }
}

std::string GROSS(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::vector<std::string> EBENEN(const std::string &thema) {
    std::vector<std::string> ebenen;
    std::size_t anfang = 0;
    for (;;) {
        const std::size_t schraeg = thema.find('/', anfang);
        ebenen.push_back(thema.substr(anfang, schraeg - anfang));
        if (schraeg == std::string::npos) {
            return ebenen;
        }
        anfang = schraeg + 1;
    }
}

// What the service listens to while it serves the id; BASE/cover/NAME/set
// is one of BASE/+/+/set.
std::vector<std::string> BEFEHLS_THEMEN(const std::string &basis, const einstellungen &e) {
    // Its own status too, which another's last will may overwrite.
    std::vector<std::string> themen = {basis + "/+/+/set", basis + "/+/+/pulse", basis + "/+/set",
                                       e.discovery_prefix + "/status", basis + "/status"};
    if (!e.rollos.empty()) {
        themen.push_back(basis + "/cover/+/set_position");
    }
    if (std::any_of(e.rollos.begin(), e.rollos.end(),
                    [](const rollo &r) { return r.kipp_ms > 0; })) {
        themen.push_back(basis + "/cover/+/set_tilt");
    }
    return themen;
}

} // namespace

mqtt_dienst::mqtt_dienst(const einstellungen &e, linien_dienst &linie, rollo_dienst &rollos)
    : e_(e), linie_(linie), rollos_(rollos) {
    basis_ = e_.mqtt_prefix + "/" + e_.mqtt_id;
    // The page, where its address is one that others can reach.
    struct in_addr a {};
    if (inet_pton(AF_INET, e_.adresse.c_str(), &a) == 1 && a.s_addr != htonl(INADDR_ANY) &&
        (ntohl(a.s_addr) >> 24) != 127) {
        seite_ = "http://" + e_.adresse + ":" + std::to_string(e_.port) + "/";
    }
}

mqtt_dienst::~mqtt_dienst() {
    beenden();
}

bool mqtt_dienst::starten(std::string &grund) {
    mosquitto_lib_init();
    // Unique to this process: two services, even on one host, never take
    // each other's connection.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        std::snprintf(host, sizeof host, "unknown");
    }
    eigen_.host = host;
    eigen_.pid = static_cast<long>(getpid());
    eigen_.seit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    klient_ = "moveltad-" + e_.mqtt_id + "-" + eigen_.host + "-" + std::to_string(eigen_.pid);
    // A service killed is seen as offline.
    if (!v_.einrichten(e_, klient_, this, basis_ + "/status", "offline", grund)) {
        return false;
    }
    m_ = v_.m;
    mosquitto_connect_callback_set(m_, &VERBUNDEN);
    mosquitto_disconnect_callback_set(m_, &GETRENNT);
    mosquitto_message_callback_set(m_, &NACHRICHT);
    entdecker_ = std::thread([this] { entdecker(); });
    v_.starten();
    return true;
}

void mqtt_dienst::beenden() {
    if (m_ == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> wache(mutex_);
        if (rolle_ == rolle::wir) {
            senden(basis_ + "/status", "offline", true);
        }
        rolle_ = rolle::beendet;
        entdecker_ende_ = true;
    }
    entdeckung_cv_.notify_all();
    if (entdecker_.joinable()) {
        entdecker_.join();
    }
    // The client's loop ends first: no callback can then touch the claim.
    v_.beenden();
    m_ = nullptr;
    if (anspruch_) {
        anspruch_->beenden(true);
        anspruch_.reset();
    }
    mosquitto_lib_cleanup();
}

void mqtt_dienst::senden(const std::string &thema, const std::string &text, bool behalten) {
    mosquitto_publish(m_, nullptr, thema.c_str(), static_cast<int>(text.size()), text.data(), 1,
                      behalten);
}

// At every connect: is the id served by another? The claim's retained
// message comes right after the subscription, and before the probe that
// this client sends itself after it; so when the probe is back, whatever
// claim there is has been seen.
void mqtt_dienst::VERBUNDEN(mosquitto *m, void *cls, int rc) {
    auto &d = *static_cast<mqtt_dienst *>(cls);
    if (rc != 0) {
        MQTT_LOG(std::string("the broker refused: ") + mosquitto_connack_string(rc));
        return;
    }
    MQTT_LOG("connected");
    {
        std::lock_guard<std::mutex> wache(d.mutex_);
        d.getrennt_gemeldet_ = false;
        if (d.rolle_ == rolle::beendet) {
            return;
        }
        d.rolle_ = rolle::offen;
        d.nochmal_ = false;
        d.lebend_gesehen_ = false;
        // A probe of the last connection may never come back.
        d.entdeckung_laeuft_ = false;
        d.entdeckung_nochmal_ = false;
    }
    mosquitto_subscribe(m, nullptr, (d.basis_ + "/claim/probe/" + d.klient_).c_str(), 1);
    mosquitto_subscribe(m, nullptr, (d.basis_ + "/discovery/probe/" + d.klient_).c_str(), 1);
    d.pruefen();
}

// The claim topic subscribed (again): the broker sends the claim it keeps,
// flagged retained, and then the probe that follows.
void mqtt_dienst::pruefen() {
    {
        std::lock_guard<std::mutex> wache(mutex_);
        pruefung_ = true;
        fremd_ = false;
        eigen_behalten_ = false;
    }
    const std::string probe = basis_ + "/claim/probe/" + klient_;
    mosquitto_subscribe(m_, nullptr, (basis_ + "/claim").c_str(), 1);
    mosquitto_publish(m_, nullptr, probe.c_str(), 1, "?", 1, false);
}

// A connection that failed or was lost: told once until the next one
// stands; libmosquitto tries again, backing off from 1 s to 30 s.
void mqtt_dienst::GETRENNT(mosquitto * /*m*/, void *cls, int rc) {
    auto &d = *static_cast<mqtt_dienst *>(cls);
    std::lock_guard<std::mutex> wache(d.mutex_);
    if (rc != 0 && d.rolle_ != rolle::beendet && !d.getrennt_gemeldet_) {
        d.getrennt_gemeldet_ = true;
        MQTT_LOG(std::string("broker not reached: ") +
                 (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
                 "; trying again, backing off up to 30 s");
    }
}

// The id is ours: the claim held, the commands listened to, everything told.
void mqtt_dienst::id_antreten() {
    {
        std::lock_guard<std::mutex> wache(mutex_);
        if (rolle_ != rolle::offen && rolle_ != rolle::fremd) {
            return;
        }
        rolle_ = rolle::wir;
    }
    std::string grund;
    anspruch_ = std::make_unique<anspruch_klient>();
    if (!anspruch_->starten(e_, basis_ + "/claim", eigen_, klient_ + "-claim", grund)) {
        MQTT_LOG("the claim on " + e_.mqtt_id + " cannot be held: " + grund);
    }
    for (const std::string &thema : BEFEHLS_THEMEN(basis_, e_)) {
        mosquitto_subscribe(m_, nullptr, thema.c_str(), 1);
    }
    alles_senden();
}

// Another service serves the id: nothing is listened to or told for it.
void mqtt_dienst::weichen(const anspruch &a) {
    bool war_dienend = false;
    {
        std::lock_guard<std::mutex> wache(mutex_);
        if (rolle_ == rolle::fremd || rolle_ == rolle::beendet) {
            return;
        }
        war_dienend = rolle_ == rolle::wir;
        rolle_ = rolle::fremd;
    }
    // What it told while it served is not told as the service's now; one
    // that serves says online again (status_gesehen).
    if (war_dienend) {
        senden(basis_ + "/status", "offline", true);
    }
    MQTT_LOG("not serving MQTT for " + e_.mqtt_id + ": it is served by " + LOG_TEXT(a.host) +
             " (pid " + std::to_string(a.pid) + ")");
    for (const std::string &thema : BEFEHLS_THEMEN(basis_, e_)) {
        mosquitto_unsubscribe(m_, nullptr, thema.c_str());
    }
    if (anspruch_) {
        anspruch_->beenden(false);
        anspruch_.reset();
    }
}

// A claim counts only while the broker keeps it (retained) and its holder
// lives (its claim connection's will clears it). The broker flags a claim
// retained only when it sends the one it keeps, after a subscription; a
// live claim, kept or not, is checked by subscribing again.
void mqtt_dienst::anspruch_gesehen(const std::string &text, bool behalten) {
    anspruch a;
    const bool gueltig = ANSPRUCH_LESEN(text, a);
    const bool fremd = gueltig && !ANSPRUCH_GLEICH(a, eigen_);
    {
        std::lock_guard<std::mutex> wache(mutex_);
        if (behalten) {
            fremd_ = fremd;
            fremd_anspruch_ = a;
            eigen_behalten_ = gueltig && !fremd;
            return;
        }
        // Its own claim, as its claim connection published it.
        if (gueltig && !fremd) {
            return;
        }
        if (fremd) {
            lebend_gesehen_ = true;
            lebend_ = a;
        }
        if (pruefung_) {
            nochmal_ = true;
            return;
        }
    }
    pruefen();
}

// The probe is back: the claim the broker keeps has been seen, if any.
void mqtt_dienst::geprueft() {
    rolle jetzt;
    bool fremd;
    bool eigen;
    bool nochmal;
    anspruch a;
    {
        std::lock_guard<std::mutex> wache(mutex_);
        pruefung_ = false;
        jetzt = rolle_;
        fremd = fremd_;
        eigen = eigen_behalten_;
        a = fremd_anspruch_;
        nochmal = nochmal_;
        nochmal_ = false;
        const bool ungehalten = lebend_gesehen_ && !(fremd && ANSPRUCH_GLEICH(a, lebend_));
        lebend_gesehen_ = false;
        if (ungehalten && !lebend_gemeldet_) {
            lebend_gemeldet_ = true;
            MQTT_LOG("ignored a claim on " + e_.mqtt_id + " by " + LOG_TEXT(lebend_.host) +
                     " (pid " + std::to_string(lebend_.pid) +
                     ") that the broker does not keep: only a retained claim counts");
        }
    }
    if (jetzt == rolle::offen) {
        if (fremd) {
            weichen(a);
        } else {
            id_antreten();
        }
    } else if (jetzt == rolle::wir) {
        // Two that claimed at once: the first keeps the id. Cleared (by a
        // will that was not its own) or overwritten: held again.
        if (fremd && ANSPRUCH_VOR(a, eigen_)) {
            weichen(a);
        } else if (!eigen && anspruch_) {
            anspruch_->erneuern();
        }
    } else if (jetzt == rolle::fremd && !fremd) {
        MQTT_LOG("the claim on " + e_.mqtt_id + " was given up: serving MQTT for it");
        id_antreten();
    }
    if (nochmal) {
        pruefen();
    }
}

// Its status as another told it (the last will of a service that did not
// serve, or one that yielded): told again as it is, at most once a second.
void mqtt_dienst::status_gesehen(const std::string &text) {
    const std::string soll = linie_.stand().online ? "online" : "offline";
    const auto jetzt = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> wache(mutex_);
        if (text == soll || jetzt - status_erneuert_ < std::chrono::seconds(1)) {
            return;
        }
        status_erneuert_ = jetzt;
    }
    senden(basis_ + "/status", soll, true);
}

void mqtt_dienst::alles_senden() {
    if (!dienend()) {
        return;
    }
    linien_stand s = linie_.stand();
    senden(basis_ + "/status", s.online ? "online" : "offline", true);
    senden(basis_ + "/failed_exchanges", std::to_string(linie_.fehlschlaege()), true);
    // At once: the states below follow their configs.
    if (e_.discovery) {
        entdeckung_anfragen(true);
    }
    // The covers' cards and the cards told before that the line did not
    // find are unavailable.
    std::set<int> fort;
    {
        std::lock_guard<std::mutex> wache(mutex_);
        for (const auto &[karte, ja] : verfuegbar_) {
            fort.insert(karte);
        }
    }
    for (const rollo &r : e_.rollos) {
        fort.insert(r.hoch.first);
        fort.insert(r.runter.first);
    }
    for (const karten_stand &k : s.karten) {
        fort.erase(k.karte);
    }
    for (int karte : fort) {
        verfuegbar_senden(karte, false, true);
    }
    for (const karten_stand &k : s.karten) {
        verfuegbar_senden(k.karte, k.bekannt, true);
        karte_senden(k);
    }
    for (const nlohmann::json &j : rollos_.liste()) {
        rollo_senden(j);
    }
}

bool mqtt_dienst::dienend() {
    std::lock_guard<std::mutex> wache(mutex_);
    return rolle_ == rolle::wir;
}

void mqtt_dienst::karte_senden(const karten_stand &k) {
    if (!dienend()) {
        return;
    }
    // A card that failed is unavailable until it answers again; an unknown
    // state is not told as if it were the card's.
    verfuegbar_senden(k.karte, k.bekannt, false);
    if (!k.bekannt) {
        return;
    }
    const std::string karte = basis_ + "/" + std::to_string(k.karte);
    char muster[9];
    MUSTER_TEXT(k.relais, muster);
    for (int r = 1; r <= 8; ++r) {
        const bool ein = RELAIS_AN(k.relais, r);
        senden(karte + "/" + std::to_string(r) + "/state", ein ? "ON" : "OFF", true);
    }
    senden(karte + "/state", muster, true);
}

// A cover's state, and its position where it is known, retained; a cover
// whose relays are not known now keeps what was last told.
void mqtt_dienst::rollo_senden(const nlohmann::json &j) {
    if (!dienend() || j.contains("reason")) {
        return;
    }
    const std::string thema = basis_ + "/cover/" + j["id"].get<std::string>();
    // Home Assistant has no word for a fault: "None" is its unknown.
    const std::string zustand = j["state"].get<std::string>();
    senden(thema + "/state", zustand == "fault" ? "None" : zustand, true);
    if (j["position"].is_number()) {
        senden(thema + "/position", std::to_string(j["position"].get<int>()), true);
    }
    if (j["tilt"].is_number()) {
        senden(thema + "/tilt", std::to_string(j["tilt"].get<int>()), true);
    }
}

// A card's availability, retained, when it changed (or always).
void mqtt_dienst::verfuegbar_senden(int karte, bool ja, bool immer) {
    {
        std::lock_guard<std::mutex> wache(mutex_);
        auto it = verfuegbar_.find(karte);
        if (!immer && it != verfuegbar_.end() && it->second == ja) {
            return;
        }
        verfuegbar_[karte] = ja;
    }
    senden(basis_ + "/" + std::to_string(karte) + "/availability", ja ? "online" : "offline", true);
}

void mqtt_dienst::karte_melden(const karten_stand &k) {
    if (m_ != nullptr) {
        karte_senden(k);
        // Who changed it, once a change (not retained: the history keeps it).
        for (const aenderung &a : k.aenderungen) {
            if (dienend()) {
                senden(basis_ + "/" + std::to_string(k.karte) + "/change",
                       JSON_TEXT(AENDERUNG_JSON(a)), false);
            }
        }
    }
}

void mqtt_dienst::linie_melden(bool online) {
    if (m_ == nullptr) {
        return;
    }
    // Back online: the cards may differ, so discovery and states anew.
    if (online) {
        alles_senden();
    } else if (dienend()) {
        senden(basis_ + "/status", "offline", true);
    }
}

void mqtt_dienst::fehlschlaege_melden(unsigned long n) {
    if (m_ != nullptr && dienend()) {
        senden(basis_ + "/failed_exchanges", std::to_string(n), true);
    }
}

void mqtt_dienst::rollo_melden(const nlohmann::json &j) {
    if (m_ != nullptr) {
        rollo_senden(j);
    }
}

void mqtt_dienst::NACHRICHT(mosquitto * /*m*/, void *cls, const mosquitto_message *n) {
    auto &d = *static_cast<mqtt_dienst *>(cls);
    // Nothing a broker delivers may end the service.
    try {
        const std::string thema = n->topic != nullptr ? n->topic : "";
        const std::string text(n->payload != nullptr ? static_cast<const char *>(n->payload) : "",
                               n->payload != nullptr ? static_cast<std::size_t>(n->payloadlen) : 0);
        if (thema == d.basis_ + "/claim") {
            d.anspruch_gesehen(text, n->retain);
            return;
        }
        if (thema == d.basis_ + "/claim/probe/" + d.klient_) {
            d.geprueft();
            return;
        }
        if (!d.dienend()) {
            return;
        }
        if (thema == d.basis_ + "/status") {
            d.status_gesehen(text);
            return;
        }
        if (thema == d.basis_ + "/discovery/probe/" + d.klient_) {
            d.entdeckung_durch();
            return;
        }
        if (thema == d.e_.discovery_prefix + "/status") {
            if (text == "online" && d.e_.discovery) {
                d.entdeckung_anfragen();
            }
            return;
        }
        // A retained command would be carried out at every start and
        // every reconnect: a state is worth keeping, a command is not.
        if (n->retain) {
            std::lock_guard<std::mutex> wache(d.mutex_);
            // Each topic is told once; a broker full of them fills no memory.
            if (d.behalten_gemeldet_.count(thema) != 0) {
                return;
            }
            if (d.behalten_gemeldet_.size() < BEHALTEN_GEMELDET_MAX) {
                d.behalten_gemeldet_.insert(thema);
                MQTT_MELDEN("ignored a retained command on " + LOG_TEXT(thema) +
                            ": commands are not retained");
            } else if (!d.behalten_voll_) {
                d.behalten_voll_ = true;
                MQTT_MELDEN("retained commands on more than " +
                            std::to_string(BEHALTEN_GEMELDET_MAX) +
                            " topics: the others are ignored without a line");
            }
            return;
        }
        d.befehl(thema, text);
    } catch (const std::exception &x) {
        MQTT_MELDEN(std::string("a message failed: ") + LOG_TEXT(x.what()));
    } catch (...) {
        MQTT_MELDEN("a message failed");
    }
}

// The configs are retained: a round while one is under way adds nothing
// but one more after it, with what is known then. The probe behind a
// round comes back once the broker has taken the round.
void mqtt_dienst::entdeckung_anfragen(bool sofort) {
    {
        std::lock_guard<std::mutex> wache(mutex_);
        const auto jetzt = std::chrono::steady_clock::now();
        if (!sofort &&
            (entdeckung_laeuft_ || jetzt - entdeckung_zuletzt_ < std::chrono::seconds(1))) {
            entdeckung_nochmal_ = true;
            entdeckung_cv_.notify_all();
            return;
        }
        entdeckung_laeuft_ = true;
        entdeckung_nochmal_ = false;
        entdeckung_zuletzt_ = jetzt;
    }
    entdeckung_senden(linie_.stand());
    senden(basis_ + "/discovery/probe/" + klient_, "?", false);
}

void mqtt_dienst::entdeckung_durch() {
    std::lock_guard<std::mutex> wache(mutex_);
    entdeckung_laeuft_ = false;
    entdeckung_cv_.notify_all();
}

// Sends the round asked for while another was under way or too recent.
void mqtt_dienst::entdecker() {
    std::unique_lock<std::mutex> wache(mutex_);
    for (;;) {
        entdeckung_cv_.wait(wache, [this] { return entdecker_ende_ || entdeckung_nochmal_; });
        // A probe the broker dropped (a full queue, an acl) holds the next
        // round back no longer than this.
        entdeckung_cv_.wait_until(wache, entdeckung_zuletzt_ + PROBE_FRIST,
                                  [this] { return entdecker_ende_ || !entdeckung_laeuft_; });
        entdeckung_cv_.wait_until(wache, entdeckung_zuletzt_ + std::chrono::seconds(1),
                                  [this] { return entdecker_ende_; });
        if (entdecker_ende_) {
            return;
        }
        // Not serving: the next serve sends everything anyway.
        if (rolle_ != rolle::wir) {
            entdeckung_nochmal_ = false;
        }
        if (!entdeckung_nochmal_) {
            continue;
        }
        if (entdeckung_laeuft_ &&
            std::chrono::steady_clock::now() - entdeckung_zuletzt_ >= PROBE_FRIST) {
            MQTT_LOG(
                "a discovery round's probe did not come back: the next round goes all the same");
            entdeckung_laeuft_ = false;
        }
        if (entdeckung_laeuft_) {
            continue;
        }
        wache.unlock();
        entdeckung_anfragen();
        wache.lock();
    }
}

// BASE/CARD/RELAY/set, BASE/CARD/RELAY/pulse and BASE/CARD/set; anything
// else switches nothing and is logged.
void mqtt_dienst::befehl(const std::string &thema, const std::string &text) {
    const std::string ignoriert = "ignored " + LOG_TEXT(thema) + ": '" + LOG_TEXT(text) + "'";
    if (thema.compare(0, basis_.size() + 1, basis_ + "/") != 0) {
        MQTT_MELDEN(ignoriert);
        return;
    }
    const std::vector<std::string> ebenen = EBENEN(thema.substr(basis_.size() + 1));
    if (ebenen.size() == 3 && ebenen[0] == "cover") {
        rollo_befehl(thema, ebenen[1], ebenen[2], text);
        return;
    }
    int karte = -1;
    int relais = -1;
    std::string muster = MUSTER_LASSEN;
    unsigned halten_ms = 0;
    if (ebenen.size() == 3 && NUMMER_LESEN(ebenen[0], 0, 255, karte) &&
        NUMMER_LESEN(ebenen[1], 1, 8, relais)) {
        char &zeichen = muster[MUSTER_STELLE(relais)];
        const std::string wort = GROSS(text);
        if (ebenen[2] == "set" && (wort == "ON" || wort == "OFF" || wort == "TOGGLE")) {
            zeichen = wort == "ON" ? '1' : wort == "OFF" ? '0' : 't';
        } else if (ebenen[2] == "pulse" && DAUER_TEXT_LESEN(text, halten_ms) && halten_ms > 0) {
            zeichen = 't';
        } else {
            MQTT_MELDEN(ignoriert);
            return;
        }
    } else if (!(ebenen.size() == 2 && NUMMER_LESEN(ebenen[0], 0, 255, karte) &&
                 ebenen[1] == "set" && MUSTER_LESEN(text, muster))) {
        MQTT_MELDEN(ignoriert);
        return;
    }
    if (!linie_.stand().online) {
        MQTT_MELDEN("refused " + LOG_TEXT(thema) + ": the line is down");
        return;
    }
    ausloeser wer;
    wer.art = ausloeser_art::mqtt;
    wer.thema = thema;
    linie_.setzen(static_cast<unsigned char>(karte), muster,
                  [thema](const setz_ergebnis &r) {
                      if (r.status != 200) {
                          MQTT_MELDEN("refused " + LOG_TEXT(thema) + ": " + r.grund);
                      }
                  },
                  halten_ms, false, wer, {"mqtt", nullptr});
}

// BASE/cover/ID/set (OPEN, CLOSE, STOP), BASE/cover/ID/set_position and
// BASE/cover/ID/set_tilt (0 to 100).
void mqtt_dienst::rollo_befehl(const std::string &thema, const std::string &name,
                               const std::string &art, const std::string &text) {
    std::string aktion;
    int position = -1;
    bool gut = false;
    if (art == "set") {
        gut = ROLLO_BEFEHL_LESEN(text, aktion);
    } else if ((art == "set_position" || art == "set_tilt") &&
               NUMMER_LESEN(text, 0, 100, position)) {
        aktion = art == "set_position" ? "position" : "tilt";
        gut = true;
    }
    if (!gut || rollos_.finden(name).is_null()) {
        MQTT_MELDEN("ignored " + LOG_TEXT(thema) + ": '" + LOG_TEXT(text) + "'");
        return;
    }
    ausloeser wer;
    wer.thema = thema;
    rollos_.befehlen(
        name, aktion, position,
        [thema](const rollo_ergebnis &r) {
            if (r.status != 200) {
                MQTT_MELDEN("refused " + LOG_TEXT(thema) + ": " + r.grund);
            }
        },
        wer);
}
