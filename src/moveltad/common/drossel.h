// A log line per message from outside is a log flood when a client floods:
// so many lines a window, then one line that says how many were left out.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

class log_drossel {
  public:
    log_drossel(unsigned je_fenster, std::chrono::steady_clock::duration fenster)
        : je_fenster_(je_fenster), fenster_(fenster) {}

    // Whether this line goes out; weg says how many were left out in the
    // window that has just ended (0 if none), to be told first.
    bool zulassen(std::chrono::steady_clock::time_point jetzt, unsigned long &weg);

  private:
    std::mutex mutex_;
    const unsigned je_fenster_;
    const std::chrono::steady_clock::duration fenster_;
    std::chrono::steady_clock::time_point anfang_{};
    bool begonnen_ = false;
    unsigned gezeigt_ = 0;
    unsigned long weg_ = 0;
};
