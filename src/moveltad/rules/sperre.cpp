/*
 * Turns relays into CARD/RELAY text and back, and answers questions about interlock groups by
 * plain search through them. SPERRE_BETRIFFT tells whether a card occurs in a group at all,
 * SPERRE_VERLETZT judges one card's relay state, and SPERR_PARTNER collects a relay's counterparts
 * with their dead times. The groups are passed in and only read.
 */
#include "moveltad/rules/sperre.h"
#include "relay/relais.h"

#include <algorithm>

bool SPERR_RELAIS_LESEN(const std::string &text, relais_ort &ort) {
    const std::size_t strich = text.find('/');
    // One to three digits, a slash and one digit: "12/3" has strich 2 and size 4. The limit keeps
    // std::stoi within range, and ort is written only on success.
    if (strich == std::string::npos || strich == 0 || strich > 3 || text.size() != strich + 2 ||
        text.find_first_not_of("0123456789/") != std::string::npos ||
        text.find('/', strich + 1) != std::string::npos) {
        return false;
    }
    const int karte = std::stoi(text.substr(0, strich));
    const int relais = text[strich + 1] - '0';
    if (karte > 255 || relais < 1 || relais > 8) {
        return false;
    }
    ort = {karte, relais};
    return true;
}

std::string SPERR_TEXT(const relais_ort &ort) {
    return std::to_string(ort.first) + "/" + std::to_string(ort.second);
}

bool SPERRE_BETRIFFT(const std::vector<sperr_gruppe> &gruppen, int karte) {
    return std::any_of(gruppen.begin(), gruppen.end(), [karte](const sperr_gruppe &g) {
        return std::any_of(g.relais.begin(), g.relais.end(),
                           [karte](const relais_ort &o) { return o.first == karte; });
    });
}

std::string SPERRE_VERLETZT(const std::vector<sperr_gruppe> &gruppen, int karte,
                            unsigned char relais) {
    for (const sperr_gruppe &g : gruppen) {
        std::vector<relais_ort> an;
        // The state given is one card's, so a group's relays on other cards are not counted.
        for (const relais_ort &o : g.relais) {
            if (o.first == karte && RELAIS_AN(relais, o.second)) {
                an.push_back(o);
            }
        }
        if (an.size() >= 2) {
            std::string text = "relays ";
            for (std::size_t i = 0; i < an.size(); ++i) {
                // Three relays on read "relays 1/1, 1/2 and 1/3"; the first broken group is the
                // one reported.
                text += (i == 0 ? "" : i + 1 == an.size() ? " and " : ", ") + SPERR_TEXT(an[i]);
            }
            return text;
        }
    }
    return "";
}

std::vector<std::pair<relais_ort, unsigned>> SPERR_PARTNER(const std::vector<sperr_gruppe> &gruppen,
                                                           const relais_ort &ort) {
    std::vector<std::pair<relais_ort, unsigned>> partner;
    for (const sperr_gruppe &g : gruppen) {
        if (std::find(g.relais.begin(), g.relais.end(), ort) == g.relais.end()) {
            continue;
        }
        for (const relais_ort &o : g.relais) {
            if (o == ort) {
                continue;
            }
            // A relay met again keeps a single entry with the longer wait: if 1/1 and 1/2 share
            // groups of 500 and 800 ms, 1/2 comes back once, with 800.
            auto it = std::find_if(partner.begin(), partner.end(),
                                   [&](const auto &p) { return p.first == o; });
            if (it == partner.end()) {
                partner.emplace_back(o, g.totzeit_ms);
            } else {
                it->second = std::max(it->second, g.totzeit_ms);
            }
        }
    }
    return partner;
}
