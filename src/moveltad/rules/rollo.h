// Covers (shutters, awnings, gates): an up and a down relay that are an
// interlock of their own, and where the cover stands, estimated from how
// long each ran. The arithmetic alone, with no line and no clock of its own.
#pragma once

#include "moveltad/rules/sperre.h"

#include <chrono>
#include <string>

struct rollo {
    std::string name;    // its id: a path segment and a topic level: A-Z a-z 0-9 _ -
    std::string anzeige; // what people read ("Blind 1"); the id where none is set
    std::string klasse;  // Home Assistant's device_class; "" for none
    relais_ort hoch{};
    relais_ort runter{};
    // The position's travel from 0 to 100 and back; 0: not known, no position.
    unsigned auf_ms = 0;
    unsigned zu_ms = 0;
    unsigned anlauf_ms = 0; // before the motor moves it, at every start
    unsigned kipp_ms = 0;   // the slats' turn from 0 to 100 (venetian blinds); 0: none
    int nachlauf_ms = -1;   // the run on at 0 and 100; -1: 5 % of the way's time
    unsigned totzeit_ms = 500;
    unsigned max_lauf_ms = 120000; // the longest run without travel times
    bool max_lauf_gesetzt = false; // with them, max_run bounds them only when set
};

using rollo_uhr = std::chrono::steady_clock;

// What the cover does, as its relays have shown it.
struct rollo_lage {
    int richtung = 0; // +1 opening, -1 closing, 0 standing
    bool bekannt = false;
    double position = 0;          // 0 closed to 100 open; at the run's start while it runs
    rollo_uhr::time_point seit{}; // when the run started
    rollo_uhr::time_point bis{};  // when a run of ours ends by itself; {} for none
    double ziel = -1;             // where that run ends, with a travel time
    double kippung = 0;           // the slats, 0 closed to 100 open; at the run's start
    double ziel_kippung = -1;     // where that run leaves them
    int am_ende = 0;              // without one: +1 or -1 after a whole run, else 0
    bool unsicher = false;        // the run's end was not seen: its length is not known
};

// A name that can be a URL's path segment and a topic level as it is.
bool ROLLO_NAME_GUELTIG(const std::string &name);

// It has travel times, and so a position.
bool ROLLO_GEFAHREN(const rollo &r);

// The way's time in a direction (+1 up, -1 down), and the run on at an end
// there: as set, or 5 % of the way's time; cut so that a whole run keeps
// within a max_run that is set.
unsigned ROLLO_WEGZEIT(const rollo &r, int richtung);
unsigned ROLLO_NACHLAUF(const rollo &r, int richtung);
// The longest its relay of that direction may stay on: a whole run with
// its delay, its tilt and its overrun; max_run without travel times.
unsigned ROLLO_GRENZE(const rollo &r, int richtung);

// The position and the slats now (while it runs, as far as they have
// come: the motor's delay first, then the slats turn, then it travels);
// only worth anything while l.bekannt.
double ROLLO_POSITION(const rollo &r, const rollo_lage &l, rollo_uhr::time_point jetzt);
double ROLLO_KIPPUNG(const rollo &r, const rollo_lage &l, rollo_uhr::time_point jetzt);

// The relays seen at wann: a new direction ends the run before it (its
// position reckoned) and starts the next. After a luecke (the relays not
// seen for a while: a restart, a lost line) a change happened at a time
// not known, and so does the position.
void ROLLO_SEHEN(const rollo &r, rollo_lage &l, int richtung, rollo_uhr::time_point wann,
                 bool luecke = false);

// "opening", "closing", "open", "closed" or "stopped".
std::string ROLLO_ZUSTAND(const rollo &r, const rollo_lage &l);

// What a command does: a run up (+1) or down (-1) for dauer_ms ending at
// ziel (-1 without a travel time) with the slats at ziel_kippung, or a stop
// (0). "open", "close", "stop", "position" to position, "tilt" to
// position as the slats' value. False with the reason.
struct rollo_plan {
    int richtung = 0;
    unsigned dauer_ms = 0;
    double ziel = -1;
    double ziel_kippung = -1;
};
bool ROLLO_PLANEN(const rollo &r, const rollo_lage &l, const std::string &aktion, int position,
                  rollo_uhr::time_point jetzt, rollo_plan &plan, std::string &grund);
