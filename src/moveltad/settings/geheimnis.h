// A secret from a file: the token, the MQTT password, a [[token]]'s.
#pragma once

#include <string>

// It must be a regular file that only its owner may read; blanks, line
// ends and a BOM around it are not part of it. option names it in the
// reason.
bool GEHEIMNIS_LESEN(const std::string &option, const std::string &pfad, std::string &geheimnis,
                     std::string &grund);
