/*
 * Holds the service's settings as one static table and offers two views of it: a lookup by long
 * name and the text of --help. A row's function gets the value as text, or null when the key was
 * not given, and either writes it into the shared settings object or fails with a reason. Short
 * cases do this in a lambda on the spot, while keys with more rules name a function from their
 * part's reader. The order of the rows counts twice: values are taken in it, and the help prints
 * its lines in it.
 */
#include "moveltad/settings/schluessel.h"

#include "moveltad/settings/einstellungen.h"
#include "moveltad/settings/http_lesen.h"
#include "moveltad/settings/linie_lesen.h"
#include "moveltad/settings/mqtt_lesen.h"
#include "moveltad/settings/setzen.h"

// One row a key: name, short letters, type, argument, default, --help's
// text, the man page's line, the example's value and whether the example
// sets it, and what takes the value.
const schluessel SCHLUESSEL[] = {
    // The line.
    {"device", "d", schluessel_art::text, "DEVICE", "/dev/ttyS0",
     "the line: a device path, rfc2217://HOST:PORT or\nsocket://HOST:PORT (default /dev/ttyS0)",
     "The line: a device path or a network line's URL.",
     "\"/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0\"", true,
     [](const std::string *w, einstellungen &e, std::string &) {
         // Without a value the field keeps what the settings object already holds; the default in
         // this row is not written from here. An empty text counts as given and is stored.
         if (w != nullptr) {
             e.geraet = *w;
         }
         return true;
     }},
    // The HTTP door.
    {"listen", "", schluessel_art::text, "ADDR:PORT", "127.0.0.1:8731",
     "where to serve (default 127.0.0.1:8731)", "Where HTTP is served: an IPv4 address and a port.",
     "\"127.0.0.1:8731\"", true, LISTEN_SETZEN},
    {"token-file", "", schluessel_art::text, "FILE", nullptr,
     "clients must send this token (Bearer, or Basic as\nthe password); needed for an address "
     "beyond loopback",
     "The file of the token clients must send.", "\"/etc/movelta/token\"", false,
     TOKEN_DATEI_SETZEN},
    // The line.
    {"poll", "", schluessel_art::dauer, "DURATION", "30s",
     "read every card again this often (default 30s, 0 off)",
     "How often every card is read again; 0 reads none.", "\"30s\"", true,
     [](const std::string *w, einstellungen &e, std::string &grund) {
         // Null succeeds and leaves e.poll_ms alone. An empty text still goes to the duration
         // reader here, unlike in the trust row, which takes it as not given.
         return w == nullptr || DAUER_SETZEN("poll", *w, "30s, 5m or 0", e.poll_ms, grund);
     }},
    {"config", "", schluessel_art::nur_option, "FILE", nullptr,
     "the same keys in a TOML file, and [[relay]] names;\nthe command line wins", nullptr, nullptr,
     false, nullptr},
    // The MQTT door.
    {"mqtt", "", schluessel_art::text, "URL", nullptr,
     "the broker: mqtt://[USER[:PASSWORD]@]HOST[:PORT] or\nmqtts://...",
     "The broker's URL; without it, no MQTT.", "\"mqtt://user@broker.lan:1883\"", false,
     MQTT_SETZEN},
    {"mqtt-ca", "", schluessel_art::text, "FILE", nullptr,
     "the CA for mqtts:// (default: the system's)", "The CA for mqtts://.",
     "\"/etc/ssl/certs/ca-certificates.crt\"", false,
     [](const std::string *w, einstellungen &e, std::string &) {
         // A missing key overwrites the field with "", so afterwards an absent CA and an empty one
         // look the same.
         e.mqtt_ca = w != nullptr ? *w : "";
         return true;
     }},
    {"mqtt-password-file", "", schluessel_art::text, "FILE", nullptr,
     "the password, kept out of the command line", "The file of the broker's password.",
     "\"/etc/movelta/mqtt-password\"", false, MQTT_PASSWORT_SETZEN},
    {"id", "", schluessel_art::text, "NAME", nullptr,
     "the line's name in topics (default: the host's name\nand the device's)",
     "The line's name in topics.", "\"bench\"", false, ID_SETZEN},
    {"mqtt-prefix", "", schluessel_art::text, "P", "movelta",
     "the line's topics are under P/ID (default movelta)", "The first levels of the line's topics.",
     "\"movelta\"", false,
     [](const std::string *w, einstellungen &e, std::string &grund) {
         // The null of a missing key is passed on as well, so the shared function has to deal with
         // it; only the key's name and the target field differ from the discovery-prefix row.
         return PRAEFIX_SETZEN("mqtt-prefix", w, e.mqtt_prefix, grund);
     }},
    {"discovery-prefix", "", schluessel_art::text, "P", "homeassistant",
     "Home Assistant's discovery prefix (default\nhomeassistant)",
     "Home Assistant's discovery prefix.", "\"homeassistant\"", false,
     [](const std::string *w, einstellungen &e, std::string &grund) {
         return PRAEFIX_SETZEN("discovery-prefix", w, e.discovery_prefix, grund);
     }},
    {"no-discovery", "", schluessel_art::schalter, nullptr, nullptr, "send no discovery configs",
     "No discovery configs for Home Assistant.", "false", false,
     [](const std::string *w, einstellungen &e, std::string &) {
         // The sense is turned round: null or an empty text means discovery stays on, and
         // non-empty text turns it off whatever it says. A TOML false therefore has to arrive as
         // null or "".
         e.discovery = w == nullptr || w->empty();
         return true;
     }},
    // The line.
    {"trust", "", schluessel_art::dauer, "DURATION", "0",
     "a state confirmed this recently is not read again\nbefore a set (default 0: read every time; "
     "longer\nrisks undoing a power cut)",
     "How long a confirmed state is not read again before a set.", "\"0\"", true,
     [](const std::string *w, einstellungen &e, std::string &grund) {
         // An empty text counts as not given and leaves e.vertrauen_ms as it was; the test for
         // null must come first because both later steps dereference w.
         return w == nullptr || w->empty() ||
                DAUER_SETZEN("trust", *w, "1s, 500ms or 0", e.vertrauen_ms, grund);
     }},
    {"power-on", "", schluessel_art::text, "RULE", "keep",
     "keep, off or restore: what the start and a card's\nrelays changed by themselves (a power "
     "cut) do to\nthem (default keep: nothing)",
     "What the service makes of the relays at its start and after a power cut: keep, off or "
     "restore.",
     "\"keep\"", false, EINSCHALTEN_SETZEN},
    {"state-dir", "", schluessel_art::text, "DIR", nullptr,
     "where running pulses are kept across a restart\n(default $STATE_DIRECTORY)",
     "Where running pulses, dead times and the history outlive a restart.", "\"/var/lib/movelta\"",
     false, STATE_DIR_SETZEN},
    {"history-size", "", schluessel_art::zahl, "N", "5000",
     "changes kept in the history, in memory and in the\nstate directory (default 5000)",
     "How many changes the history keeps.", "5000", false,
     [](const std::string *w, einstellungen &e, std::string &grund) {
         // The number goes through a local of the type ZAHL_SETZEN writes, so the field changes
         // only once the text has passed.
         unsigned long n = 0;
         if (w == nullptr) {
             return true;
         }
         // Seven digits are just enough for the upper bound 1000000. The lower bound 1 refuses
         // "0", and an empty text fails too, unlike in the max-streams row.
         if (!ZAHL_SETZEN("history-size", *w, 7, 1, 1000000, n, grund)) {
             return false;
         }
         e.verlauf_groesse = n;
         return true;
     }},
    // The HTTP door.
    {"max-streams", "", schluessel_art::zahl, "N", "512",
     "event streams open at once (default 512, 32 an\naddress)",
     "How many event streams may be open at once.", "512", true,
     [](const std::string *w, einstellungen &e, std::string &grund) {
         unsigned long n = 0;
         // Null and an empty text both keep the present limit, so only a real text reaches the
         // check.
         if (w == nullptr || w->empty()) {
             return true;
         }
         // Each stream is one of the 4096 connections the server takes.
         if (!ZAHL_SETZEN("max-streams", *w, 5, 1, 4096, n, grund)) {
             return false;
         }
         // The cast loses nothing, since the check above admits at most 4096.
         e.max_stroeme = static_cast<unsigned>(n);
         return true;
     }},
    {"help", "h", schluessel_art::nur_option, nullptr, nullptr, "show this help", nullptr, nullptr,
     false, nullptr},
    {"version", "Vv", schluessel_art::nur_option, nullptr, nullptr, "show the version", nullptr,
     nullptr, false, nullptr},
};
// Counted from the array itself, so a new row needs no change here. Other files see the table only
// as an array of unknown size and need this number to walk it.
const std::size_t SCHLUESSEL_ZAHL = sizeof SCHLUESSEL / sizeof SCHLUESSEL[0];

// Compares the long names exactly, case included, and does not look at the short letters. The
// result points into the static table, so it stays valid while the program runs and is not the
// caller's to free.
const schluessel *SCHLUESSEL_FINDEN(const std::string &name) {
    for (const schluessel &s : SCHLUESSEL) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

// Builds one block per row: the option on the left, padded to the column, then the row's help with
// its further lines indented. It relies on kurz and hilfe never being null, so a row without short
// letters needs "" there.
std::string HILFE_TEXT() {
    // The texts start in this column, or two blanks after a long option.
    constexpr std::size_t SPALTE = 26;
    std::string text = "Usage: moveltad [OPTION]...\n"
                       "Owns one line of relay cards and serves it over HTTP.\n"
                       "\n";
    for (const schluessel &s : SCHLUESSEL) {
        std::string links = "  ";
        // One entry for each letter: "Vv" becomes "-V, -v, ".
        for (const char *k = s.kurz; *k != '\0'; ++k) {
            links += std::string("-") + *k + ", ";
        }
        // A length of 2 means that only the indent is there and no letter was added. The four
        // blanks are as wide as "-d, ", which keeps the long names of both kinds of row aligned.
        if (links.size() == 2) {
            links += "    ";
        }
        links += std::string("--") + s.name;
        if (s.wert != nullptr) {
            links += std::string(" ") + s.wert;
        }
        // "  -d, --device DEVICE" has 21 characters and gets 5 blanks. "      --mqtt-password-file
        // FILE" has 31, past the column, and gets two. The comparison also keeps the unsigned
        // subtraction from wrapping round.
        links += links.size() < SPALTE ? std::string(SPALTE - links.size(), ' ') : "  ";
        text += links;
        for (const char *z = s.hilfe; *z != '\0'; ++z) {
            text += *z;
            // Further lines start at the column even when a long option pushed the first line
            // beyond it.
            if (*z == '\n') {
                text += std::string(SPALTE, ' ');
            }
        }
        text += '\n';
    }
    return text;
}
