// One connection to the broker on a thread of its own: set up from the
// settings (user, password, TLS, no Nagle), connected whenever the broker
// is there (at start too, as at boot when it comes later), and again after
// every loss, backing off from 1 s to 30 s.
#pragma once

#include "moveltad/settings/einstellungen.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;

class mqtt_verbindung {
  public:
    mqtt_verbindung() = default;
    ~mqtt_verbindung();
    mqtt_verbindung(const mqtt_verbindung &) = delete;
    mqtt_verbindung &operator=(const mqtt_verbindung &) = delete;

    // The client, made with this id and its callbacks' cls; the will (with
    // will_text, retained) on will_thema. False with the reason.
    bool einrichten(const einstellungen &e, const std::string &id, void *cls,
                    const std::string &will_thema, const std::string &will_text,
                    std::string &grund);
    // Connects in the background; the callbacks must be set before.
    void starten();
    // Leaves; what was published before still goes out.
    void beenden();

    mosquitto *m = nullptr;

  private:
    void laufen();

    const einstellungen *e_ = nullptr;
    std::string name_;
    std::thread faden_;
    std::mutex ende_m_;
    std::condition_variable ende_cv_;
    bool ende_ = false;
};
