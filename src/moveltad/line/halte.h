// Relays held for a while (pulses) and put back afterwards: the list, and a
// file that keeps it across a crash or a restart, written whole.
#pragma once

#include "moveltad/line/verlauf.h"

#include <chrono>
#include <string>
#include <vector>

struct halt {
    unsigned char karte = 0;
    int relais = 0;                                // 1 to 8
    bool zurueck = false;                          // the state to put back
    bool gehalten = false;                         // the state while held
    std::chrono::steady_clock::time_point frist{}; // when to put it back
    long long wand_ms = 0;                         // the same, in wall-clock ms
    long long ab_wand_ms = 0;                      // when it began, wall-clock ms; 0 not known
    bool gemeldet = false;                         // a failed put-back is logged once
    bool aufgeben = false;                         // its put-back would break an interlock: it ends
    ausloeser wer;                                 // what started it, for the history
    // Journaled before its frame went out: its length, which a restart
    // counts from its own start (the frame left at some moment before).
    long long offen_ms = 0;
};

// When a relay of an interlock went off, or may have: its dead time counts
// from then, across a restart too.
struct aus_zeit {
    unsigned char karte = 0;
    int relais = 0;
    long long wand_ms = 0; // wall-clock ms
};

// When a cover's relay went on, or may have: its run's bound counts from
// then, across a restart too.
struct an_zeit {
    unsigned char karte = 0;
    int relais = 0;
    long long wand_ms = 0; // wall-clock ms
};

// The holds' file in dir for the line with this id ("" without a dir).
std::string HALTE_DATEI(const std::string &dir, const std::string &id);

// The holds kept in datei, their deadlines made steady again, the
// last-off times and the covers' ons; a missing file is none. False with
// the reason for a file that cannot be read.
bool HALTE_LADEN(const std::string &datei, std::vector<halt> &halte, std::vector<aus_zeit> &aus,
                 std::vector<an_zeit> &an, std::string &grund);

// The holds into datei: written aside, synced and renamed, so that a crash
// leaves the old list or the new one, never half of one.
bool HALTE_SPEICHERN(const std::string &datei, const std::vector<halt> &halte,
                     const std::vector<aus_zeit> &aus, const std::vector<an_zeit> &an,
                     std::string &grund);
