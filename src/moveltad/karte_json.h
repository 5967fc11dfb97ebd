// The API's objects: a card, and the line with its cards.
#pragma once

#include "moveltad/dienst.h"
#include "moveltad/einstellungen.h"

#include <nlohmann/json.hpp>

// {"card":1,"info":16,"relays":[8 booleans, relay 1 first],"pattern":"relay 8
// first, as -s reads it","names":[8 strings or null]}; a card whose state is
// not known has "relays" and "pattern" null and a "reason".
nlohmann::json KARTE_JSON(const karten_stand &k, const einstellungen &e);

// {"device":…,"online":bool,"cards":[card objects]}
nlohmann::json LINIE_JSON(const linien_stand &s, const einstellungen &e);
