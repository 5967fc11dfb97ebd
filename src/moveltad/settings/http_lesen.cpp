/*
 * Checks and stores where the service listens and which token it asks for. The address and the
 * token file are each set on their own; HTTP_PRUEFEN runs after both, when the [[token]] entries
 * are in too, and decides whether the two fit together.
 */
#include "moveltad/settings/http_lesen.h"

#include "moveltad/common/text.h"
#include "moveltad/settings/geheimnis.h"
#include "moveltad/settings/zugang_lesen.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <sys/stat.h>

namespace {

bool LISTEN_LESEN(const std::string &text, einstellungen &e) {
    // The last colon splits host and port. At most five digits keep std::stoi in range, and e is
    // written only once both parts hold, so a bad text changes nothing. inet_pton takes dotted
    // IPv4 only, so localhost:80 is refused.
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

} // namespace

bool LISTEN_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    if (wert != nullptr && !LISTEN_LESEN(*wert, e)) {
        grund = "--listen: '" + LOG_TEXT(*wert) + "' is not ADDR:PORT with an IPv4 address";
        return false;
    }
    return true;
}

bool TOKEN_DATEI_SETZEN(const std::string *wert, einstellungen &e, std::string &grund) {
    // The token file given wins; else systemd's credential, if the unit
    // passed one.
    const char *beglaubigung = std::getenv("CREDENTIALS_DIRECTORY");
    std::string token_datei = wert != nullptr ? *wert : "";
    // An empty --token-file still counts as given, so the credential is not looked for.
    if (wert == nullptr && beglaubigung != nullptr && *beglaubigung != '\0') {
        struct stat info {};
        const std::string pfad = std::string(beglaubigung) + "/token";
        // lstat sees a link even if its target is gone. GEHEIMNIS_LESEN then fails with a reason,
        // where stat would have let the start go on as if no credential had been passed.
        if (lstat(pfad.c_str(), &info) == 0) {
            token_datei = pfad;
        }
    }
    if (!token_datei.empty() &&
        !GEHEIMNIS_LESEN(wert != nullptr ? "--token-file" : "the credential token", token_datei,
                         e.token, grund)) {
        return false;
    }
    if (const std::string doppelt = TOKENS_DOPPELT(ALLE_TOKENS(e.tokens, e.token));
        !doppelt.empty()) {
        grund = "--config: " + doppelt;
        return false;
    }
    return true;
}

bool HTTP_PRUEFEN(const einstellungen &e, std::string &grund) {
    // Without a token, only this machine may switch the relays.
    struct in_addr a {};
    inet_pton(AF_INET, e.adresse.c_str(), &a);
    // The first byte of the address decides: 127 is loopback, while the wildcard address has 0
    // there and needs a token.
    if (e.token.empty() && e.tokens.empty() && (ntohl(a.s_addr) >> 24) != 127) {
        grund = "--listen " + e.adresse + ": an address beyond loopback needs --token-file";
        return false;
    }
    return true;
}
