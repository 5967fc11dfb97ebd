#include "moveltad/einstellungen.h"

#include "moveltad/leser.h"
#include "moveltad/rollo_lesen.h"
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

namespace {

const char *const hilfe_text =
    "Usage: moveltad [OPTION]...\n"
    "Owns one line of relay cards and serves it over HTTP.\n"
    "\n"
    "  -d, --device DEVICE     the line: a device path, rfc2217://HOST:PORT or\n"
    "                          socket://HOST:PORT (default /dev/ttyS0)\n"
    "      --listen ADDR:PORT  where to serve (default 127.0.0.1:8731)\n"
    "      --token-file FILE   clients must send this token (Bearer, or Basic as\n"
    "                          the password); needed for an address beyond loopback\n"
    "      --poll DURATION     read every card again this often (default 30s, 0 off)\n"
    "      --config FILE       the same keys in a TOML file, and [[relay]] names;\n"
    "                          the command line wins\n"
    "      --mqtt URL          mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...\n"
    "      --mqtt-ca FILE      the CA for mqtts:// (default: the system's)\n"
    "      --mqtt-password-file FILE  the password, kept out of the command line\n"
    "      --id NAME           the line's name in topics (default: the host's name\n"
    "                          and the device's)\n"
    "      --mqtt-prefix P     topics under P/ID (default movelta)\n"
    "      --discovery-prefix P  Home Assistant's (default homeassistant)\n"
    "      --no-discovery      send no discovery configs\n"
    "      --trust DURATION    a state confirmed this recently is not read again\n"
    "                          before a set (default 1s, 0 reads every time)\n"
    "      --state-dir DIR     where running pulses are kept across a restart\n"
    "                          (default $STATE_DIRECTORY)\n"
    "      --max-streams N     event streams open at once (default 512, 32 an\n"
    "                          address)\n"
    "  -h, --help              show this help\n"
    "  -V, -v, --version       show the version\n";

bool LISTEN_LESEN(const std::string &text, einstellungen &e) {
    std::size_t doppelpunkt = text.rfind(':');
    if (doppelpunkt == std::string::npos || doppelpunkt == 0) {
        return false;
    }
    std::string host = text.substr(0, doppelpunkt);
    std::string port = text.substr(doppelpunkt + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int nummer = std::stoi(port);
    struct in_addr a {};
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
    if (close(fd) != 0 && grund.empty()) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
    }
    if (!grund.empty()) {
        return false;
    }
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
        text.erase(0, 3);
    }
    const char *leer = " \t\r\n";
    const std::size_t anfang = text.find_first_not_of(leer);
    text = anfang == std::string::npos ? "" : text.substr(anfang);
    text = text.substr(0, text.find_first_of("\r\n"));
    text.erase(text.find_last_not_of(leer) + 1);
    if (text.empty()) {
        grund = option + ": " + pfad + " holds nothing";
        return false;
    }
    geheimnis = text;
    return true;
}

// A topic prefix: levels of text, none empty, no wildcards.
bool PRAEFIX_GUELTIG(const std::string &praefix) {
    if (praefix.empty() || praefix.front() == '/' || praefix.back() == '/' ||
        praefix.find("//") != std::string::npos ||
        praefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
        return false;
    }
    return UTF8_GUELTIG(praefix);
}

// getopt_long's codes for the long options that have no letter.
enum : int {
    LANG_LISTEN = 256,
    LANG_TOKEN,
    LANG_POLL,
    LANG_CONFIG,
    LANG_MQTT,
    LANG_MQTT_CA,
    LANG_MQTT_PASSWORT,
    LANG_ID,
    LANG_MQTT_PREFIX,
    LANG_DISCOVERY_PREFIX,
    LANG_NO_DISCOVERY,
    LANG_TRUST,
    LANG_STATE_DIR,
    LANG_MAX_STREAMS,
};

struct werte {
    std::string geraet, listen, token_datei, poll, config;
    bool geraet_da = false, listen_da = false, token_da = false, poll_da = false;
    // The MQTT keys and the later ones: name to value, as given; the
    // command line's first.
    std::map<std::string, std::string> mqtt;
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
        for (const auto &[schluessel, wert] : *g) {
            if (schluessel.str() != "relays" && schluessel.str() != "dead_time") {
                grund = wo + ": unknown key " + std::string(schluessel.str());
                return false;
            }
        }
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
        if (g->contains("dead_time")) {
            auto text = (*g)["dead_time"].value<std::string>();
            // The line waits it out: nothing else is switched meanwhile.
            if (!text || !DAUER_TEXT_LESEN(*text, s.totzeit_ms) || s.totzeit_ms == 0 ||
                s.totzeit_ms > 60000) {
                grund = wo + ": dead_time '" + LOG_TEXT(text.value_or("")) +
                        "' is no duration above 0 and up to 60s, such as 300ms";
                return false;
            }
        }
        e.sperren.push_back(s);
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
    return id.empty() ? "line" : id;
}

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
    return !rest.empty() && rest.find('/') == std::string::npos && e.mqtt_port >= 1 &&
           e.mqtt_port <= 65535;
}

bool DATEI_LESEN(const std::string &pfad, werte &w, einstellungen &e, std::string &grund) {
    struct stat info {};
    if (stat(pfad.c_str(), &info) != 0) {
        grund = "--config: cannot read " + pfad + ": " + std::strerror(errno);
        return false;
    }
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
        if (name == "relay" || name == "interlock" || name == "cover") {
            continue;
        }
        static const char *const mqtt_schluessel[] = {"mqtt",  "mqtt-ca",     "mqtt-password-file",
                                                      "id",    "mqtt-prefix", "discovery-prefix",
                                                      "trust", "state-dir",   "max-streams"};
        if (name == "no-discovery") {
            if (!wert.is_boolean()) {
                grund = "--config: " + pfad + ": no-discovery must be true or false";
                return false;
            }
            if (w.mqtt.count(name) == 0 && wert.as_boolean()->get()) {
                w.mqtt[name] = "true";
            }
            continue;
        }
        if (std::find(std::begin(mqtt_schluessel), std::end(mqtt_schluessel), name) !=
                std::end(mqtt_schluessel) &&
            wert.is_string()) {
            // The command line wins.
            w.mqtt.emplace(name, wert.as_string()->get());
            continue;
        }
        const auto *text = wert.as_string();
        if (text == nullptr ||
            (name != "device" && name != "listen" && name != "token-file" && name != "poll")) {
            grund = "--config: " + pfad;
            grund += ": unknown key or not a string: ";
            grund += name;
            return false;
        }
        // The command line wins.
        if (name == "device" && !w.geraet_da) {
            w.geraet = text->get();
            w.geraet_da = true;
        } else if (name == "listen" && !w.listen_da) {
            w.listen = text->get();
            w.listen_da = true;
        } else if (name == "token-file" && !w.token_da) {
            w.token_datei = text->get();
            w.token_da = true;
        } else if (name == "poll" && !w.poll_da) {
            w.poll = text->get();
            w.poll_da = true;
        }
    }
    if (const toml::array *relais = t["relay"].as_array()) {
        for (const toml::node &n : *relais) {
            const toml::table *r = n.as_table();
            auto karte = r != nullptr ? (*r)["card"].value<int64_t>() : std::nullopt;
            auto nummer = r != nullptr ? (*r)["relay"].value<int64_t>() : std::nullopt;
            auto name = r != nullptr ? (*r)["name"].value<std::string>() : std::nullopt;
            if (!karte || !nummer || !name || *karte < 0 || *karte > 255 || *nummer < 1 ||
                *nummer > 8) {
                grund = "--config: " + pfad +
                        ": each [[relay]] needs card (0 to 255), relay (1 to 8) and name";
                return false;
            }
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
        grund = "--config: " + pfad + ": relay must be [[relay]] tables";
        return false;
    }
    return SPERREN_LESEN(t, pfad, e, grund) && ROLLOS_LESEN(t, pfad, e, grund);
}

} // namespace

lesen_ergebnis EINSTELLUNGEN_LESEN(int argc, char **argv, einstellungen &e, std::string &grund) {
    static const struct option lang[] = {
        {"device", required_argument, nullptr, 'd'},
        {"listen", required_argument, nullptr, LANG_LISTEN},
        {"token-file", required_argument, nullptr, LANG_TOKEN},
        {"poll", required_argument, nullptr, LANG_POLL},
        {"config", required_argument, nullptr, LANG_CONFIG},
        {"mqtt", required_argument, nullptr, LANG_MQTT},
        {"mqtt-ca", required_argument, nullptr, LANG_MQTT_CA},
        {"mqtt-password-file", required_argument, nullptr, LANG_MQTT_PASSWORT},
        {"id", required_argument, nullptr, LANG_ID},
        {"mqtt-prefix", required_argument, nullptr, LANG_MQTT_PREFIX},
        {"discovery-prefix", required_argument, nullptr, LANG_DISCOVERY_PREFIX},
        {"no-discovery", no_argument, nullptr, LANG_NO_DISCOVERY},
        {"trust", required_argument, nullptr, LANG_TRUST},
        {"state-dir", required_argument, nullptr, LANG_STATE_DIR},
        {"max-streams", required_argument, nullptr, LANG_MAX_STREAMS},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    werte w;
    opterr = 0;
    optind = 1;
    int option;
    while ((option = getopt_long(argc, argv, ":d:hVv", lang, nullptr)) != -1) {
        switch (option) {
        case 'd':
            w.geraet = optarg;
            w.geraet_da = true;
            break;
        case LANG_LISTEN:
            w.listen = optarg;
            w.listen_da = true;
            break;
        case LANG_TOKEN:
            w.token_datei = optarg;
            w.token_da = true;
            break;
        case LANG_POLL:
            w.poll = optarg;
            w.poll_da = true;
            break;
        case LANG_CONFIG:
            w.config = optarg;
            break;
        case LANG_MQTT:
        case LANG_MQTT_CA:
        case LANG_MQTT_PASSWORT:
        case LANG_ID:
        case LANG_MQTT_PREFIX:
        case LANG_DISCOVERY_PREFIX:
        case LANG_TRUST:
        case LANG_STATE_DIR:
        case LANG_MAX_STREAMS:
            for (const struct option *o = lang; o->name != nullptr; ++o) {
                if (o->val == option) {
                    w.mqtt[o->name] = optarg;
                }
            }
            break;
        case LANG_NO_DISCOVERY:
            w.mqtt["no-discovery"] = "true";
            break;
        case 'h':
            std::fputs(hilfe_text, stdout);
            return lesen_ergebnis::fertig;
        case 'V':
        case 'v':
            std::printf("moveltad %s\n", MOVELTA_VERSION);
            return lesen_ergebnis::fertig;
        case ':':
            grund = std::string("option ") + argv[optind - 1] + " needs an argument";
            return lesen_ergebnis::falsch;
        default:
            grund = std::string("unknown option ") + argv[optind - 1];
            return lesen_ergebnis::falsch;
        }
    }
    if (optind < argc) {
        grund = std::string("unexpected operand '") + argv[optind] + "'";
        return lesen_ergebnis::falsch;
    }
    if (!w.config.empty() && !DATEI_LESEN(w.config, w, e, grund)) {
        return lesen_ergebnis::falsch;
    }
    if (w.geraet_da) {
        e.geraet = w.geraet;
    }
    if (w.listen_da && !LISTEN_LESEN(w.listen, e)) {
        grund = "--listen: '" + w.listen + "' is not ADDR:PORT with an IPv4 address";
        return lesen_ergebnis::falsch;
    }
    if (w.poll_da && !DAUER_TEXT_LESEN(w.poll, e.poll_ms)) {
        grund = "--poll: '" + w.poll + "' is no duration such as 30s, 5m or 0";
        return lesen_ergebnis::falsch;
    }
    // The token file given wins; else systemd's credential, if the unit
    // passed one.
    const char *beglaubigung = std::getenv("CREDENTIALS_DIRECTORY");
    std::string token_datei = w.token_datei;
    if (!w.token_da && beglaubigung != nullptr && *beglaubigung != '\0') {
        struct stat info {};
        const std::string pfad = std::string(beglaubigung) + "/token";
        if (lstat(pfad.c_str(), &info) == 0) {
            token_datei = pfad;
        }
    }
    if (!token_datei.empty() &&
        !GEHEIMNIS_LESEN(w.token_da ? "--token-file" : "the credential token", token_datei, e.token,
                         grund)) {
        return lesen_ergebnis::falsch;
    }
    auto mqtt = [&w](const char *name) {
        auto it = w.mqtt.find(name);
        return it != w.mqtt.end() ? it->second : std::string();
    };
    if (!mqtt("mqtt").empty() && !MQTT_URL_LESEN(mqtt("mqtt"), e)) {
        grund = "--mqtt: '" + mqtt("mqtt") +
                "' is not mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...";
        return lesen_ergebnis::falsch;
    }
    e.mqtt_ca = mqtt("mqtt-ca");
    if (!mqtt("mqtt-password-file").empty() &&
        !GEHEIMNIS_LESEN("--mqtt-password-file", mqtt("mqtt-password-file"), e.mqtt_passwort,
                         grund)) {
        return lesen_ergebnis::falsch;
    }
    e.mqtt_id = mqtt("id").empty() ? ID_AUS_GERAET(e.geraet) : mqtt("id");
    if (e.mqtt_id.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
        std::string::npos) {
        grund = "--id: '" + e.mqtt_id + "' may hold only A-Z, a-z, 0-9, _ and -";
        return lesen_ergebnis::falsch;
    }
    if (!mqtt("mqtt-prefix").empty()) {
        e.mqtt_prefix = mqtt("mqtt-prefix");
    }
    if (!mqtt("discovery-prefix").empty()) {
        e.discovery_prefix = mqtt("discovery-prefix");
    }
    for (const auto &[option, praefix] :
         {std::make_pair("--mqtt-prefix", e.mqtt_prefix),
          std::make_pair("--discovery-prefix", e.discovery_prefix)}) {
        if (!PRAEFIX_GUELTIG(praefix)) {
            grund = std::string(option) + ": '" + LOG_TEXT(praefix) +
                    "' must be topic levels without +, # or an empty level, and no / at either end";
            return lesen_ergebnis::falsch;
        }
    }
    e.discovery = mqtt("no-discovery").empty();
    if (!mqtt("trust").empty() && !DAUER_TEXT_LESEN(mqtt("trust"), e.vertrauen_ms)) {
        grund = "--trust: '" + mqtt("trust") + "' is no duration such as 1s, 500ms or 0";
        return lesen_ergebnis::falsch;
    }
    if (!mqtt("max-streams").empty()) {
        const std::string &text = mqtt("max-streams");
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
    e.zustand_dir = mqtt("state-dir");
    if (e.zustand_dir.empty()) {
        const char *dir = std::getenv("STATE_DIRECTORY");
        // systemd lists several, separated by colons, when a unit has more.
        e.zustand_dir =
            dir != nullptr ? std::string(dir).substr(0, std::string(dir).find(':')) : "";
    }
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
    if (e.token.empty() && (ntohl(a.s_addr) >> 24) != 127) {
        grund = "--listen " + e.adresse + ": an address beyond loopback needs --token-file";
        return lesen_ergebnis::falsch;
    }
    return lesen_ergebnis::weiter;
}
