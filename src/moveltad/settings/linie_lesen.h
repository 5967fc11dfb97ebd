// The keys and tables of the line's part: its device, poll, trust, state
// directory and history, the power-on rule, the relays' names and the
// interlocks.
#pragma once

#include "moveltad/settings/einstellungen.h"

#include <string>
#include <toml++/toml.h>

// --state-dir, else the unit's StateDirectory=; a directory this user can
// write. wert is null when not given.
bool STATE_DIR_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);

// [[relay]] tables: card, relay and name, each relay named once.
bool NAMEN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                 std::string &grund);

// [[interlock]] tables: relays = ["CARD/RELAY", ...], two or more, and
// dead_time, a duration above 0 (500ms unless given).
bool SPERREN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                   std::string &grund);

// --power-on: keep, off or restore. wert is null when not given.
bool EINSCHALTEN_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);

// [[card]] tables: card (0 to 255) and power_on, its power-on rule.
bool KARTEN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                  std::string &grund);
