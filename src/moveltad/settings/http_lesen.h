// The keys of the HTTP door's part: where it listens, its token and its
// event streams. wert is null when a key was not given.
#pragma once

#include "moveltad/settings/einstellungen.h"

#include <string>

bool LISTEN_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);

// --token-file, else systemd's credential token; no two tokens alike with
// the [[token]] entries (read before, with the file).
bool TOKEN_DATEI_SETZEN(const std::string *wert, einstellungen &e, std::string &grund);

// Once all is read: an address beyond loopback needs a token.
bool HTTP_PRUEFEN(const einstellungen &e, std::string &grund);
