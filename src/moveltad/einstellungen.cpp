/*
 * Builds the daemon's settings from the command line, an optional TOML file and two environment
 * variables that systemd sets. Options and top-level file values first meet as text in one map,
 * where the command line's entry stands, and are then parsed and range-checked by the same code.
 * Tables such as [[relay]] or [[interlock]] have no option and go from the file straight into the
 * settings. The first failure ends the run with its message in grund. The settings may be half
 * filled by then, so they count only when EINSTELLUNGEN_LESEN returns weiter. The two functions at
 * the end map power-on rules to their words and back.
 */
#include "moveltad/einstellungen.h"

#include "moveltad/leser.h"
#include "moveltad/rollo_lesen.h"
#include "moveltad/schluessel.h"
#include "moveltad/toml_wert.h"
#include "moveltad/zugang_lesen.h"
#include "version.h"

#include "moveltad/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sstream>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <vector>

namespace {

// ADDR:PORT, both parts required: ":8080" fails for want of an address. The settings are written
// only once both parts have passed.
bool LISTEN_LESEN(const std::string &text, einstellungen &e) {
    std::size_t doppelpunkt = text.rfind(':');
    if (doppelpunkt == std::string::npos || doppelpunkt == 0) {
        return false;
    }
    std::string host = text.substr(0, doppelpunkt);
    std::string port = text.substr(doppelpunkt + 1);
    // At most five digits, so stoi below can neither throw nor overflow. 99999 gets this far and
    // falls to the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int nummer = std::stoi(port);
    struct in_addr a {};
    // inet_pton takes only a dotted IPv4 address here, so a host name or an IPv6 address is
    // refused rather than looked up.
    if (nummer < 1 || nummer > 65535 || inet_pton(AF_INET, host.c_str(), &a) != 1) {
        return false;
    }
    e.adresse = host;
    e.port = nummer;
    return true;
}

// A secret from a file: the token, the MQTT password. It must be a regular
// file that only its owner may read; blanks, line ends and a BOM around it
// are not part of it.
bool GEHEIMNIS_LESEN(const std::string &option, const std::string &pfad, std::string &geheimnis,
                     std::string &grund) {
    // Not blocking: a FIFO must not hold the start.
    int fd = open(pfad.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
        if (errno == EACCES) {
            grund += " (under systemd, LoadCredential=token: hands the service its token)";
        }
        return false;
    }
    struct stat info {};
    std::string text;
    // The checks ask the open descriptor, not the path, so the file examined is the one that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &info) != 0) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        grund = option + ": " + pfad + " is not a regular file";
    } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        grund = option + ": " + pfad + " may be read by its group or others; chmod 600 it";
    } else {
        char puffer[4096];
        ssize_t n;
        while ((n = read(fd, puffer, sizeof puffer)) > 0 && text.size() < 65536) {
            text.append(puffer, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
        }
    }
    // A failed close is reported only if nothing went wrong before it, so that the first cause
    // stays in the message.
    if (close(fd) != 0 && grund.empty()) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
    }
    if (!grund.empty()) {
        return false;
    }
    // The BOM goes first: its bytes are not in the set of blanks, and left in place they would end
    // the trimming at once and become part of the secret.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
        text.erase(0, 3);
    }
    const char *leer = " \t\r\n";
    const std::size_t anfang = text.find_first_not_of(leer);
    text = anfang == std::string::npos ? "" : text.substr(anfang);
    // Only the first line that is not blank counts. "\n  abc \r\nnote" becomes "abc \r\nnote"
    // above, "abc " here and "abc" on the next line. With no line end, find_first_of gives npos
    // and substr keeps the whole text.
    text = text.substr(0, text.find_first_of("\r\n"));
    // On an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is valid
    // and leaves the text empty for the check below.
    text.erase(text.find_last_not_of(leer) + 1);
    if (text.empty()) {
        grund = option + ": " + pfad + " holds nothing";
        return false;
    }
    // Written only on success. The caller's value, such as a password taken from the MQTT URL,
    // stays as it was when the file is refused.
    geheimnis = text;
    return true;
}

// A topic prefix: levels of text, none empty, no wildcards.
bool PRAEFIX_GUELTIG(const std::string &praefix) {
    // The length 3 keeps the NUL in the set of forbidden characters. Built from the bare literal,
    // the string would end before it, and a prefix with a NUL inside would pass.
    if (praefix.empty() || praefix.front() == '/' || praefix.back() == '/' ||
        praefix.find("//") != std::string::npos ||
        praefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
        return false;
    }
    return UTF8_GUELTIG(praefix);
}

// What the command line and the file gave, by key, as text: the command
// line's first, since it wins. A switch that is on is "true".
struct werte {
    // The order of filling decides who wins: options are assigned with [], so a repeated option's
    // last value counts, while the file uses emplace, which leaves an existing entry alone.
    std::map<std::string, std::string> gegeben;

    // Tells a key given as empty text from one not given, which operator() cannot, since it
    // returns "" for both. Callers that use da refuse an empty value; those that test for "" treat
    // it as not given.
    bool da(const char *name) const {
        return gegeben.count(name) != 0;
    }
    std::string operator()(const char *name) const {
        auto it = gegeben.find(name);
        return it != gegeben.end() ? it->second : std::string();
    }
};

// [[interlock]] tables: relays = ["CARD/RELAY", ...], two or more, and
// dead_time, a duration above 0 (500ms unless given).
bool SPERREN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                   std::string &grund) {
    const std::string wo = "--config: " + pfad + ": [[interlock]]";
    if (!t.contains("interlock")) {
        return true;
    }
    const toml::array *gruppen = t["interlock"].as_array();
    if (gruppen == nullptr) {
        grund = "--config: " + pfad + ": interlock must be [[interlock]] tables";
        return false;
    }
    for (const toml::node &n : *gruppen) {
        const toml::table *g = n.as_table();
        if (g == nullptr) {
            grund = "--config: " + pfad + ": interlock must be [[interlock]] tables";
            return false;
        }
        // Unknown keys are refused before anything is read, so a misspelt dead_time is an error
        // and not a silent fall back to the default.
        for (const auto &[schluessel, wert] : *g) {
            if (schluessel.str() != "relays" && schluessel.str() != "dead_time") {
                grund = wo + ": unknown key " + std::string(schluessel.str());
                return false;
            }
        }
        const toml::array *relais = (*g)["relays"].as_array();
        // The pointer is null both when relays is missing and when it is no array; one message
        // serves both.
        if (relais == nullptr) {
            grund = wo + " needs relays = [\"CARD/RELAY\", ...]";
            return false;
        }
        // A fresh group for each table: a dead_time given in one does not carry over to the next,
        // which starts from the default again.
        sperr_gruppe s;
        for (const toml::node &r : *relais) {
            // An entry that is no string gives an empty optional, which the message below shows as
            // ''.
            auto text = r.value<std::string>();
            relais_ort ort;
            if (!text || !SPERR_RELAIS_LESEN(*text, ort)) {
                grund = wo + ": '" + LOG_TEXT(text.value_or("")) +
                        "' is not CARD/RELAY with a card from 0 to 255 and a relay from 1 to 8";
                return false;
            }
            // Compared as parsed places, not as text, so two spellings that parse to the same
            // relay count as a repeat too. It also keeps one relay listed twice from passing as
            // the two that a group needs.
            if (std::find(s.relais.begin(), s.relais.end(), ort) != s.relais.end()) {
                grund = wo + " names " + *text + " twice";
                return false;
            }
            s.relais.push_back(ort);
        }
        if (s.relais.size() < 2) {
            grund = wo + " needs two relays or more";
            return false;
        }
        if (const toml::node *n = g->get("dead_time")) {
            std::string text;
            // Two steps: the TOML value becomes text, then the reader that --poll and --trust use
            // turns it into milliseconds, so a duration is written alike in both places.
            if (!TOML_DAUER(*n, "dead_time", text, grund)) {
                grund.insert(0, wo + ": ");
                return false;
            }
            // The line waits it out: nothing else is switched meanwhile.
            if (!DAUER_TEXT_LESEN(text, s.totzeit_ms) || s.totzeit_ms == 0 ||
                s.totzeit_ms > 60000) {
                grund = wo + ": dead_time '" + LOG_TEXT(text) +
                        "' is no duration above 0 and up to 60s, such as 300ms";
                return false;
            }
        }
        e.sperren.push_back(s);
    }
    return true;
}

// [[card]] tables: card (0 to 255) and power_on, its power-on rule.
bool KARTEN_LESEN(const toml::table &t, const std::string &pfad, einstellungen &e,
                  std::string &grund) {
    const std::string wo = "--config: " + pfad + ": [[card]]";
    if (!t.contains("card")) {
        return true;
    }
    const toml::array *karten = t["card"].as_array();
    if (karten == nullptr) {
        grund = "--config: " + pfad + ": card must be [[card]] tables";
        return false;
    }
    for (const toml::node &n : *karten) {
        const toml::table *k = n.as_table();
        if (k == nullptr) {
            grund = "--config: " + pfad + ": card must be [[card]] tables";
            return false;
        }
        for (const auto &[schluessel, wert] : *k) {
            if (schluessel.str() != "card" && schluessel.str() != "power_on") {
                grund = wo + ": unknown key " + LOG_TEXT(std::string(schluessel.str()));
                return false;
            }
        }
        auto karte = (*k)["card"].value<int64_t>();
        // The range is checked on the 64-bit value, before the cast further down: 256 cast to
        // unsigned char would become card 0 and give the rule to the wrong card.
        if (!karte || *karte < 0 || *karte > 255) {
            grund = wo + " needs card, from 0 to 255";
            return false;
        }
        // power_on is required: a table that names a card without a rule is refused, as is a word
        // EINSCHALT_LESEN does not know.
        auto regel = (*k)["power_on"].value<std::string>();
        einschalt_regel r{};
        if (!regel || !EINSCHALT_LESEN(*regel, r)) {
            grund = wo + ": card " + std::to_string(*karte) +
                    " needs power_on = \"keep\", \"off\" or \"restore\"";
            return false;
        }
        // emplace does not overwrite; second is false when the card already has a rule, so a
        // repeat is an error and neither rule silently wins.
        if (!e.karten_einschalten.emplace(static_cast<unsigned char>(*karte), r).second) {
            grund = wo + ": card " + std::to_string(*karte) + " is given twice";
            return false;
        }
    }
    return true;
}

// The line's name in topics: this host's name and the device's file name
// (two hosts each with a /dev/ttyUSB0 differ), or host_port of a URL, with
// every character outside A-Za-z0-9_- turned into _.
std::string ID_AUS_GERAET(const std::string &geraet) {
    std::string id = geraet;
    std::size_t schema = id.find("://");
    if (schema != std::string::npos) {
        id = id.substr(schema + 3);
        std::size_t doppelpunkt = id.rfind(':');
        if (doppelpunkt != std::string::npos) {
            id[doppelpunkt] = '_';
        }
    } else {
        if (std::size_t schraeg = id.rfind('/'); schraeg != std::string::npos) {
            id = id.substr(schraeg + 1);
        }
        // The array starts zero-filled and gethostname is told one byte less than its size, so the
        // name ends in a NUL even if it was cut off. If the call fails, the id is the file name
        // alone.
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
            // The short name: a domain would only lengthen every topic.
            id = std::string(host).substr(0, std::string(host).find('.')) + "_" + id;
        }
    }
    for (char &z : id) {
        if (!std::isalnum(static_cast<unsigned char>(z)) && z != '_' && z != '-') {
            z = '_';
        }
    }
    // Empty only when the device gives no name and the host name could not be had either. The
    // topics need some level here, so a fixed word fills in.
    return id.empty() ? "line" : id;
}

// The scheme sets TLS and the default port, and a port in the URL then replaces that default.
// Fields are written before the final verdict, so the settings must be dropped when this returns
// false.
bool MQTT_URL_LESEN(const std::string &url, einstellungen &e) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        e.mqtt_tls = true;
        e.mqtt_port = 8883;
    } else {
        return false;
    }
    std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string wer = rest.substr(0, at);
        rest = rest.substr(at + 1);
        std::size_t doppelpunkt = wer.find(':');
        e.mqtt_benutzer = wer.substr(0, doppelpunkt);
        if (doppelpunkt != std::string::npos) {
            e.mqtt_passwort = wer.substr(doppelpunkt + 1);
        }
    }
    std::size_t doppelpunkt = rest.rfind(':');
    if (doppelpunkt != std::string::npos) {
        std::string port = rest.substr(doppelpunkt + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        e.mqtt_port = std::stoi(port);
        rest = rest.substr(0, doppelpunkt);
    }
    e.mqtt_host = rest;
    e.mqtt = true;
    // A slash left in the host means the URL had a path, which is refused. So is a port of 0 or
    // above 65535, which the digit check lets through.
    return !rest.empty() && rest.find('/') == std::string::npos && e.mqtt_port >= 1 &&
           e.mqtt_port <= 65535;
}

// A top-level value as the command line would give it, checked for the
// type its key takes.
bool WERT_TEXT(const schluessel &s, const toml::node &wert, std::string &text, std::string &grund) {
    // Only the TOML type is checked here. The value leaves as text, so ranges and formats are
    // judged later by the code that judges the options.
    const std::string name = s.name;
    switch (s.art) {
    case schluessel_art::text:
        if (const auto *t = wert.as_string()) {
            text = t->get();
            return true;
        }
        grund = name + ": expected a string, got " + TOML_ART(wert);
        return false;
    case schluessel_art::zahl:
        if (const auto *i = wert.as_integer()) {
            text = std::to_string(i->get());
            return true;
        }
        // Its digits as a string, as the example file once wrote it.
        if (const auto *t = wert.as_string();
            t != nullptr && !t->get().empty() &&
            t->get().find_first_not_of("0123456789") == std::string::npos) {
            text = t->get();
            return true;
        }
        grund = name + ": expected an integer, got " + TOML_ART(wert);
        return false;
    case schluessel_art::dauer:
        return TOML_DAUER(wert, name, text, grund);
    case schluessel_art::schalter:
        if (const auto *b = wert.as_boolean()) {
            text = b->get() ? "true" : "false";
            return true;
        }
        grund = name + ": expected a boolean (true or false), got " + TOML_ART(wert);
        return false;
    // Falls out of the switch to the unknown key message: such a key exists on the command line
    // only. DATEI_LESEN sorts these out before it calls this.
    case schluessel_art::nur_option:
        break;
    }
    grund = "unknown key " + name;
    return false;
}

bool DATEI_LESEN(const std::string &pfad, werte &w, einstellungen &e, std::string &grund) {
    struct stat info {};
    if (stat(pfad.c_str(), &info) != 0) {
        grund = "--config: cannot read " + pfad + ": " + std::strerror(errno);
        return false;
    }
    // Checked before parsing, since a FIFO or a device given as the path could block the parser or
    // never end.
    if (!S_ISREG(info.st_mode)) {
        grund = "--config: " + pfad + " is not a regular file";
        return false;
    }
    toml::table t;
    try {
        t = toml::parse_file(pfad);
    } catch (const toml::parse_error &fehler) {
        std::ostringstream text;
        text << "--config: " << pfad << ": " << fehler.description() << " (line "
             << fehler.source().begin.line << ")";
        grund = text.str();
        return false;
    }
    // Single values go into the map; keys that hold tables are passed over here and read further
    // down, once the plain ones are known to be good.
    for (const auto &[schluessel, wert] : t) {
        const std::string name(schluessel.str());
        if (name == "relay" || name == "interlock" || name == "cover" || name == "token" ||
            name == "card") {
            continue;
        }
        // The word struct is needed: the loop's own variable schluessel hides the type of that
        // name.
        const struct schluessel *s = SCHLUESSEL_FINDEN(name);
        if (s == nullptr || s->art == schluessel_art::nur_option) {
            grund = "--config: " + pfad + ": unknown key " + LOG_TEXT(name);
            return false;
        }
        std::string text;
        if (!WERT_TEXT(*s, wert, text, grund)) {
            grund.insert(0, "--config: " + pfad + ": ");
            return false;
        }
        // The command line wins; a switch set false leaves it off.
        if (s->art != schluessel_art::schalter || text == "true") {
            w.gegeben.emplace(name, text);
        }
    }
    if (const toml::array *relais = t["relay"].as_array()) {
        // Stands in for an entry that is no table, such as relay = [1]: the key loop then runs
        // zero times, and the empty optionals below lead to the message on what a [[relay]] needs.
        const toml::table leer;
        for (const toml::node &n : *relais) {
            const toml::table *r = n.as_table();
            for (const auto &[schluessel, wert] : r != nullptr ? *r : leer) {
                if (schluessel.str() != "card" && schluessel.str() != "relay" &&
                    schluessel.str() != "name") {
                    grund = "--config: " + pfad + ": [[relay]]: unknown key " +
                            LOG_TEXT(std::string(schluessel.str()));
                    return false;
                }
            }
            auto karte = r != nullptr ? (*r)["card"].value<int64_t>() : std::nullopt;
            auto nummer = r != nullptr ? (*r)["relay"].value<int64_t>() : std::nullopt;
            auto name = r != nullptr ? (*r)["name"].value<std::string>() : std::nullopt;
            if (!karte || !nummer || !name || *karte < 0 || *karte > 255 || *nummer < 1 ||
                *nummer > 8) {
                grund = "--config: " + pfad +
                        ": each [[relay]] needs card (0 to 255), relay (1 to 8) and name";
                return false;
            }
            // The key is the pair of card and relay, so relay 1 may be named on several cards, but
            // a second name for the same relay is refused.
            if (!e.namen
                     .emplace(std::make_pair(static_cast<int>(*karte), static_cast<int>(*nummer)),
                              *name)
                     .second) {
                grund = "--config: " + pfad + ": card " + std::to_string(*karte) + " relay " +
                        std::to_string(*nummer) + " is named twice";
                return false;
            }
        }
    } else if (t.contains("relay")) {
        // Without this, relay = "x" would be ignored without a word, because the loop above passes
        // the key over.
        grund = "--config: " + pfad + ": relay must be [[relay]] tables";
        return false;
    }
    // The chain stops at the first reader that fails, which keeps that reader's message in grund.
    // GEHEIMNIS_LESEN is handed on so that token files named in the table can be read under the
    // same rules as --token-file.
    return SPERREN_LESEN(t, pfad, e, grund) && ROLLOS_LESEN(t, pfad, e, grund) &&
           KARTEN_LESEN(t, pfad, e, grund) &&
           TOKENS_LESEN(t, pfad, GEHEIMNIS_LESEN, e.tokens, grund);
}

} // namespace

lesen_ergebnis EINSTELLUNGEN_LESEN(int argc, char **argv, einstellungen &e, std::string &grund) {
    // The long options from the table; a key's code is 256 + its row.
    std::vector<struct option> lang;
    // The leading colon makes getopt_long return ':' for a missing argument, apart from '?' for an
    // unknown option, so the two get different messages.
    std::string kurz = ":";
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        const int argument = s.wert != nullptr ? required_argument : no_argument;
        // Codes from 256 up cannot clash with a short option's character, nor with the ':' and '?'
        // that getopt_long returns. The third row, for example, has 258, and 258 - 256 finds it
        // again.
        lang.push_back({s.name, argument, nullptr, static_cast<int>(256 + i)});
        for (const char *k = s.kurz; *k != '\0'; ++k) {
            kurz += *k;
            if (argument == required_argument) {
                kurz += ':';
            }
        }
    }
    // getopt_long finds the end of the list by this row of zeros.
    lang.push_back({nullptr, 0, nullptr, 0});
    werte w;
    // getopt's own messages are turned off, as the reason goes back in grund, and optind is set to
    // the first argument so that an earlier scan leaves no trace.
    opterr = 0;
    optind = 1;
    int option;
    while ((option = getopt_long(argc, argv, kurz.c_str(), lang.data(), nullptr)) != -1) {
        if (option == ':') {
            grund = std::string("option ") + argv[optind - 1] + " needs an argument";
            return lesen_ergebnis::falsch;
        }
        const schluessel *s = nullptr;
        if (option >= 256 && static_cast<std::size_t>(option - 256) < SCHLUESSEL_ZAHL) {
            s = &SCHLUESSEL[option - 256];
        }
        // A short option arrives as its character and is looked up in the rows' kurz strings. The
        // loop does not run if the code above already gave the row.
        for (std::size_t i = 0; s == nullptr && i < SCHLUESSEL_ZAHL; ++i) {
            if (option != '?' && std::strchr(SCHLUESSEL[i].kurz, option) != nullptr) {
                s = &SCHLUESSEL[i];
            }
        }
        if (s == nullptr) {
            grund = std::string("unknown option ") + argv[optind - 1];
            return lesen_ergebnis::falsch;
        }
        // Takes effect where it stands: a wrong option before --help is still reported, and
        // whatever follows it is not looked at.
        if (std::strcmp(s->name, "help") == 0) {
            std::fputs(HILFE_TEXT().c_str(), stdout);
            return lesen_ergebnis::fertig;
        }
        if (std::strcmp(s->name, "version") == 0) {
            std::printf("moveltad %s\n", MOVELTA_VERSION);
            return lesen_ergebnis::fertig;
        }
        w.gegeben[s->name] = optarg != nullptr ? optarg : "true";
    }
    if (optind < argc) {
        grund = std::string("unexpected operand '") + argv[optind] + "'";
        return lesen_ergebnis::falsch;
    }
    // Read only after the whole command line, so options win over the file wherever --config
    // stands among them.
    if (w.da("config") && !DATEI_LESEN(w("config"), w, e, grund)) {
        return lesen_ergebnis::falsch;
    }
    if (w.da("device")) {
        e.geraet = w("device");
    }
    if (w.da("listen") && !LISTEN_LESEN(w("listen"), e)) {
        grund = "--listen: '" + w("listen") + "' is not ADDR:PORT with an IPv4 address";
        return lesen_ergebnis::falsch;
    }
    if (w.da("poll") && !DAUER_TEXT_LESEN(w("poll"), e.poll_ms)) {
        grund = "--poll: '" + w("poll") + "' is no duration such as 30s, 5m or 0";
        return lesen_ergebnis::falsch;
    }
    // The token file given wins; else systemd's credential, if the unit
    // passed one.
    const char *beglaubigung = std::getenv("CREDENTIALS_DIRECTORY");
    std::string token_datei = w("token-file");
    // An explicit --token-file, even an empty one, keeps the credential from being used.
    if (!w.da("token-file") && beglaubigung != nullptr && *beglaubigung != '\0') {
        struct stat info {};
        const std::string pfad = std::string(beglaubigung) + "/token";
        // A missing credential is no error, unlike a missing --token-file. lstat does not follow a
        // link, so a dangling one still counts as present and is then reported by GEHEIMNIS_LESEN.
        if (lstat(pfad.c_str(), &info) == 0) {
            token_datei = pfad;
        }
    }
    if (!token_datei.empty() &&
        !GEHEIMNIS_LESEN(w.da("token-file") ? "--token-file" : "the credential token", token_datei,
                         e.token, grund)) {
        return lesen_ergebnis::falsch;
    }
    // Must come after both sources are read: the single token is compared together with those from
    // the file's tables.
    if (const std::string doppelt = TOKENS_DOPPELT(ALLE_TOKENS(e.tokens, e.token));
        !doppelt.empty()) {
        grund = "--config: " + doppelt;
        return lesen_ergebnis::falsch;
    }
    if (!w("mqtt").empty() && !MQTT_URL_LESEN(w("mqtt"), e)) {
        grund = "--mqtt: '" + w("mqtt") +
                "' is not mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...";
        return lesen_ergebnis::falsch;
    }
    e.mqtt_ca = w("mqtt-ca");
    // Comes after the URL, so a password from the file replaces one written in the URL.
    if (!w("mqtt-password-file").empty() &&
        !GEHEIMNIS_LESEN("--mqtt-password-file", w("mqtt-password-file"), e.mqtt_passwort, grund)) {
        return lesen_ergebnis::falsch;
    }
    e.mqtt_id = w("id").empty() ? ID_AUS_GERAET(e.geraet) : w("id");
    if (e.mqtt_id.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
        std::string::npos) {
        grund = "--id: '" + e.mqtt_id + "' may hold only A-Z, a-z, 0-9, _ and -";
        return lesen_ergebnis::falsch;
    }
    if (!w("mqtt-prefix").empty()) {
        e.mqtt_prefix = w("mqtt-prefix");
    }
    if (!w("discovery-prefix").empty()) {
        e.discovery_prefix = w("discovery-prefix");
    }
    // Checked after the options were taken over, so presets that stayed in place go through the
    // same test as given values.
    for (const auto &[option, praefix] :
         {std::make_pair("--mqtt-prefix", e.mqtt_prefix),
          std::make_pair("--discovery-prefix", e.discovery_prefix)}) {
        if (!PRAEFIX_GUELTIG(praefix)) {
            grund = std::string(option) + ": '" + LOG_TEXT(praefix) +
                    "' must be topic levels without +, # or an empty level, and no / at either end";
            return lesen_ergebnis::falsch;
        }
    }
    // A switch is in the map only when it is on, so empty text means discovery stays enabled.
    e.discovery = w("no-discovery").empty();
    // 0 is allowed: gruppe_setzen then reads the card before each set frame it works out, however
    // recently the card was confirmed.
    if (!w("trust").empty() && !DAUER_TEXT_LESEN(w("trust"), e.vertrauen_ms)) {
        grund = "--trust: '" + w("trust") + "' is no duration such as 1s, 500ms or 0";
        return lesen_ergebnis::falsch;
    }
    if (!w("power-on").empty() && !EINSCHALT_LESEN(w("power-on"), e.einschalten)) {
        grund = "--power-on: '" + LOG_TEXT(w("power-on")) + "' is not keep, off or restore";
        return lesen_ergebnis::falsch;
    }
    if (w.da("history-size")) {
        const std::string &text = w("history-size");
        // The order matters: stoul throws on text without digits, and the limit of seven digits
        // keeps it in range. 9999999 passes those tests and fails on the maximum.
        if (text.empty() || text.size() > 7 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
            std::stoul(text) > 1000000) {
            grund = "--history-size: '" + text + "' is not a number from 1 to 1000000";
            return lesen_ergebnis::falsch;
        }
        e.verlauf_groesse = std::stoul(text);
    }
    // An empty value leaves the preset here, whereas --history-size, tested with da, refuses one.
    if (!w("max-streams").empty()) {
        const std::string &text = w("max-streams");
        // Each stream is one of the 4096 connections the server takes.
        if (text.empty() || text.size() > 5 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
            std::stoul(text) > 4096) {
            grund = "--max-streams: '" + text + "' is not a number from 1 to 4096";
            return lesen_ergebnis::falsch;
        }
        e.max_stroeme = static_cast<unsigned>(std::stoul(text));
    }
    // Where holds are kept: the option, else the unit's StateDirectory=.
    e.zustand_dir = w("state-dir");
    if (e.zustand_dir.empty()) {
        // The first entry is taken: /var/lib/a:/var/lib/b gives /var/lib/a. Without a colon, find
        // gives npos and the whole value is kept.
        const char *dir = std::getenv("STATE_DIRECTORY");
        // systemd lists several, separated by colons, when a unit has more.
        e.zustand_dir =
            dir != nullptr ? std::string(dir).substr(0, std::string(dir).find(':')) : "";
    }
    // No directory at all is accepted. One that is named must exist and be writable now, so that a
    // mistake shows at the start and not at the first write.
    if (!e.zustand_dir.empty()) {
        struct stat info {};
        if (stat(e.zustand_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            access(e.zustand_dir.c_str(), W_OK) != 0) {
            grund = "--state-dir: " + e.zustand_dir + " is not a directory this user can write";
            return lesen_ergebnis::falsch;
        }
    }

    // Without a token, only this machine may switch the relays.
    struct in_addr a {};
    inet_pton(AF_INET, e.adresse.c_str(), &a);
    // Loopback is the whole block whose first byte is 127, hence the shift by 24 after ntohl.
    // Listening on all interfaces has 0 there and needs a token. One from either source will do,
    // so this check comes after both were read.
    if (e.token.empty() && e.tokens.empty() && (ntohl(a.s_addr) >> 24) != 127) {
        grund = "--listen " + e.adresse + ": an address beyond loopback needs --token-file";
        return lesen_ergebnis::falsch;
    }
    return lesen_ergebnis::weiter;
}

const char *EINSCHALT_NAME(einschalt_regel r) {
    switch (r) {
    case einschalt_regel::aus:
        return "off";
    case einschalt_regel::zurueck:
        return "restore";
    case einschalt_regel::behalten:
        // keep is returned after the switch, so a value outside the enum gives it too and the
        // function never returns null.
        break;
    }
    return "keep";
}

bool EINSCHALT_LESEN(const std::string &text, einschalt_regel &r) {
    // Compares with the words of EINSCHALT_NAME, so the spelling lives in one place. A new rule
    // must be added both there and to this list, or it cannot be read back. The match is exact,
    // case included, and r is untouched when nothing fits.
    for (einschalt_regel x :
         {einschalt_regel::behalten, einschalt_regel::aus, einschalt_regel::zurueck}) {
        if (text == EINSCHALT_NAME(x)) {
            r = x;
            return true;
        }
    }
    return false;
}
