// The small readers of what reaches the service, without I/O: a path's
// card, relay or cover, the bodies that switch, and the texts HTTP and MQTT
// share (numbers, patterns, durations). Kept apart so they can be fuzzed.
#pragma once

#include <string>

// /api/cards[/N[/relays/R[/value]]]
struct pfad {
    bool karten = false; // /api/cards itself
    int karte = -1;      // 0 to 255
    int relais = -1;     // 1 to 8
    bool wert = false;   // .../value
    std::string rollo;   // /api/covers/ID
};

bool PFAD_LESEN(const std::string &url, pfad &p);

// /api/covers/ID: the id, when it can be a cover's.
bool ROLLO_PFAD_LESEN(const std::string &url, std::string &name);

// A card or relay number in a path or topic: a plain decimal from min to
// max, without sign, blanks or leading zeros.
bool NUMMER_LESEN(const std::string &text, int min, int max, int &wert);

// 8 characters of the -s language.
bool MUSTER_LESEN(const std::string &text, std::string &muster);

// {"pattern":"010r0xt1"}.
bool MUSTER_KOERPER_LESEN(const std::string &koerper, std::string &muster);

// {"state":"on"|"off"|"toggle"} and optionally "for":"500ms": the pattern
// character for the relay ('1', '0', 't') and the pulse (0 for none).
bool BEFEHL_KOERPER_LESEN(const std::string &koerper, char &zeichen, unsigned &halten_ms);

// {"action":"open"|"close"|"stop"}, {"position":0…100} as aktion
// "position" or {"tilt":0…100} as aktion "tilt"; nothing else beside it.
bool ROLLO_KOERPER_LESEN(const std::string &koerper, std::string &aktion, int &position);

// OPEN, CLOSE or STOP, in any case, as the action.
bool ROLLO_BEFEHL_LESEN(const std::string &text, std::string &aktion);

// Exactly 0 or 1, as labgrid sends it.
bool WERT_KOERPER_LESEN(const std::string &koerper, char &zeichen);

// A duration as --for takes it ("30s", "5m"), or "0" for none.
bool DAUER_TEXT_LESEN(const std::string &text, unsigned &ms);
