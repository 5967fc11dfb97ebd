// What most keys' rows do with their value: a duration or a number in a
// range, with the reason named after the key. wert is null when the key
// was not given.
#pragma once

#include <cstddef>
#include <string>

// '--NAME: 'TEXT' is no duration such as BEISPIEL'.
bool DAUER_SETZEN(const char *name, const std::string &text, const char *beispiel, unsigned &ms,
                  std::string &grund);

// A plain decimal of at most stellen digits from min to max, else
// '--NAME: 'TEXT' is not a number from MIN to MAX'.
bool ZAHL_SETZEN(const char *name, const std::string &text, std::size_t stellen, unsigned long min,
                 unsigned long max, unsigned long &zahl, std::string &grund);
