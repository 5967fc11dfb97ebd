// What a TOML value of the config file is, and a duration as TOML gives
// it: a string with a unit, or an integer of seconds.
#pragma once

#include <string>
#include <toml++/toml.h>

// "a string", "an integer", ... for the reason of a wrong type.
std::string TOML_ART(const toml::node &n);

// A duration's text for DAUER_TEXT_LESEN: a string as it is, an integer
// of seconds as "Ns"; false for any other type, with the reason.
bool TOML_DAUER(const toml::node &n, const std::string &schluessel, std::string &text,
                std::string &grund);
