/*
 * Turns a claim into JSON and back, orders and compares claims, and keeps one published on a
 * connection of its own. starten fixes topic and text before connecting; each successful connect
 * then publishes them through erneuern, which the owner may also call.
 */
#include "moveltad/mqtt/anspruch.h"

#include "moveltad/common/text.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <tuple>

// All three fields are checked before the first is written, so a is untouched when this returns
// false. Empty text fails the parse and ends there too.
bool ANSPRUCH_LESEN(const std::string &text, anspruch &a) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("host") || !j["host"].is_string() || !j.contains("pid") ||
        !j["pid"].is_number_integer() || !j.contains("since") || !j["since"].is_number_integer()) {
        return false;
    }
    a.host = j["host"].get<std::string>();
    a.pid = j["pid"].get<long>();
    a.seit_ms = j["since"].get<long long>();
    return true;
}

std::string ANSPRUCH_TEXT(const anspruch &a) {
    return JSON_TEXT({{"host", a.host}, {"pid", a.pid}, {"since", a.seit_ms}});
}

bool ANSPRUCH_VOR(const anspruch &a, const anspruch &b) {
    return std::tie(a.seit_ms, a.host, a.pid) < std::tie(b.seit_ms, b.host, b.pid);
}

// The start time is left out: host and pid alone tell whose claim it is.
bool ANSPRUCH_GLEICH(const anspruch &a, const anspruch &b) {
    return a.host == b.host && a.pid == b.pid;
}

// Passes false, so a claim not cleared by an earlier beenden(true) stays with the broker.
anspruch_klient::~anspruch_klient() {
    beenden(false);
}

bool anspruch_klient::starten(const einstellungen &e, const std::string &thema,
                              const anspruch &eigen, const std::string &id, std::string &grund) {
    thema_ = thema;
    text_ = ANSPRUCH_TEXT(eigen);
    // The will clears the claim: an empty retained message.
    if (!v_.einrichten(e, id, this, thema_, "", grund)) {
        return false;
    }
    mosquitto_connect_callback_set(v_.m, &VERBUNDEN);
    v_.starten();
    return true;
}

void anspruch_klient::VERBUNDEN(struct mosquitto * /*m*/, void *cls, int rc) {
    if (rc == 0) {
        static_cast<anspruch_klient *>(cls)->erneuern();
    }
}

void anspruch_klient::erneuern() {
    if (v_.m != nullptr) {
        mosquitto_publish(v_.m, nullptr, thema_.c_str(), static_cast<int>(text_.size()),
                          text_.data(), 1, true);
    }
}

void anspruch_klient::beenden(bool loeschen) {
    if (v_.m != nullptr && loeschen) {
        // A retained message of length zero deletes the kept claim; it has to go out before the
        // connection closes.
        mosquitto_publish(v_.m, nullptr, thema_.c_str(), 0, nullptr, 1, true);
    }
    v_.beenden();
}
