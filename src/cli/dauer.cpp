/*
 * Turns a duration such as "1.5s" or "200ms" into whole milliseconds using integers only, and
 * refuses what it cannot represent exactly. Accepted values run from 1 ms to 24 hours.
 */
#include "cli/halten.h"

// 24 hours.
static constexpr unsigned long long DAUER_MAX_MS = 24ull * 60 * 60 * 1000;

// ms is written only on success. A unit is required, and so is a digit on each side of a point:
// "5", ".5s" and "5.s" are refused.
bool DAUER_LESEN(const char *text, unsigned &ms) {
    unsigned long long ganz = 0;
    unsigned stellen = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p, ++stellen) {
        ganz = ganz * 10 + static_cast<unsigned long long>(*p - '0');
        // Checked at each digit, so a long number cannot overflow, nor can the later
        // multiplication by 1000.
        if (ganz > DAUER_MAX_MS) {
            return false;
        }
    }
    // The fraction, in thousandths: only whole milliseconds can be held.
    unsigned long long tausendstel = 0;
    unsigned bruch_stellen = 0;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, ++bruch_stellen) {
            if (bruch_stellen == 3) {
                if (*p != '0') {
                    return false;
                }
                // Offsets the loop's increment, keeping the count at 3: "1.5000s" passes,
                // "1.5001s" does not.
                --bruch_stellen; // trailing zeros say nothing
                continue;
            }
            tausendstel = tausendstel * 10 + static_cast<unsigned long long>(*p - '0');
        }
        if (bruch_stellen == 0) {
            return false;
        }
        // Pads to thousandths: ".5" becomes 500, so "1.5s" gives 1 * 1000 + 500 = 1500.
        while (bruch_stellen < 3) {
            tausendstel *= 10;
            ++bruch_stellen;
        }
    }
    if (stellen == 0) {
        return false;
    }
    unsigned long long wert;
    if (p[0] == 'm' && p[1] == 's' && p[2] == '\0') {
        if (tausendstel != 0) {
            return false;
        }
        wert = ganz;
    } else if (p[0] == 's' && p[1] == '\0') {
        wert = ganz * 1000 + tausendstel;
    } else {
        return false;
    }
    if (wert < 1 || wert > DAUER_MAX_MS) {
        return false;
    }
    ms = static_cast<unsigned>(wert);
    return true;
}
