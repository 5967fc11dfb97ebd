/*
 * Tells a request meant for this machine from one brought by a foreign page, using header text
 * alone and no name lookup. HOST_LOKAL takes the port off with OHNE_PORT and then judges what is
 * left as a name or a literal address. FREMDE_SEITE lets Sec-Fetch-Site decide when it is there
 * and falls back on comparing Origin with Host. Both compare in lower case, by KLEIN.
 */
#include "moveltad/http/herkunft.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace {

std::string KLEIN(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The host of "host[:port]", "[v6]" or "[v6]:port" without its port.
bool OHNE_PORT(const std::string &text, std::string &name) {
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t zu = text.find(']');
        if (zu == std::string::npos) {
            return false;
        }
        name = text.substr(1, zu - 1);
        if (zu + 1 < text.size()) {
            if (text[zu + 1] != ':') {
                return false;
            }
            port = text.substr(zu + 2);
        }
    } else {
        const std::size_t doppelpunkt = text.find(':');
        name = text.substr(0, doppelpunkt);
        if (doppelpunkt != std::string::npos) {
            port = text.substr(doppelpunkt + 1);
            if (port.empty()) {
                return false;
            }
        }
    }
    // An IPv6 address without brackets ends here: "::1" is split at its first colon, which leaves
    // ":1" as the port, and that is not digits.
    return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

bool HOST_LOKAL(const std::string &host) {
    std::string name;
    if (!OHNE_PORT(host, name)) {
        return false;
    }
    name = KLEIN(name);
    if (name == "localhost" || name == "localhost.") {
        return true;
    }
    struct in_addr v4 {};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    struct in6_addr v6 {};
    return host[0] == '[' && inet_pton(AF_INET6, name.c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string FREMDE_SEITE(const char *sec_fetch_site, const char *origin, const char *host) {
    if (sec_fetch_site != nullptr) {
        const std::string seite = KLEIN(sec_fetch_site);
        if (seite == "same-origin" || seite == "none") {
            return "";
        }
        // This covers "same-site" as well: a page on a sibling name or another port is not the
        // service's own.
        return "a request from another site's page is refused";
    }
    if (origin == nullptr) {
        return "";
    }
    // The whole origin, scheme and port too: the service listens on plain
    // http, so a page on https is another origin, whatever its name.
    if (host != nullptr && KLEIN(origin) == "http://" + KLEIN(host)) {
        return "";
    }
    return "a request from another origin is refused";
}
