// Folder rules/: pure rules and readers without I/O (interlock groups,
// covers' reckoning, tokens and rights, the readers of paths, patterns and
// bodies), tested as tables. May use the relay arithmetic alone.
//
// Interlocks: relays of a group that must never be on together, with a dead
// time between one going off and another coming on. The rule itself, with
// no line: the line's thread asks it before every set.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A relay by its card (0 to 255) and number (1 to 8).
using relais_ort = std::pair<int, int>;

struct sperr_gruppe {
    std::vector<relais_ort> relais; // two or more
    unsigned totzeit_ms = 500;
};

// "CARD/RELAY" as a relay; false when it is not one.
bool SPERR_RELAIS_LESEN(const std::string &text, relais_ort &ort);

// A relay as "CARD/RELAY".
std::string SPERR_TEXT(const relais_ort &ort);

// Whether any group names a relay of the card.
bool SPERRE_BETRIFFT(const std::vector<sperr_gruppe> &gruppen, int karte);

// The relays of the card's state that break a group (two or more of it on
// together), as "relays 1/1 and 1/2"; "" if none.
std::string SPERRE_VERLETZT(const std::vector<sperr_gruppe> &gruppen, int karte,
                            unsigned char relais);

// The other relays of every group that holds ort, each with the group's dead
// time (the longest, for a relay in several groups with ort).
std::vector<std::pair<relais_ort, unsigned>> SPERR_PARTNER(const std::vector<sperr_gruppe> &gruppen,
                                                           const relais_ort &ort);
