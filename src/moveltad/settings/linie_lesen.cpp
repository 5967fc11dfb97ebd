/*
 * Checks the settings of the relay line and turns its file tables into typed entries of
 * einstellungen. The three table readers work alike: TOML_TABELLEN collects the tables, given the
 * keys they may have, then each table is checked and added in turn. They stop at the first fault,
 * so entries added before it stay in the settings and the caller must not go on with them.
 */
#include "moveltad/settings/linie_lesen.h"

#include "moveltad/common/text.h"
#include "moveltad/rules/leser.h"
#include "moveltad/settings/toml_wert.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool STATE_DIR_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    // Where holds are kept: the option, else the unit's StateDirectory=.
    e.zustand_dir = wert != nullptr ? *wert : "";
    // An option given but empty counts as not given.
    if (e.zustand_dir.empty()) {
        // "/a:/b" gives "/a"; without a colon, find returns npos and substr takes the whole. With
        // no variable the result stays empty, and holds are kept in memory only.
        const char *dir = std::getenv("STATE_DIRECTORY");
        // systemd lists several, separated by colons, when a unit has more.
        e.zustand_dir =
            dir != nullptr ? std::string(dir).substr(0, std::string(dir).find(':')) : "";
    }
    if (!e.zustand_dir.empty()) {
        struct stat info {};
        // The directory must be there already, as nothing here makes it.
        if (stat(e.zustand_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            access(e.zustand_dir.c_str(), W_OK) != 0) {
            grund = "--state-dir: " + e.zustand_dir + " is not a directory this user can write";
            return false;
        }
    }
    return true;
}

bool NAMEN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                 std::string &grund) {
    std::vector<const toml::table *> relais;
    if (!TOML_TABELLEN(t, pfad, "relay", {"card", "relay", "name"}, relais, grund)) {
        return false;
    }
    for (const toml::table *r : relais) {
        auto karte = (*r)["card"].value<int64_t>();
        auto nummer = (*r)["relay"].value<int64_t>();
        auto name = (*r)["name"].value<std::string>();
        // The range is checked on the 64-bit value, before the cast to int, so a huge number can't
        // wrap into a valid one.
        if (!karte || !nummer || !name || *karte < 0 || *karte > 255 || *nummer < 1 ||
            *nummer > 8) {
            grund = "--config: " + pfad +
                    ": each [[relay]] needs card (0 to 255), relay (1 to 8) and name";
            return false;
        }
        // emplace adds nothing when the pair is there, and second is then false: that is how a
        // relay named twice is found.
        if (!e.namen
                 .emplace(std::make_pair(static_cast<int>(*karte), static_cast<int>(*nummer)),
                          *name)
                 .second) {
            grund = "--config: " + pfad + ": card " + std::to_string(*karte) + " relay " +
                    std::to_string(*nummer) + " is named twice";
            return false;
        }
    }
    return true;
}

bool SPERREN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                   std::string &grund) {
    const std::string wo = "--config: " + pfad + ": [[interlock]]";
    std::vector<const toml::table *> gruppen;
    if (!TOML_TABELLEN(t, pfad, "interlock", {"relays", "dead_time"}, gruppen, grund)) {
        return false;
    }
    for (const toml::table *g : gruppen) {
        const toml::array *relais = (*g)["relays"].as_array();
        if (relais == nullptr) {
            grund = wo + " needs relays = [\"CARD/RELAY\", ...]";
            return false;
        }
        sperr_gruppe s;
        for (const toml::node &r : *relais) {
            auto text = r.value<std::string>();
            relais_ort ort;
            if (!text || !SPERR_RELAIS_LESEN(*text, ort)) {
                grund = wo + ": '" + LOG_TEXT(text.value_or("")) +
                        "' is not CARD/RELAY with a card from 0 to 255 and a relay from 1 to 8";
                return false;
            }
            // Looks within this group only. Without it, one relay written twice would pass as the
            // two asked for below.
            if (std::find(s.relais.begin(), s.relais.end(), ort) != s.relais.end()) {
                grund = wo + " names " + *text + " twice";
                return false;
            }
            s.relais.push_back(ort);
        }
        // One relay alone has nothing to be locked against. An empty list ends here too.
        if (s.relais.size() < 2) {
            grund = wo + " needs two relays or more";
            return false;
        }
        // Without the key, totzeit_ms keeps what sperr_gruppe starts with.
        if (const toml::node *n = g->get("dead_time")) {
            std::string text;
            if (!TOML_DAUER(*n, "dead_time", text, grund)) {
                grund.insert(0, wo + ": ");
                return false;
            }
            // The line waits it out: nothing else is switched meanwhile.
            if (!DAUER_TEXT_LESEN(text, s.totzeit_ms) || s.totzeit_ms == 0 ||
                s.totzeit_ms > 60000) {
                // "60s" is 60000 and passes, "61s" is 61000 and ends here.
                grund = wo + ": dead_time '" + LOG_TEXT(text) +
                        "' is no duration above 0 and up to 60s, such as 300ms";
                return false;
            }
        }
        e.sperren.push_back(s);
    }
    return true;
}

bool EINSCHALTEN_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    // EINSCHALT_LESEN writes only on a match, so the default stays when the text is absent, empty
    // or wrong.
    if (wert == nullptr || wert->empty() || EINSCHALT_LESEN(*wert, e.einschalten)) {
        return true;
    }
    grund = "--power-on: '" + LOG_TEXT(*wert) + "' is not keep, off or restore";
    return false;
}

bool KARTEN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                  std::string &grund) {
    const std::string wo = "--config: " + pfad + ": [[card]]";
    std::vector<const toml::table *> karten;
    if (!TOML_TABELLEN(t, pfad, "card", {"card", "power_on"}, karten, grund)) {
        return false;
    }
    for (const toml::table *k : karten) {
        auto karte = (*k)["card"].value<int64_t>();
        if (!karte || *karte < 0 || *karte > 255) {
            grund = wo + " needs card, from 0 to 255";
            return false;
        }
        auto regel = (*k)["power_on"].value<std::string>();
        einschalt_regel r{};
        if (!regel || !EINSCHALT_LESEN(*regel, r)) {
            grund = wo + ": card " + std::to_string(*karte) +
                    " needs power_on = \"keep\", \"off\" or \"restore\"";
            return false;
        }
        // The cast loses nothing after the range check above; without that, card 256 would become
        // card 0.
        if (!e.karten_einschalten.emplace(static_cast<unsigned char>(*karte), r).second) {
            grund = wo + ": card " + std::to_string(*karte) + " is given twice";
            return false;
        }
    }
    return true;
}

const char *EINSCHALT_NAME(einschalt_regel r) {
    // There is no default case, so a compiler that checks switches can point out a rule added to
    // the enum but not here.
    switch (r) {
    case einschalt_regel::aus:
        return "off";
    case einschalt_regel::zurueck:
        return "restore";
    case einschalt_regel::behalten:
        break;
    }
    return "keep";
}

bool EINSCHALT_LESEN(const std::string &text, einschalt_regel &r) {
    // Compares with EINSCHALT_NAME, so the spellings stand in one place. The match is exact: "Off"
    // is refused. A new rule must join this list, or its name can't be read.
    for (einschalt_regel x :
         {einschalt_regel::behalten, einschalt_regel::aus, einschalt_regel::zurueck}) {
        if (text == EINSCHALT_NAME(x)) {
            r = x;
            return true;
        }
    }
    return false;
}
