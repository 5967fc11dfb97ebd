// The chain's frame log with times (movelta-sim -T): frames as they came,
// and the set frames among them, for tests that measure what happened when.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Now on the clock the chain logs by, to compare with its frames' times.
inline double monotonic_now() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct timed_frame {
    double at; // seconds, monotonic
    std::string frame;
};

// Frames logged with --log-time: "SECONDS BYTES".
inline std::vector<timed_frame> timed(const std::vector<std::string> &lines) {
    std::vector<timed_frame> out;
    for (const std::string &l : lines) {
        const std::size_t space = l.find(' ');
        if (space != std::string::npos) {
            out.push_back({std::stod(l.substr(0, space)), l.substr(space + 1)});
        }
    }
    return out;
}

// Only the set frames, with their times.
inline std::vector<timed_frame> timed_sets(const std::vector<std::string> &lines) {
    std::vector<timed_frame> out;
    for (const timed_frame &f : timed(lines)) {
        if (f.frame.compare(0, 2, "03") == 0) {
            out.push_back(f);
        }
    }
    return out;
}

inline std::vector<std::string> frames_of(const std::vector<timed_frame> &t) {
    std::vector<std::string> out;
    for (const timed_frame &f : t) {
        out.push_back(f.frame);
    }
    return out;
}

// The set frame of a card and its relay byte, as the chain logs it.
inline std::string set_frame(unsigned card, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof text, "03 %02x %02x %02x", card & 0xffu, value & 0xffu,
                  (3 ^ card ^ value) & 0xffu);
    return text;
}

// The frames that came after a moment.
inline std::vector<timed_frame> after(const std::vector<timed_frame> &t, double at) {
    std::vector<timed_frame> out;
    for (const timed_frame &f : t) {
        if (f.at > at) {
            out.push_back(f);
        }
    }
    return out;
}
