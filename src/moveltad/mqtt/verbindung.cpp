/*
 * Sets up one libmosquitto client and keeps it connected from a thread of its own. einrichten
 * comes first, since the thread uses the client and the settings stored there; starten launches
 * the loop, and beenden stops it and frees the client. The stop flag is shared between threads
 * under ende_m_, with ende_cv_ to cut a wait short.
 */
#include "moveltad/mqtt/verbindung.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>

mqtt_verbindung::~mqtt_verbindung() {
    beenden();
}

// Keeps only a pointer to e, so the settings must outlive the thread. After a failure the client
// stays allocated until beenden or the destructor frees it.
bool mqtt_verbindung::einrichten(const einstellungen &e, const std::string &id, void *cls,
                                 const std::string &will_thema, const std::string &will_text,
                                 std::string &grund) {
    e_ = &e;
    name_ = id;
    m = mosquitto_new(id.c_str(), true, cls);
    if (m == nullptr) {
        grund = "cannot make an MQTT client";
        return false;
    }
    // A state behind Nagle's algorithm waits for an acknowledgement, some 40 ms.
    int rc = mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // Each step runs only while rc is still success, so the first error reaches the check at the
    // end. The will has to be set before connecting, as it travels in the CONNECT packet.
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set(m, will_thema.c_str(), static_cast<int>(will_text.size()),
                                will_text.data(), 1, true);
    }
    if (rc == MOSQ_ERR_SUCCESS && !e.mqtt_benutzer.empty()) {
        rc = mosquitto_username_pw_set(m, e.mqtt_benutzer.c_str(),
                                       e.mqtt_passwort.empty() ? nullptr : e.mqtt_passwort.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && e.mqtt_tls) {
        rc = e.mqtt_ca.empty()
                 ? mosquitto_tls_set(m, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                 : mosquitto_tls_set(m, e.mqtt_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            grund = std::string("--mqtt: TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_reconnect_delay_set(m, 1, 30, true);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // Needed because the loop runs in a thread made here, not by mosquitto_loop_start, while
        // other threads call into the client.
        rc = mosquitto_threaded_set(m, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        grund = std::string("--mqtt: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void mqtt_verbindung::starten() {
    faden_ = std::thread([this] { laufen(); });
}

void mqtt_verbindung::laufen() {
    unsigned warten_s = 1;
    bool gemeldet = false;
    for (;;) {
        int rc = mosquitto_connect_async(m, e_->mqtt_host.c_str(), e_->mqtt_port, 30);
        if (rc == MOSQ_ERR_SUCCESS) {
            warten_s = 1;
            gemeldet = false;
            // Returns once disconnected on purpose, or on a fault that
            // reconnecting cannot mend.
            rc = mosquitto_loop_forever(m, 1000, 1);
        }
        std::unique_lock<std::mutex> wache(ende_m_);
        if (ende_) {
            return;
        }
        // One message for a run of failed connects, not one a try.
        if (!gemeldet) {
            std::fprintf(
                stderr,
                "moveltad: mqtt: broker not reached: %s; trying again, backing off up to 30 s\n",
                rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            gemeldet = true;
        }
        ende_cv_.wait_for(wache, std::chrono::seconds(warten_s), [this] { return ende_; });
        if (ende_) {
            return;
        }
        // Waits run 1, 2, 4, 8, 16, then 30 s, as 32 is capped.
        warten_s = warten_s * 2 > 30 ? 30 : warten_s * 2;
    }
}

void mqtt_verbindung::beenden() {
    // Makes a second call harmless, such as the destructor's after an explicit beenden.
    if (m == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> wache(ende_m_);
        ende_ = true;
    }
    ende_cv_.notify_all();
    // Not connected is fine too: the loop ends on the flag.
    mosquitto_disconnect(m);
    if (faden_.joinable()) {
        faden_.join();
    }
    // Only after the join, since the loop uses m until it returns.
    mosquitto_destroy(m);
    m = nullptr;
}
