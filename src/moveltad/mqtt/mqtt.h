// Folder mqtt/: the MQTT door (connection, topics, discovery, claim). May
// use line/, settings/, rules/, common/; nothing includes it but main.
//
// The MQTT side: the line's status, every relay's and cover's state and
// Home Assistant's discovery, retained; commands from set and pulse topics
// go into the same queue as HTTP's. Built on libmosquitto's own thread.
#pragma once

#include "moveltad/line/dienst.h"
#include "moveltad/line/rollos.h"
#include "moveltad/mqtt/anspruch.h"
#include "moveltad/mqtt/verbindung.h"
#include "moveltad/settings/einstellungen.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

class mqtt_dienst {
  public:
    mqtt_dienst(const einstellungen &e, linien_dienst &linie, rollo_dienst &rollos);
    ~mqtt_dienst();
    mqtt_dienst(const mqtt_dienst &) = delete;
    mqtt_dienst &operator=(const mqtt_dienst &) = delete;

    // Connects in the background (and again after every loss, backing off
    // from 1 s to 30 s); false with the reason for a setting it cannot use.
    bool starten(std::string &grund);
    // Says offline, then leaves.
    void beenden();

    // What the line service and the covers tell, as values: a card's new
    // state, the line up or down, a cover's object.
    void karte_melden(const karten_stand &k);
    void linie_melden(bool online);
    void rollo_melden(const nlohmann::json &j);
    // The failed exchanges' count, for Home Assistant's diagnostics.
    void fehlschlaege_melden(unsigned long n);

  private:
    static void VERBUNDEN(mosquitto *m, void *cls, int rc);
    static void NACHRICHT(mosquitto *m, void *cls, const mosquitto_message *n);
    static void GETRENNT(mosquitto *m, void *cls, int rc);

    void alles_senden();
    void karte_senden(const karten_stand &k);
    void rollo_senden(const nlohmann::json &j);
    void rollo_befehl(const std::string &thema, const std::string &name, const std::string &art,
                      const std::string &text);
    nlohmann::json geraet_json(int karte, const linien_stand &s) const;
    nlohmann::json verfuegbarkeit(const std::set<int> &karten) const;
    void verfuegbar_senden(int karte, bool ja, bool immer);
    // Discovery (entdeckung.cpp), step by step: each sends its configs and
    // clears those that are gone; the first two return what they announced.
    std::set<std::pair<int, int>> schalter_entdecken(const linien_stand &s);
    std::set<int> diagnose_entdecken(const linien_stand &s);
    void rollo_entdecken(const rollo &x, const linien_stand &s);
    std::string schalter_thema(int karte, int relais) const;
    nlohmann::json schalter_json(const karten_stand &k, int r, const linien_stand &s) const;
    nlohmann::json rollo_config(const rollo &x, const linien_stand &s) const;
    void entdeckung_senden(const linien_stand &s);
    // A round of discovery, or one more after the round under way: a flood
    // of "online" queues two rounds at most, not one a message. sofort: now
    // whatever is under way (a serve, the line back).
    void entdeckung_anfragen(bool sofort = false);
    void entdeckung_durch();
    void entdecker();
    void senden(const std::string &thema, const std::string &text, bool behalten);
    void befehl(const std::string &thema, const std::string &text);
    bool dienend();
    void id_antreten();
    void weichen(const anspruch &a);
    void anspruch_gesehen(const std::string &text, bool behalten);
    void pruefen();
    void geprueft();
    void status_gesehen(const std::string &text);

    // offen: connected, not yet known whether another serves the id.
    enum class rolle { offen, wir, fremd, beendet };

    const einstellungen &e_;
    linien_dienst &linie_;
    rollo_dienst &rollos_;
    mosquitto *m_ = nullptr;
    std::string basis_;
    std::mutex mutex_;
    std::set<std::pair<int, int>> entdeckt_;  // (card, relay) configs sent
    std::set<int> karten_entdeckt_;           // cards whose change sensor was sent
    std::map<int, bool> verfuegbar_;          // each card's availability as told
    std::set<std::string> behalten_gemeldet_; // topics whose retained command was logged
    bool behalten_voll_ = false;              // and that more came than it keeps
    // A round of discovery is under way until its probe comes back through
    // the broker; nochmal: another was asked for meanwhile.
    bool entdeckung_laeuft_ = false;
    bool entdeckung_nochmal_ = false;
    // Rounds a second apart at least; the one asked for meanwhile goes out
    // from a thread of its own when its time has come.
    std::chrono::steady_clock::time_point entdeckung_zuletzt_{};
    std::condition_variable entdeckung_cv_;
    bool entdecker_ende_ = false;
    std::thread entdecker_;
    std::string klient_;
    std::string seite_; // the page's URL for Home Assistant, where known
    mqtt_verbindung v_;
    anspruch eigen_;
    std::unique_ptr<anspruch_klient> anspruch_;
    rolle rolle_ = rolle::offen;
    // A check of the claim the broker keeps: the claim topic subscribed
    // again, and the probe sent behind it. What came before the probe is
    // the retained claim: another's (fremd_), this service's own, or none.
    bool pruefung_ = false;
    bool nochmal_ = false; // a live claim came during the check
    bool fremd_ = false;
    bool eigen_behalten_ = false;
    anspruch fremd_anspruch_;
    // A live claim of another since the last check, and whether one that
    // the broker did not keep has been logged.
    bool lebend_gesehen_ = false;
    anspruch lebend_;
    bool lebend_gemeldet_ = false;
    std::chrono::steady_clock::time_point status_erneuert_{};
    bool getrennt_gemeldet_ = false;
};
