// Small state files: read whole, and replaced whole, so that a crash leaves
// the old file or the new one, never half of one.
#pragma once

#include <string>

// The file's text (at most 1 MiB); a missing file is da = false and no
// error. False with the reason for one that cannot be read.
bool DATEI_LESEN(const std::string &datei, std::string &text, bool &da, std::string &grund);

// Written aside, synced and renamed over datei, the directory synced.
bool DATEI_ERSETZEN(const std::string &datei, const std::string &text, std::string &grund);
