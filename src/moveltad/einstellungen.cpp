#include "moveltad/einstellungen.h"

#include "moveltad/anfrage.h"
#include "version.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <getopt.h>
#include <sstream>
#include <sys/stat.h>
#include <toml++/toml.h>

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
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n";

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

// The token file must not be readable by others: the token is a secret.
bool TOKEN_LESEN(const std::string &pfad, einstellungen &e, std::string &grund) {
    struct stat info {};
    if (stat(pfad.c_str(), &info) != 0) {
        grund = "--token-file: cannot read " + pfad;
        return false;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        grund = "--token-file: " + pfad + " may be read by its group or others; chmod 600 it";
        return false;
    }
    std::ifstream datei(pfad);
    std::string token;
    std::getline(datei, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) {
        token.pop_back();
    }
    if (token.empty()) {
        grund = "--token-file: " + pfad + " holds no token";
        return false;
    }
    e.token = token;
    return true;
}

enum : int {
    OPT_LISTEN = 256,
    OPT_TOKEN,
    OPT_POLL,
    OPT_CONFIG,
};

struct werte {
    std::string geraet, listen, token_datei, poll, config;
    bool geraet_da = false, listen_da = false, token_da = false, poll_da = false;
};

bool DATEI_LESEN(const std::string &pfad, werte &w, einstellungen &e, std::string &grund) {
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
        if (name == "relay") {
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
            e.namen[{static_cast<int>(*karte), static_cast<int>(*nummer)}] = *name;
        }
    } else if (t.contains("relay")) {
        grund = "--config: " + pfad + ": relay must be [[relay]] tables";
        return false;
    }
    return true;
}

} // namespace

lesen_ergebnis EINSTELLUNGEN_LESEN(int argc, char **argv, einstellungen &e, std::string &grund) {
    static const struct option lang[] = {
        {"device", required_argument, nullptr, 'd'},
        {"listen", required_argument, nullptr, OPT_LISTEN},
        {"token-file", required_argument, nullptr, OPT_TOKEN},
        {"poll", required_argument, nullptr, OPT_POLL},
        {"config", required_argument, nullptr, OPT_CONFIG},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    werte w;
    opterr = 0;
    optind = 1;
    int option;
    while ((option = getopt_long(argc, argv, ":d:hV", lang, nullptr)) != -1) {
        switch (option) {
        case 'd':
            w.geraet = optarg;
            w.geraet_da = true;
            break;
        case OPT_LISTEN:
            w.listen = optarg;
            w.listen_da = true;
            break;
        case OPT_TOKEN:
            w.token_datei = optarg;
            w.token_da = true;
            break;
        case OPT_POLL:
            w.poll = optarg;
            w.poll_da = true;
            break;
        case OPT_CONFIG:
            w.config = optarg;
            break;
        case 'h':
            std::fputs(hilfe_text, stdout);
            return lesen_ergebnis::fertig;
        case 'V':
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
    if (w.token_da && !TOKEN_LESEN(w.token_datei, e, grund)) {
        return lesen_ergebnis::falsch;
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
