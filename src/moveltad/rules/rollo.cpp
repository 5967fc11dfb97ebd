#include "moveltad/rules/rollo.h"

#include <algorithm>
#include <cmath>

namespace {

double MS(rollo_uhr::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// How late a run's end may be seen and still count as on time.
constexpr auto PUENKTLICH = std::chrono::milliseconds(250);
// How early: times kept across a restart are whole milliseconds of the
// wall clock, and a run's start and its hold's end are kept apart.
constexpr auto SPIEL = std::chrono::milliseconds(5);

double BEGRENZT(double position) {
    return std::min(100.0, std::max(0.0, position));
}

} // namespace

bool ROLLO_NAME_GUELTIG(const std::string &name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

double ROLLO_POSITION(const rollo &r, const rollo_lage &l, rollo_uhr::time_point jetzt) {
    if (l.richtung == 0 || r.fahrzeit_ms == 0 || !l.bekannt) {
        return l.position;
    }
    return BEGRENZT(l.position + l.richtung * MS(jetzt - l.seit) * 100.0 / r.fahrzeit_ms);
}

void ROLLO_SEHEN(const rollo &r, rollo_lage &l, int richtung, rollo_uhr::time_point wann,
                 bool luecke) {
    if (richtung == l.richtung) {
        return;
    }
    if (luecke) {
        if (l.richtung != 0) {
            l.unsicher = true; // it ended unseen
        } else {
            l.bekannt = false; // it started unseen
            l.am_ende = 0;
        }
    }
    if (l.richtung != 0) {
        // The run before ends here.
        const double lauf = MS(wann - l.seit + SPIEL);
        const bool von_selbst = l.bis != rollo_uhr::time_point{} && wann + SPIEL >= l.bis;
        if (l.unsicher) {
            l.bekannt = false;
            l.am_ende = 0;
        } else if (r.fahrzeit_ms > 0) {
            if (von_selbst && l.ziel >= 0 && wann - l.bis <= PUENKTLICH) {
                // Where it was sent: the time it ran is that, give or take
                // the line's delay, which would add up run after run. One
                // that ended late (the line was lost) ran on, and is
                // reckoned by its time.
                l.position = l.ziel;
                l.bekannt = true;
            } else if (l.bekannt) {
                l.position = ROLLO_POSITION(r, l, wann);
            } else if (lauf >= r.fahrzeit_ms) {
                l.position = l.richtung > 0 ? 100 : 0;
                l.bekannt = true;
            }
        } else {
            l.am_ende = von_selbst || lauf >= r.max_lauf_ms ? l.richtung : 0;
        }
    }
    l.richtung = richtung;
    l.seit = wann;
    l.bis = {};
    l.ziel = -1;
    l.unsicher = false;
    if (richtung != 0) {
        l.am_ende = 0;
    }
}

std::string ROLLO_ZUSTAND(const rollo &r, const rollo_lage &l) {
    if (l.richtung != 0) {
        return l.richtung > 0 ? "opening" : "closing";
    }
    int ende = 0;
    if (r.fahrzeit_ms > 0) {
        const long stelle = l.bekannt ? std::lround(l.position) : -1;
        ende = stelle == 100 ? 1 : stelle == 0 ? -1 : 0;
    } else {
        ende = l.am_ende;
    }
    return ende > 0 ? "open" : ende < 0 ? "closed" : "stopped";
}

namespace {

bool PLANEN(const rollo &r, const rollo_lage &l, const std::string &aktion, int position,
            rollo_uhr::time_point jetzt, rollo_plan &plan, std::string &grund) {
    plan = rollo_plan{};
    if (aktion == "stop") {
        return true;
    }
    double ziel = 0;
    if (aktion == "open" || aktion == "close") {
        ziel = aktion == "open" ? 100 : 0;
        if (r.fahrzeit_ms == 0) {
            plan.richtung = aktion == "open" ? 1 : -1;
            plan.dauer_ms = r.max_lauf_ms;
            return true;
        }
        if (!l.bekannt) {
            // From anywhere, a whole run gets there.
            plan.richtung = aktion == "open" ? 1 : -1;
            plan.dauer_ms = r.fahrzeit_ms;
            plan.ziel = ziel;
            return true;
        }
    } else if (aktion == "position") {
        if (r.fahrzeit_ms == 0) {
            grund = "cover " + r.name + " has no travel time: it has no position";
            return false;
        }
        if (!l.bekannt) {
            grund = "cover " + r.name + ": its position is not known; open or close it first";
            return false;
        }
        ziel = position;
    } else {
        grund = "no such action: " + aktion;
        return false;
    }
    const double weg = ziel - ROLLO_POSITION(r, l, jetzt);
    const auto dauer = static_cast<unsigned>(std::lround(std::fabs(weg) * r.fahrzeit_ms / 100.0));
    if (dauer == 0) {
        return true; // there already: it stops
    }
    plan.richtung = weg > 0 ? 1 : -1;
    plan.dauer_ms = dauer;
    plan.ziel = ziel;
    return true;
}

} // namespace

bool ROLLO_PLANEN(const rollo &r, const rollo_lage &l, const std::string &aktion, int position,
                  rollo_uhr::time_point jetzt, rollo_plan &plan, std::string &grund) {
    if (!PLANEN(r, l, aktion, position, jetzt, plan, grund)) {
        return false;
    }
    // Open while opening (close while closing) keeps the running hold's end:
    // a command again never lengthens a run.
    if ((aktion == "open" || aktion == "close") && plan.richtung != 0 &&
        plan.richtung == l.richtung && l.bis > jetzt) {
        const auto rest = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(l.bis - jetzt).count());
        plan.dauer_ms = std::max(1u, std::min(plan.dauer_ms, rest));
    }
    return true;
}
