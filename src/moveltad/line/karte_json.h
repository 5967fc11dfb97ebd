// The API's objects: a card, the line with its cards, and the line's state.
#pragma once

#include "moveltad/line/dienst.h"
#include "moveltad/settings/einstellungen.h"

#include <nlohmann/json.hpp>

// {"card":1,"info":16,"relays":[8 booleans, relay 1 first],"pattern":"relay 8
// first, as -s reads it","names":[8 strings or null]}; a card whose state is
// not known has "relays" and "pattern" null and a "reason".
nlohmann::json KARTE_JSON(const karten_stand &k, const einstellungen &e);

// {"device":…,"online":bool,"cards":[card objects]}
nlohmann::json LINIE_JSON(const linien_stand &s, const einstellungen &e);

// {"online":bool,"reason":why it is down, or null}: the line's event.
nlohmann::json LINIE_ZUSTAND_JSON(const linien_stand &s);
