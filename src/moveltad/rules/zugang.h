// Who may do what over HTTP: tokens with names and rights. A secret is
// compared in constant time and never logged; the history names the token.
#pragma once

#include <string>
#include <vector>

// read: cards, covers, events, history, metrics; switch: all that, and
// switching.
enum class recht { lesen, schalten };

struct token_eintrag {
    std::string name;
    std::string geheim;
    recht r = recht::schalten;
};

const char *RECHT_NAME(recht r);
// "read" or "switch"; false for anything else.
bool RECHT_LESEN(const std::string &text, recht &r);

// Whether vorgelegt is geheim, in time that depends on vorgelegt's length
// alone: not on where they differ, nor on geheim's length.
bool GLEICH_ZEITFEST(const std::string &vorgelegt, const std::string &geheim);

// The entry whose secret vorgelegt is, or null. Every entry is compared,
// so the time does not tell which one matched.
const token_eintrag *TOKEN_FINDEN(const std::vector<token_eintrag> &tokens,
                                  const std::string &vorgelegt);
