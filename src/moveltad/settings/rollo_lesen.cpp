/*
 * Turns each [[cover]] table into a rollo, checking names, relays and times in that order. A cover
 * adds to three places in the settings: itself to the covers, a name for each of its relays unless
 * one is set, and its pair of relays as an interlock with the cover's dead time. Each cover is
 * compared with those accepted before it, so in a clash it is the later one that is reported.
 */
#include "moveltad/settings/rollo_lesen.h"

#include "moveltad/common/text.h"
#include "moveltad/rules/leser.h"
#include "moveltad/settings/toml_wert.h"

#include <algorithm>

namespace {

// 60 * 60 * 1000. DAUER_NEHMEN also picks its wording by it: a limit other than this one is
// reported as 60s.
constexpr unsigned STUNDE_MS = 3600000;

// Home Assistant's device classes of a cover.
constexpr const char *KLASSEN[] = {"awning", "blind", "curtain", "damper",  "door",
                                   "garage", "gate",  "shade",   "shutter", "window"};

// A duration key: absent keeps ms; otherwise above 0 (or 0 too, with
// null) and up to hoechstens.
bool DAUER_NEHMEN(const toml::table &c, const char *schluessel, unsigned hoechstens,
                  const std::string &wo, unsigned &ms, std::string &grund, bool null = false) {
    if (!c.contains(schluessel)) {
        return true;
    }
    std::string text;
    if (!TOML_DAUER(*c.get(schluessel), schluessel, text, grund)) {
        grund.insert(0, wo + ": ");
        return false;
    }
    // Read into a local first, so ms keeps its value on failure. With a limit of 60000, "90s" is
    // 90000 and is refused; a zero passes only with null set.
    unsigned wert = 0;
    if (!DAUER_TEXT_LESEN(text, wert) || (wert == 0 && !null) || wert > hoechstens) {
        grund = wo + ": " + schluessel + " '" + LOG_TEXT(text) + "' is no duration " +
                (null ? "from 0" : "above 0") + " and up to " +
                (hoechstens == STUNDE_MS ? "1h" : "60s") + ", such as " + (null ? "300ms" : "20s");
        return false;
    }
    ms = wert;
    return true;
}

bool RELAIS_NEHMEN(const toml::table &c, const char *schluessel, const std::string &wo,
                   relais_ort &ort, std::string &grund) {
    // A missing key, a value that isn't a string and a malformed text end alike, so both relays of
    // a cover must be given.
    auto text = c[schluessel].value<std::string>();
    if (!text || !SPERR_RELAIS_LESEN(*text, ort)) {
        grund = wo + ": " + schluessel + " '" + LOG_TEXT(text.value_or("")) +
                "' is not CARD/RELAY with a card from 0 to 255 and a relay from 1 to 8";
        return false;
    }
    return true;
}

} // namespace

bool ROLLOS_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                  std::string &grund) {
    std::vector<const toml::table *> liste;
    if (!TOML_TABELLEN(t, pfad, "cover",
                       {"id", "name", "device_class", "up", "down", "travel", "open_time",
                        "close_time", "motor_delay", "end_overrun", "tilt_time", "dead_time",
                        "max_run"},
                       liste, grund)) {
        return false;
    }
    for (const toml::table *c : liste) {
        std::string wo = "--config: " + pfad + ": [[cover]]";
        rollo r;
        // The id is the name, unless it is set apart: then the name is for
        // people alone.
        auto name = (*c)["name"].value<std::string>();
        // Whether the key is there decides, not its value, so an id of the wrong type is an error
        // and doesn't fall back to the name.
        const bool mit_id = c->contains("id");
        if (mit_id) {
            auto id = (*c)["id"].value<std::string>();
            if (!id || !ROLLO_NAME_GUELTIG(*id)) {
                grund = wo + ": id '" + LOG_TEXT(id.value_or("")) +
                        "' must be 1 to 64 of A-Z, a-z, 0-9, _ and - (it is a path segment and a "
                        "topic level)";
                return false;
            }
            r.name = *id;
            if (c->contains("name") && (!name || name->empty() || name->size() > 64 ||
                                        std::any_of(name->begin(), name->end(), [](char z) {
                                            // The cast matters where char is signed: the bytes of
                                            // an umlaut in UTF-8 would be negative, so below 0x20,
                                            // and be taken for control characters.
                                            return static_cast<unsigned char>(z) < 0x20 ||
                                                   z == 0x7f;
                                        }))) {
                grund = wo + " " + r.name + ": name '" + LOG_TEXT(name.value_or("")) +
                        "' must be 1 to 64 bytes of text without control characters";
                return false;
            }
            // With no name beside the id, people see the id.
            r.anzeige = name.value_or(r.name);
        } else {
            if (!name || !ROLLO_NAME_GUELTIG(*name)) {
                grund = wo + ": name '" + LOG_TEXT(name.value_or("")) +
                        "' must be 1 to 64 of A-Z, a-z, 0-9, _ and - (it is a path segment and a "
                        "topic level), or set an id beside it";
                return false;
            }
            r.name = *name;
            r.anzeige = *name;
        }
        // From here on each reason that starts with wo names the cover.
        wo += " " + r.name;
        // Only r.name must be unique: an id can clash with another cover's plain name, while two
        // covers with ids may share the name shown.
        for (const rollo &x : e.rollos) {
            if (x.name == r.name) {
                grund = "--config: " + pfad + ": two covers " +
                        (mit_id ? "have the id " : "are named ") + r.name;
                return false;
            }
        }
        if (c->contains("device_class")) {
            auto klasse = (*c)["device_class"].value<std::string>();
            if (!klasse || std::find_if(std::begin(KLASSEN), std::end(KLASSEN), [&](const char *k) {
                               return *klasse == k;
                           }) == std::end(KLASSEN)) {
                grund = wo + ": device_class '" + LOG_TEXT(klasse.value_or("")) + "' is not one of";
                for (const char *k : KLASSEN) {
                    grund += k == KLASSEN[0] ? " " : ", ";
                    grund += k;
                }
                return false;
            }
            r.klasse = *klasse;
        }
        if (!RELAIS_NEHMEN(*c, "up", wo, r.hoch, grund) ||
            !RELAIS_NEHMEN(*c, "down", wo, r.runter, grund)) {
            return false;
        }
        if (r.hoch == r.runter) {
            grund = wo + ": up and down are the same relay " + SPERR_TEXT(r.hoch);
            return false;
        }
        // Looking at earlier covers is enough, as later ones are checked against this one in their
        // turn.
        for (const rollo &x : e.rollos) {
            for (const relais_ort &o : {r.hoch, r.runter}) {
                if (o == x.hoch || o == x.runter) {
                    grund = wo + ": relay " + SPERR_TEXT(o) + " is in cover " + x.name + " too";
                    return false;
                }
            }
        }
        unsigned reise = 0, nachlauf = 0;
        // Only motor_delay and end_overrun may be 0, hence the true at the end of their calls.
        if (!DAUER_NEHMEN(*c, "travel", STUNDE_MS, wo, reise, grund) ||
            !DAUER_NEHMEN(*c, "open_time", STUNDE_MS, wo, r.auf_ms, grund) ||
            !DAUER_NEHMEN(*c, "close_time", STUNDE_MS, wo, r.zu_ms, grund) ||
            !DAUER_NEHMEN(*c, "motor_delay", 60000, wo, r.anlauf_ms, grund, true) ||
            !DAUER_NEHMEN(*c, "end_overrun", 60000, wo, nachlauf, grund, true) ||
            !DAUER_NEHMEN(*c, "tilt_time", 60000, wo, r.kipp_ms, grund) ||
            !DAUER_NEHMEN(*c, "dead_time", 60000, wo, r.totzeit_ms, grund) ||
            !DAUER_NEHMEN(*c, "max_run", STUNDE_MS, wo, r.max_lauf_ms, grund)) {
            return false;
        }
        // travel is both times; either of its own overrides it.
        r.auf_ms = c->contains("open_time") ? r.auf_ms : reise;
        // travel = 20s with close_time = 18s gives 20000 up and 18000 down.
        r.zu_ms = c->contains("close_time") ? r.zu_ms : reise;
        // Both 0 is a cover without times and is allowed; open_time alone leaves the other at 0
        // and is refused.
        if ((r.auf_ms == 0) != (r.zu_ms == 0)) {
            grund = wo + ": open_time and close_time go together (or travel for both)";
            return false;
        }
        if (!ROLLO_GEFAHREN(r)) {
            // Refused by name, so that a key which needs travel times isn't dropped in silence.
            for (const char *k : {"motor_delay", "end_overrun", "tilt_time"}) {
                if (c->contains(k)) {
                    grund = wo + ": " + k +
                            " needs travel times (travel, or open_time and "
                            "close_time)";
                    return false;
                }
            }
        }
        // -1 stands for not given, since 0 is a valid overrun. The value is at most 60000, so it
        // fits an int.
        r.nachlauf_ms = c->contains("end_overrun") ? static_cast<int>(nachlauf) : -1;
        r.max_lauf_gesetzt = c->contains("max_run");
        if (ROLLO_GEFAHREN(r) && r.max_lauf_gesetzt) {
            for (int richtung : {1, -1}) {
                // 500 ms of motor_delay, 1500 of tilt_time and a way of 30000 make 32000: a
                // max_run of 30s is refused, while 32s is just enough and passes. Up and down are
                // checked apart, as their times may differ.
                const unsigned lauf = r.anlauf_ms + r.kipp_ms + ROLLO_WEGZEIT(r, richtung);
                if (lauf > r.max_lauf_ms) {
                    grund = wo + ": max_run " + std::to_string(r.max_lauf_ms) +
                            " ms is shorter than a whole run " + (richtung > 0 ? "up" : "down") +
                            " (motor_delay, tilt_time and " +
                            (richtung > 0 ? "open_time" : "close_time") + ": " +
                            std::to_string(lauf) + " ms)";
                    return false;
                }
            }
        }
        // Its relays read as what they do, unless the config names them.
        e.namen.emplace(r.hoch, r.anzeige + " up");
        e.namen.emplace(r.runter, r.anzeige + " down");
        e.rollos.push_back(r);
        // Locks the up and down relays against each other without an [[interlock]] entry in the
        // file.
        e.sperren.push_back({{r.hoch, r.runter}, r.totzeit_ms});
    }
    return true;
}
