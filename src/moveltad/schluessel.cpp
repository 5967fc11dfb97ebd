/*
 * Keeps the service's options in one table and derives the lookup by name and the help text from
 * it. SCHLUESSEL_FINDEN and HILFE_TEXT both walk the same rows, so a row added to the table is
 * found and shown in the help without further work here. The table is constant, and neither
 * function keeps state between calls.
 */
#include "moveltad/schluessel.h"

// The rows' order is the order in the help. Name, short letters and help text must not be null,
// since HILFE_TEXT reads them unchecked; an option without a short letter has "". The value's
// placeholder may be null, for options that take none. Line breaks in a help text are set by hand,
// and HILFE_TEXT indents what follows them. The sample values carry their own quotes where they
// are texts or durations, while numbers and switches stand bare.
const schluessel SCHLUESSEL[] = {
    {"device", "d", schluessel_art::text, "DEVICE",
     "the line: a device path, rfc2217://HOST:PORT or\nsocket://HOST:PORT (default /dev/ttyS0)",
     "\"/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0\"", true},
    {"listen", "", schluessel_art::text, "ADDR:PORT", "where to serve (default 127.0.0.1:8731)",
     "\"127.0.0.1:8731\"", true},
    {"token-file", "", schluessel_art::text, "FILE",
     "clients must send this token (Bearer, or Basic as\nthe password); needed for an address "
     "beyond loopback",
     "\"/etc/movelta/token\"", false},
    {"poll", "", schluessel_art::dauer, "DURATION",
     "read every card again this often (default 30s, 0 off)", "\"30s\"", true},
    {"config", "", schluessel_art::nur_option, "FILE",
     "the same keys in a TOML file, and [[relay]] names;\nthe command line wins", nullptr, false},
    {"mqtt", "", schluessel_art::text, "URL",
     "the broker: mqtt://[USER[:PASSWORD]@]HOST[:PORT] or\nmqtts://...",
     "\"mqtt://user@broker.lan:1883\"", false},
    {"mqtt-ca", "", schluessel_art::text, "FILE", "the CA for mqtts:// (default: the system's)",
     "\"/etc/ssl/certs/ca-certificates.crt\"", false},
    {"mqtt-password-file", "", schluessel_art::text, "FILE",
     "the password, kept out of the command line", "\"/etc/movelta/mqtt-password\"", false},
    {"id", "", schluessel_art::text, "NAME",
     "the line's name in topics (default: the host's name\nand the device's)", "\"bench\"", false},
    {"mqtt-prefix", "", schluessel_art::text, "P",
     "the line's topics are under P/ID (default movelta)", "\"movelta\"", false},
    {"discovery-prefix", "", schluessel_art::text, "P",
     "Home Assistant's discovery prefix (default\nhomeassistant)", "\"homeassistant\"", false},
    {"no-discovery", "", schluessel_art::schalter, nullptr, "send no discovery configs", "false",
     false},
    {"trust", "", schluessel_art::dauer, "DURATION",
     "a state confirmed this recently is not read again\nbefore a set (default 0: read every time; "
     "longer\nrisks undoing a power cut)",
     "\"0\"", true},
    {"power-on", "", schluessel_art::text, "RULE",
     "at the start and when a card's relays changed by\nthemselves (a power cut): keep them as "
     "found, turn\n"
     "them off, or restore the last confirmed state\n(keep, off, restore; default keep)",
     "\"keep\"", false},
    {"state-dir", "", schluessel_art::text, "DIR",
     "where running pulses are kept across a restart\n(default $STATE_DIRECTORY)",
     "\"/var/lib/movelta\"", false},
    {"history-size", "", schluessel_art::zahl, "N",
     "changes kept in the history, in memory and in the\nstate directory (default 5000)", "5000",
     false},
    {"max-streams", "", schluessel_art::zahl, "N",
     "event streams open at once (default 512, 32 an\naddress)", "512", true},
    {"help", "h", schluessel_art::nur_option, nullptr, "show this help", nullptr, false},
    {"version", "Vv", schluessel_art::nur_option, nullptr, "show the version", nullptr, false},
};
// Counted from the array itself, so a new row needs no change here.
const std::size_t SCHLUESSEL_ZAHL = sizeof SCHLUESSEL / sizeof SCHLUESSEL[0];

// Takes the long name without its dashes and compares it exactly: "device" is found, "d" and
// "--device" are not. The result points into the table, so it stays valid for the whole run; null
// means there is no such key.
const schluessel *SCHLUESSEL_FINDEN(const std::string &name) {
    for (const schluessel &s : SCHLUESSEL) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

std::string HILFE_TEXT() {
    // The texts start in this column, or two blanks after a long option.
    constexpr std::size_t SPALTE = 26;
    std::string text = "Usage: moveltad [OPTION]...\n"
                       "Owns one line of relay cards and serves it over HTTP.\n"
                       "\n";
    for (const schluessel &s : SCHLUESSEL) {
        std::string links = "  ";
        // Each letter is an option of its own: "Vv" becomes "-V, -v, ".
        for (const char *k = s.kurz; *k != '\0'; ++k) {
            links += std::string("-") + *k + ", ";
        }
        // Still only the two leading blanks, so there was no short letter; four more take the
        // place of "-d, " and keep the long names aligned.
        if (links.size() == 2) {
            links += "    ";
        }
        links += std::string("--") + s.name;
        if (s.wert != nullptr) {
            links += std::string(" ") + s.wert;
        }
        // "  -d, --device DEVICE" is 21 wide and gets 5 blanks. "      --discovery-prefix P" is
        // already 26, so its text follows after two blanks, in column 28.
        links += links.size() < SPALTE ? std::string(SPALTE - links.size(), ' ') : "  ";
        text += links;
        for (const char *z = s.hilfe; *z != '\0'; ++z) {
            text += *z;
            if (*z == '\n') {
                // Further lines start at SPALTE even where a long option pushed the first one to
                // the right.
                text += std::string(SPALTE, ' ');
            }
        }
        text += '\n';
    }
    return text;
}
