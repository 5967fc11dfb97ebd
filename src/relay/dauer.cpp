/*
 * Parses durations such as "1h30m" or "1.5s" into whole milliseconds, in integer arithmetic
 * throughout. Each round of the loop takes a number, an optional fraction and a unit, and adds
 * them to the sum. The output is written only when the whole text has passed.
 */
#include "relay/dauer.h"

// 24 hours.
static constexpr unsigned long long DAUER_MAX_MS = 24ull * 60 * 60 * 1000;

// The units, largest first; a duration names each at most once, in this order.
struct einheit {
    const char *name;
    unsigned long long ms;
};
static const einheit einheiten[] = {
    {"h", 60ull * 60 * 1000},
    {"m", 60ull * 1000},
    {"s", 1000},
    {"ms", 1},
};
static constexpr int EINHEITEN = sizeof einheiten / sizeof einheiten[0];

// The unit at p, longest name first ("ms" before "m"); -1 if none.
static int EINHEIT_LESEN(const char *&p) {
    int beste = -1;
    unsigned laenge = 0;
    for (int i = 0; i < EINHEITEN; ++i) {
        unsigned n = 0;
        while (einheiten[i].name[n] != '\0' && p[n] == einheiten[i].name[n]) {
            ++n;
        }
        // For "ms" the row "m" matches with length 1 and "ms" then beats it with 2. Without a
        // match p stays where it is.
        if (einheiten[i].name[n] == '\0' && n > laenge) {
            beste = i;
            laenge = n;
        }
    }
    p += laenge;
    return beste;
}

bool DAUER_LESEN(const char *text, unsigned &ms) {
    unsigned long long summe = 0;
    int naechste = 0; // the first unit still allowed
    const char *p = text;
    do {
        unsigned long long ganz = 0;
        unsigned stellen = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++stellen) {
            ganz = ganz * 10 + static_cast<unsigned long long>(*p - '0');
            // Checked at each digit, so ganz cannot overflow however long the number is.
            if (ganz > DAUER_MAX_MS) {
                return false;
            }
        }
        // The fraction as zaehler / nenner; trailing zeros say nothing.
        unsigned long long zaehler = 0;
        unsigned long long nenner = 1;
        if (*p == '.') {
            unsigned bruch_stellen = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p, ++bruch_stellen) {
                // After nine digits only zeros may follow. This keeps zaehler below 10^9, so its
                // product with the largest unit, 3600000, fits 64 bits.
                if (nenner >= 1000000000ull) {
                    if (*p != '0') {
                        return false;
                    }
                    continue;
                }
                zaehler = zaehler * 10 + static_cast<unsigned long long>(*p - '0');
                nenner *= 10;
            }
            if (bruch_stellen == 0) {
                return false;
            }
        }
        // Empty text and ".5s" end here, since a digit must come before the point.
        if (stellen == 0) {
            return false;
        }
        int e = EINHEIT_LESEN(p);
        // Refuses a missing unit too, as -1 is below any naechste, so e is a valid index from here
        // on. In "30m1h" the h has index 0 where 2 is the least allowed.
        if (e < naechste) {
            return false;
        }
        naechste = e + 1;
        // Only whole milliseconds can be held.
        if (zaehler * einheiten[e].ms % nenner != 0) {
            return false;
        }
        summe += ganz * einheiten[e].ms + zaehler * einheiten[e].ms / nenner;
        if (summe > DAUER_MAX_MS) {
            return false;
        }
    } while (*p != '\0');
    // A zero duration such as "0s" is an error here.
    if (summe < 1) {
        return false;
    }
    // The cap of 86400000 fits a 32-bit unsigned.
    ms = static_cast<unsigned>(summe);
    return true;
}
