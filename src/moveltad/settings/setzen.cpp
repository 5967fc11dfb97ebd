/*
 * Turns a key's text into a duration or a bounded number, or else fails with a reason that opens
 * with the option's name.
 */
#include "moveltad/settings/setzen.h"

#include "moveltad/rules/leser.h"

bool DAUER_SETZEN(const char *name, const std::string &text, const char *beispiel, unsigned &ms,
                  std::string &grund) {
    if (DAUER_TEXT_LESEN(text, ms)) {
        return true;
    }
    grund = std::string("--") + name + ": '" + text + "' is no duration such as " + beispiel;
    return false;
}

bool ZAHL_SETZEN(const char *name, const std::string &text, std::size_t stellen, unsigned long min,
                 unsigned long max, unsigned long &zahl, std::string &grund) {
    // The order matters: std::stoul throws on empty text and would accept a sign, so length and
    // digits are checked first. stellen must stay small enough that the value fits unsigned long.
    if (text.empty() || text.size() > stellen ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < min ||
        std::stoul(text) > max) {
        grund = std::string("--") + name + ": '" + text + "' is not a number from " +
                std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    zahl = std::stoul(text);
    return true;
}
