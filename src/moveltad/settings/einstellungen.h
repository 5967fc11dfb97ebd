// Folder settings/: the settings of every part, their table of keys and
// their readers. May use rules/ and common/.
//
// moveltad's settings: the command line, and the TOML file it may name,
// checked whole before anything opens.
#pragma once

#include "moveltad/rules/rollo.h"
#include "moveltad/rules/sperre.h"
#include "moveltad/rules/zugang.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// What the service makes of a card's relays when it starts, and when it
// finds them changed by themselves (a power cut): kept as found, turned
// off, or the last state the card confirmed written back.
enum class einschalt_regel { behalten, aus, zurueck };

// "keep", "off", "restore".
const char *EINSCHALT_NAME(einschalt_regel r);
bool EINSCHALT_LESEN(const std::string &text, einschalt_regel &r);

struct einstellungen {
    std::string geraet = "/dev/ttyS0";
    std::string adresse = "127.0.0.1";
    int port = 8731;
    std::string token; // from the token file; empty: no token
    // [[token]] entries, each with a name and a right; with none and no
    // token file, no token is asked for.
    std::vector<token_eintrag> tokens;
    unsigned poll_ms = 30000;
    // A state confirmed this recently is the card's; older, it is read
    // before a set.
    unsigned vertrauen_ms = 0;
    // Where holds outlive the process; empty: in memory only.
    std::string zustand_dir;
    // Changes kept in the history, in memory and in zustand_dir.
    std::size_t verlauf_groesse = 5000;
    // Names of relays: (card, relay 1 to 8) to name.
    std::map<std::pair<int, int>, std::string> namen;
    // MQTT, with --mqtt.
    bool mqtt = false;
    std::string mqtt_host;
    int mqtt_port = 1883;
    bool mqtt_tls = false;
    std::string mqtt_ca;
    std::string mqtt_benutzer;
    std::string mqtt_passwort;
    std::string mqtt_id;
    std::string mqtt_prefix = "movelta";
    std::string discovery_prefix = "homeassistant";
    bool discovery = true;
    // Event streams open at once, in all (32 an address at most).
    unsigned max_stroeme = 512;
    // Relays that must never be on together ([[interlock]]).
    std::vector<sperr_gruppe> sperren;
    // Covers ([[cover]]); each pair of relays is in sperren too.
    std::vector<rollo> rollos;
    // The power-on rule: the default, and per card ([[card]] power_on).
    einschalt_regel einschalten = einschalt_regel::behalten;
    std::map<unsigned char, einschalt_regel> karten_einschalten;

    einschalt_regel einschalten_fuer(unsigned char karte) const {
        auto it = karten_einschalten.find(karte);
        return it != karten_einschalten.end() ? it->second : einschalten;
    }
};

// What reading them came to: go on, stop with status 0 (--help,
// --version), or stop with 2 and the reason.
enum class lesen_ergebnis { weiter, fertig, falsch };

lesen_ergebnis EINSTELLUNGEN_LESEN(int argc, char **argv, einstellungen &e, std::string &grund);
