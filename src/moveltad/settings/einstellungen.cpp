/*
 * Reads the command line first, then the TOML file it may name, and merges both into one map of
 * texts by key, where the command line's entry stays. The file's tables skip that map and go
 * straight into the settings. Then each key that has a setter in the table hands it its text, or
 * null when the key was not given, and the setter checks and stores it. The first failure ends the
 * reading with a reason in grund, and the settings may be half filled by then.
 */
#include "moveltad/settings/einstellungen.h"

#include "moveltad/rules/leser.h"
#include "moveltad/settings/geheimnis.h"
#include "moveltad/settings/http_lesen.h"
#include "moveltad/settings/linie_lesen.h"
#include "moveltad/settings/rollo_lesen.h"
#include "moveltad/settings/schluessel.h"
#include "moveltad/settings/toml_wert.h"
#include "moveltad/settings/zugang_lesen.h"
#include "version.h"

#include "moveltad/common/text.h"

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

// What the command line and the file gave, by key, as text: the command
// line's first, since it wins. A switch that is on is "true".
struct werte {
    // Keys are the long names of the table. An entry missing here is what a setter later sees as
    // null, so not given and given empty stay apart.
    std::map<std::string, std::string> gegeben;

    bool da(const char *name) const {
        return gegeben.count(name) != 0;
    }
    std::string operator()(const char *name) const {
        auto it = gegeben.find(name);
        return it != gegeben.end() ? it->second : std::string();
    }
};

// A top-level value as the command line would give it, checked for the
// type its key takes.
bool WERT_TEXT(const schluessel &s, const toml::node &wert, std::string &text, std::string &grund) {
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
    // stat follows links, so a link to a regular file will do. A FIFO is refused here, since
    // opening it to parse could wait for a writer without end.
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
    for (const auto &[schluessel, wert] : t) {
        const std::string name(schluessel.str());
        // These hold tables and have readers of their own at the end. A new table name must be
        // added here too, or it is refused as unknown.
        if (name == "relay" || name == "interlock" || name == "cover" || name == "token" ||
            name == "card") {
            continue;
        }
        // The word struct is needed: the loop's variable schluessel hides the type of that name.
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
            // emplace leaves an entry that is there, so with --listen on the command line, a
            // listen in the file changes nothing.
            w.gegeben.emplace(name, text);
        }
    }
    // The order counts: NAMEN_LESEN refuses a relay that already has a name, while ROLLOS_LESEN
    // names its relays only where none is set. Run the other way round, a [[relay]] entry for a
    // cover's relay would fail as named twice.
    return NAMEN_LESEN(t, pfad, e, grund) && KARTEN_LESEN(t, pfad, e, grund) &&
           SPERREN_LESEN(t, pfad, e, grund) && ROLLOS_LESEN(t, pfad, e, grund) &&
           TOKENS_LESEN(t, pfad, GEHEIMNIS_LESEN, e.tokens, grund);
}

} // namespace

lesen_ergebnis EINSTELLUNGEN_LESEN(int argc, char **argv, einstellungen &e, std::string &grund) {
    // The long options from the table; a key's code is 256 + its row.
    std::vector<struct option> lang;
    // The leading colon makes getopt_long return ':' for a missing argument, which it would
    // otherwise report as '?', like an unknown option.
    std::string kurz = ":";
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        const int argument = s.wert != nullptr ? required_argument : no_argument;
        // From 256 up, a long option's code can't be mistaken for a short option's character.
        lang.push_back({s.name, argument, nullptr, static_cast<int>(256 + i)});
        for (const char *k = s.kurz; *k != '\0'; ++k) {
            kurz += *k;
            if (argument == required_argument) {
                kurz += ':';
            }
        }
    }
    lang.push_back({nullptr, 0, nullptr, 0});
    werte w;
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
        for (std::size_t i = 0; s == nullptr && i < SCHLUESSEL_ZAHL; ++i) {
            if (option != '?' && std::strchr(SCHLUESSEL[i].kurz, option) != nullptr) {
                s = &SCHLUESSEL[i];
            }
        }
        if (s == nullptr) {
            grund = std::string("unknown option ") + argv[optind - 1];
            return lesen_ergebnis::falsch;
        }
        // Acted on as soon as it is met: options after it are not looked at and the file is not
        // read, but a wrong option before it has already ended the reading.
        if (std::strcmp(s->name, "help") == 0) {
            std::fputs(HILFE_TEXT().c_str(), stdout);
            return lesen_ergebnis::fertig;
        }
        if (std::strcmp(s->name, "version") == 0) {
            std::printf("moveltad %s\n", MOVELTA_VERSION);
            return lesen_ergebnis::fertig;
        }
        // Given twice, the last one stays. optarg is null for a switch.
        w.gegeben[s->name] = optarg != nullptr ? optarg : "true";
    }
    if (optind < argc) {
        grund = std::string("unexpected operand '") + argv[optind] + "'";
        return lesen_ergebnis::falsch;
    }
    if (w.da("config") && !DATEI_LESEN(w("config"), w, e, grund)) {
        return lesen_ergebnis::falsch;
    }
    // Each key's row takes its value, in the table's order.
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        if (s.setzen == nullptr) {
            continue;
        }
        const auto it = w.gegeben.find(s.name);
        // Setters run for absent keys too, so that they can keep or work out a default. Some read
        // what an earlier row stored, as ID_SETZEN does with the device, so the order of the rows
        // matters.
        if (!s.setzen(it != w.gegeben.end() ? &it->second : nullptr, e, grund)) {
            return lesen_ergebnis::falsch;
        }
    }
    // Last, as it weighs the address against the tokens, which come from different keys and from
    // the file's tables.
    if (!HTTP_PRUEFEN(e, grund)) {
        return lesen_ergebnis::falsch;
    }
    return lesen_ergebnis::weiter;
}
