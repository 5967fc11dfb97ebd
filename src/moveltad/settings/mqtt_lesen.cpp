/*
 * Checks the MQTT keys and stores them. The broker's URL is taken apart into TLS, port, user,
 * password and host; the id is made from the device when none is given; the prefixes are checked
 * whether given or default. For the keys here, an empty value counts as not given.
 */
#include "moveltad/settings/mqtt_lesen.h"

#include "moveltad/common/text.h"
#include "moveltad/settings/geheimnis.h"

#include <cctype>
#include <unistd.h>

namespace {

// A topic prefix: levels of text, none empty, no wildcards.
bool PRAEFIX_GUELTIG(const std::string &praefix) {
    // The length 3 matters: it puts the NUL byte into the set, where a plain literal would end
    // before it.
    if (praefix.empty() || praefix.front() == '/' || praefix.back() == '/' ||
        praefix.find("//") != std::string::npos ||
        praefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
        return false;
    }
    return UTF8_GUELTIG(praefix);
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
        // gethostname gets one byte less than the buffer, which starts as zeros, so a name cut
        // short still ends in a zero. On the host pi.lan, /dev/ttyS0 becomes pi_ttyS0.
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
    // A URL with nothing after :// leaves no text, and a topic level must not be empty.
    return id.empty() ? "line" : id;
}

// Fills e as it goes, so after false some fields may be changed already and the caller must give
// up.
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
    // The last @ ends the user part and the first colon in it ends the user, so a password may
    // hold both: u:p@s:1@gate gives user u, password p@s:1 and host gate. Nothing is
    // percent-decoded.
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
        // Replaces the scheme's port, 1883 or 8883. Five digits can still be 99999, so the range
        // is checked at the end.
        e.mqtt_port = std::stoi(port);
        rest = rest.substr(0, doppelpunkt);
    }
    e.mqtt_host = rest;
    e.mqtt = true;
    return !rest.empty() && rest.find('/') == std::string::npos && e.mqtt_port >= 1 &&
           e.mqtt_port <= 65535;
}

} // namespace

bool MQTT_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    if (wert != nullptr && !wert->empty() && !MQTT_URL_LESEN(*wert, e)) {
        grund =
            "--mqtt: '" + *wert + "' is not mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...";
        return false;
    }
    return true;
}

bool MQTT_PASSWORT_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    // Writes the same field as a password in the URL, so the one whose key comes later in the
    // table stays.
    return wert == nullptr || wert->empty() ||
           GEHEIMNIS_LESEN("--mqtt-password-file", *wert, e.mqtt_passwort, grund);
}

bool ID_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    e.mqtt_id = wert == nullptr || wert->empty() ? ID_AUS_GERAET(e.geraet) : *wert;
    // An id made from the device goes through the same check as a given one.
    if (e.mqtt_id.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
        std::string::npos) {
        grund = "--id: '" + LOG_TEXT(e.mqtt_id) + "' may hold only A-Z, a-z, 0-9, _ and -";
        return false;
    }
    return true;
}

bool PRAEFIX_SETZEN(const char *name, const std::string *wert, std::string &praefix,
                    std::string &grund) {
    if (wert != nullptr && !wert->empty()) {
        praefix = *wert;
    }
    if (!PRAEFIX_GUELTIG(praefix)) {
        grund = std::string("--") + name + ": '" + LOG_TEXT(praefix) +
                "' must be topic levels without +, # or an empty level, and no / at either end";
        return false;
    }
    return true;
}
