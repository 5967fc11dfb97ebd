// [[cover]] tables of the config file, checked whole.
#pragma once

#include "moveltad/settings/einstellungen.h"

#include <string>
#include <toml++/toml.h>

// Every cover into e.rollos, and its two relays into e.sperren as an
// interlock of their own; false with the reason.
bool ROLLOS_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                  std::string &grund);
