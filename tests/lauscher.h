// A subscriber on the test's own broker, through libmosquitto: it is ready
// once the broker has confirmed the subscription, and a test waits for the
// message it expects instead of sitting in a fixed window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <vector>

class lauscher {
  public:
    // Connected to 127.0.0.1:port and subscribed to thema (5 s at most).
    lauscher(int port, const std::string &thema) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_, [](mosquitto *m, void *cls, int rc) {
            auto &l = *static_cast<lauscher *>(cls);
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, l.thema_.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *cls, int, int, const int *) {
            auto &l = *static_cast<lauscher *>(cls);
            std::lock_guard<std::mutex> sperre(l.sperre_);
            l.abonniert_ = true;
            l.cv_.notify_all();
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *cls, const mosquitto_message *n) {
            auto &l = *static_cast<lauscher *>(cls);
            std::lock_guard<std::mutex> sperre(l.sperre_);
            l.zeilen_.push_back(std::string(n->retain ? "1 " : "0 ") + n->topic + " " +
                                std::string(static_cast<const char *>(n->payload),
                                            static_cast<std::size_t>(n->payloadlen)));
            l.cv_.notify_all();
        });
        thema_ = thema;
        mosquitto_connect(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
        std::unique_lock<std::mutex> sperre(sperre_);
        cv_.wait_for(sperre, std::chrono::seconds(5), [this] { return abonniert_; });
    }
    ~lauscher() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    lauscher(const lauscher &) = delete;
    lauscher &operator=(const lauscher &) = delete;

    bool bereit() {
        std::lock_guard<std::mutex> sperre(sperre_);
        return abonniert_;
    }
    // Waits until what() holds for the lines so far: "RETAIN TOPIC PAYLOAD".
    bool warten(const std::function<bool(const std::vector<std::string> &)> &what, int ms = 5000) {
        std::unique_lock<std::mutex> sperre(sperre_);
        return cv_.wait_for(sperre, std::chrono::milliseconds(ms), [&] { return what(zeilen_); });
    }
    // Waits for this line.
    bool hat(const std::string &zeile, int ms = 5000) {
        return warten(
            [&](const std::vector<std::string> &z) {
                for (const std::string &x : z) {
                    if (x == zeile) {
                        return true;
                    }
                }
                return false;
            },
            ms);
    }
    // Waits for this message, retained or live: "TOPIC PAYLOAD".
    bool kam(const std::string &nachricht, int ms = 5000) {
        return warten(
            [&](const std::vector<std::string> &z) {
                for (const std::string &x : z) {
                    if (x.compare(2, std::string::npos, nachricht) == 0) {
                        return true;
                    }
                }
                return false;
            },
            ms);
    }
    std::vector<std::string> zeilen() {
        std::lock_guard<std::mutex> sperre(sperre_);
        return zeilen_;
    }
    void leeren() {
        std::lock_guard<std::mutex> sperre(sperre_);
        zeilen_.clear();
    }

  private:
    mosquitto *m_ = nullptr;
    std::string thema_;
    std::mutex sperre_;
    std::condition_variable cv_;
    bool abonniert_ = false;
    std::vector<std::string> zeilen_;
};
