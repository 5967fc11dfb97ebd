// [[token]] tables of the config: a name, the secret from a file or a
// systemd credential, and a right.
#pragma once

#include "moveltad/rules/zugang.h"

#include <string>
#include <toml++/toml.h>
#include <vector>

// Reads a secret as --token-file does: (option, path, secret, reason).
using geheimnis_leser = bool (*)(const std::string &, const std::string &, std::string &,
                                 std::string &);

// The [[token]] tables in t, read from the file pfad; false with the reason.
bool TOKENS_LESEN(const toml::table &t, const std::string &pfad, geheimnis_leser lesen,
                  std::vector<token_eintrag> &tokens, std::string &grund);

// The tokens a request may bring: the [[token]] entries and the one of
// --token-file, named "token-file", with the right to switch.
std::vector<token_eintrag> ALLE_TOKENS(const std::vector<token_eintrag> &tokens,
                                       const std::string &token_datei_geheimnis);

// Two tokens of one name or one secret; "" when there are none.
std::string TOKENS_DOPPELT(const std::vector<token_eintrag> &tokens);
