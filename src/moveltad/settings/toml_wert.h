// What a TOML value of the config file is, and a duration as TOML gives
// it: a string with a unit, or an integer of seconds.
#pragma once

#include <initializer_list>
#include <string>
#include <toml++/toml.h>
#include <vector>

// "a string", "an integer", ... for the reason of a wrong type.
std::string TOML_ART(const toml::node &n);

// A duration's text for DAUER_TEXT_LESEN: a string as it is, an integer
// of seconds as "Ns"; false for any other type, with the reason.
bool TOML_DAUER(const toml::node &n, const std::string &schluessel, std::string &text,
                std::string &grund);

// The config's [[name]] tables, each with no key but those in bekannt:
// none where the config has no such key. False with the reason (an
// unknown key's control characters escaped) when name is no list of
// tables or a table has another key.
bool TOML_TABELLEN(const toml::table &t, const std::string &pfad, const std::string &name,
                   std::initializer_list<const char *> bekannt,
                   std::vector<const toml::table *> &tabellen, std::string &grund);
