// Wall-clock milliseconds: the moments the line's files keep, so that a
// restart, whose steady clock starts anew, counts from the same ones.
#pragma once

#include <chrono>

inline long long WAND_MS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
