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

bool ROLLO_GEFAHREN(const rollo &r) {
    return r.auf_ms > 0 && r.zu_ms > 0;
}

unsigned ROLLO_WEGZEIT(const rollo &r, int richtung) {
    return richtung > 0 ? r.auf_ms : r.zu_ms;
}

unsigned ROLLO_NACHLAUF(const rollo &r, int richtung) {
    const unsigned weg = ROLLO_WEGZEIT(r, richtung);
    unsigned nach = r.nachlauf_ms >= 0 ? static_cast<unsigned>(r.nachlauf_ms)
                                       : static_cast<unsigned>(std::lround(weg * 0.05));
    const unsigned vorher = r.anlauf_ms + r.kipp_ms + weg;
    if (r.max_lauf_gesetzt) {
        nach = r.max_lauf_ms > vorher ? std::min(nach, r.max_lauf_ms - vorher) : 0;
    }
    return nach;
}

unsigned ROLLO_GRENZE(const rollo &r, int richtung) {
    if (!ROLLO_GEFAHREN(r)) {
        return r.max_lauf_ms;
    }
    return r.anlauf_ms + r.kipp_ms + ROLLO_WEGZEIT(r, richtung) + ROLLO_NACHLAUF(r, richtung);
}

namespace {

// Where the run has brought it by jetzt: nothing moves in the motor's
// delay; then the slats turn to the direction's end, then it travels.
void STAND(const rollo &r, const rollo_lage &l, rollo_uhr::time_point jetzt, double &position,
           double &kippung) {
    position = l.position;
    kippung = l.kippung;
    if (l.richtung == 0 || !ROLLO_GEFAHREN(r) || !l.bekannt) {
        return;
    }
    double lauf = MS(jetzt - l.seit) - r.anlauf_ms;
    if (lauf <= 0) {
        return;
    }
    const double ende = l.richtung > 0 ? 100 : 0;
    kippung = r.kipp_ms > 0 ? kippung : ende; // no slats: no turn to wait for
    if (r.kipp_ms > 0) {
        const double kipp_weg = std::fabs(ende - kippung) * r.kipp_ms / 100.0;
        if (lauf <= kipp_weg) {
            kippung = BEGRENZT(kippung + l.richtung * lauf * 100.0 / r.kipp_ms);
            return;
        }
        kippung = ende;
        lauf -= kipp_weg;
    }
    position = BEGRENZT(position + l.richtung * lauf * 100.0 / ROLLO_WEGZEIT(r, l.richtung));
}

} // namespace

double ROLLO_POSITION(const rollo &r, const rollo_lage &l, rollo_uhr::time_point jetzt) {
    double position = 0, kippung = 0;
    STAND(r, l, jetzt, position, kippung);
    return position;
}

double ROLLO_KIPPUNG(const rollo &r, const rollo_lage &l, rollo_uhr::time_point jetzt) {
    double position = 0, kippung = 0;
    STAND(r, l, jetzt, position, kippung);
    return kippung;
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
        } else if (ROLLO_GEFAHREN(r)) {
            const double ende = l.richtung > 0 ? 100 : 0;
            if (von_selbst && l.ziel >= 0 && wann - l.bis <= PUENKTLICH) {
                // Where it was sent: the time it ran is that, give or take
                // the line's delay, which would add up run after run. One
                // that ended late (the line was lost) ran on, and is
                // reckoned by its time.
                l.position = l.ziel;
                l.kippung = l.ziel_kippung >= 0 ? l.ziel_kippung : ende;
                l.bekannt = true;
            } else if (l.bekannt) {
                double position = 0, kippung = 0;
                STAND(r, l, wann, position, kippung);
                l.position = position;
                l.kippung = kippung;
            } else if (lauf >= r.anlauf_ms + r.kipp_ms + ROLLO_WEGZEIT(r, l.richtung)) {
                l.position = ende;
                l.kippung = ende;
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
    l.ziel_kippung = -1;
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
    if (ROLLO_GEFAHREN(r)) {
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
    const bool gefahren = ROLLO_GEFAHREN(r);
    if (aktion == "open" || aktion == "close") {
        const int richtung = aktion == "open" ? 1 : -1;
        if (!gefahren) {
            plan.richtung = richtung;
            plan.dauer_ms = r.max_lauf_ms;
            return true;
        }
        if (!l.bekannt) {
            // From anywhere, a whole run gets there.
            plan.richtung = richtung;
            plan.dauer_ms = ROLLO_GRENZE(r, richtung);
            plan.ziel = richtung > 0 ? 100 : 0;
            plan.ziel_kippung = plan.ziel;
            return true;
        }
    } else if (aktion == "position" || aktion == "tilt") {
        if (!gefahren) {
            grund = "cover " + r.name + " has no travel time: it has no position";
            return false;
        }
        if (aktion == "tilt" && r.kipp_ms == 0) {
            grund = "cover " + r.name + " has no tilt_time: its slats have no position";
            return false;
        }
        if (!l.bekannt) {
            grund = "cover " + r.name + ": its position is not known; open or close it first";
            return false;
        }
    } else {
        grund = "no such action: " + aktion;
        return false;
    }
    double jetzt_position = 0, jetzt_kippung = 0;
    STAND(r, l, jetzt, jetzt_position, jetzt_kippung);
    double weg_ms = 0; // the way's time, from where it is now
    int richtung = 0;
    if (aktion == "tilt") {
        const double weg = position - jetzt_kippung;
        richtung = weg > 0 ? 1 : -1;
        weg_ms = std::fabs(weg) * r.kipp_ms / 100.0;
        plan.ziel = jetzt_position;
        plan.ziel_kippung = position;
    } else {
        plan.ziel = aktion == "open" ? 100 : aktion == "close" ? 0 : position;
        const double weg = plan.ziel - jetzt_position;
        richtung = aktion == "open" ? 1 : aktion == "close" ? -1 : weg > 0 ? 1 : -1;
        weg_ms = std::fabs(weg) * ROLLO_WEGZEIT(r, richtung) / 100.0;
        // A travel turns the slats to its end first; a position where it
        // stands moves nothing.
        plan.ziel_kippung = richtung > 0 ? 100 : 0;
        if (std::lround(weg_ms) > 0 || aktion != "position") {
            weg_ms += std::fabs(plan.ziel_kippung - jetzt_kippung) * r.kipp_ms / 100.0;
        }
    }
    if (std::lround(weg_ms) == 0) {
        plan = rollo_plan{};
        return true; // there already: it stops
    }
    // The motor's delay, but for what of it has passed when it already
    // runs this way.
    double anlauf = r.anlauf_ms;
    if (l.richtung == richtung) {
        anlauf = std::max(0.0, anlauf - MS(jetzt - l.seit));
    }
    double nach = 0;
    if (aktion != "tilt" && (plan.ziel == 0 || plan.ziel == 100)) {
        nach = ROLLO_NACHLAUF(r, richtung);
    }
    plan.richtung = richtung;
    plan.dauer_ms = static_cast<unsigned>(std::lround(anlauf + weg_ms + nach));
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
