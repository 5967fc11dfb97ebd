// The service's settings, one row a key: the command line, the TOML file,
// --help, the man page's list of keys and the example file all come from
// this table, so they cannot drift apart. A new setting is one row here;
// what a part's keys share lives in that part's reader (linie_lesen,
// http_lesen, mqtt_lesen) and setzen.h.
#pragma once

#include <cstddef>
#include <string>

struct einstellungen;

enum class schluessel_art {
    text,       // a TOML string
    zahl,       // a TOML integer (or its digits as a string, the old form)
    dauer,      // a string with a unit ("30s"), or an integer of seconds
    schalter,   // a flag on the command line, a boolean in TOML
    nur_option, // the command line only (--config, --help, --version)
};

// Takes a key's value into the settings; wert is null when the key was not
// given. False with the reason. The rows are taken in the table's order,
// so a row may use what a row above it set.
using schluessel_setzer = bool (*)(const std::string *wert, einstellungen &e, std::string &grund);

struct schluessel {
    const char *name; // the long option, and the TOML key
    const char *kurz; // the short letters ("d", "Vv"), "" for none
    schluessel_art art;
    const char *wert;         // the option's argument in --help, nullptr for none
    const char *standard;     // the value it has when not given, nullptr for none or a derived one
    const char *hilfe;        // --help's text, its lines split by \n
    const char *man;          // the man page's line in its list of keys, nullptr for none
    const char *beispiel;     // the example file's value as TOML, nullptr for none
    bool beispiel_aktiv;      // the example sets it (else it is commented out)
    schluessel_setzer setzen; // nullptr for the command line's own (--config, --help, ...)
};

extern const schluessel SCHLUESSEL[];
extern const std::size_t SCHLUESSEL_ZAHL;

// The row of a long option or TOML key; nullptr if there is none.
const schluessel *SCHLUESSEL_FINDEN(const std::string &name);

// moveltad --help.
std::string HILFE_TEXT();
