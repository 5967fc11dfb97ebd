// The service's settings, one row a key: the command line, the TOML file,
// --help, the man page's list of keys and the example file all come from
// this table, so they cannot drift apart. A new setting is one row here
// and its handling in einstellungen.cpp.
#pragma once

#include <cstddef>
#include <string>

enum class schluessel_art {
    text,       // a TOML string
    zahl,       // a TOML integer (or its digits as a string, the old form)
    dauer,      // a string with a unit ("30s"), or an integer of seconds
    schalter,   // a flag on the command line, a boolean in TOML
    nur_option, // the command line only (--config, --help, --version)
};

struct schluessel {
    const char *name; // the long option, and the TOML key
    const char *kurz; // the short letters ("d", "Vv"), "" for none
    schluessel_art art;
    const char *wert;     // the option's argument in --help, nullptr for none
    const char *hilfe;    // --help's text, its lines split by \n
    const char *beispiel; // the example file's value as TOML, nullptr for none
    bool beispiel_aktiv;  // the example sets it (else it is commented out)
};

extern const schluessel SCHLUESSEL[];
extern const std::size_t SCHLUESSEL_ZAHL;

// The row of a long option or TOML key; nullptr if there is none.
const schluessel *SCHLUESSEL_FINDEN(const std::string &name);

// moveltad --help.
std::string HILFE_TEXT();
