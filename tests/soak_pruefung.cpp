// The soak's rules, checked against the chain's record alone.
#include "soak.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

namespace {

// Relays count from 1, so relay 5 gives 0x10. A relay of 0 would wrap the shift count round, which
// is undefined.
unsigned bit(const soak_relais &r) {
    return 1u << (r.relais - 1);
}

// Serves as the key of the off times in gruppen_pruefen as well as text in the breaks; the slash
// keeps card and relay apart.
std::string name_of(const soak_relais &r) {
    return std::to_string(r.karte) + "/" + std::to_string(r.relais);
}

std::string zeit(double t, double anfang) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", t - anfang);
    return text;
}

// Each card's byte over time, from the record.
struct verlauf {
    std::map<unsigned, std::vector<std::pair<double, unsigned>>> karten;

    // Keeps the order of the record, which has to run forward in time because irgendwann walks it
    // from the front.
    explicit verlauf(const std::vector<aenderung> &r) {
        for (const aenderung &a : r) {
            karten[a.card].emplace_back(a.at, a.nachher);
        }
    }
    // Whether (byte & maske) == wert at some moment in [von, bis].
    bool irgendwann(unsigned karte, double von, double bis, unsigned maske, unsigned wert) const {
        // A card without any record line has no known byte, so a successful answer about it ends
        // up as a break.
        auto k = karten.find(karte);
        if (k == karten.end()) {
            return false;
        }
        const auto &v = k->second;
        // The byte standing at von, then every change up to bis.
        std::size_t i = 0;
        // Stops at the last change at or before von. With c0 at 0 and c1 at 1.05, von 1.0 starts
        // at c0, while von 1.06 starts at c1 and no longer accepts c0.
        while (i + 1 < v.size() && v[i + 1].first <= von) {
            ++i;
        }
        // Bytes are tested one by one, so a state that held for just part of the interval is
        // enough.
        for (; i < v.size() && v[i].first <= bis; ++i) {
            if ((v[i].second & maske) == wert) {
                return true;
            }
        }
        return false;
    }
};

// How long of [von, bis] the service was down.
double aus_waehrend(const soak_lauf &lauf, double von, double bis) {
    double summe = 0;
    for (const auto &a : lauf.aus) {
        const double v = std::max(von, a.first);
        const double b = std::min(bis, a.second);
        // Adds the overlap of the two intervals: for [1.0, 3.5] and a service down over [2.0, 2.5]
        // that is 0.5 s. An outage outside the interval gives a negative length, which max turns
        // into 0.
        summe += std::max(0.0, b - v);
    }
    return summe;
}

// Fills two rules in one pass over the record: zusammen for relays on at once, pause for a relay
// that comes on too soon after a partner went off.
void gruppen_pruefen(const soak_aufbau &aufbau, const soak_lauf &lauf, soak_regel &zusammen,
                     soak_regel &pause) {
    // A partner with no off so far counts as off since forever: the gap becomes infinite, so it
    // neither breaks the rule nor narrows spielraum.
    const double ferne = -std::numeric_limits<double>::infinity();
    std::map<unsigned, unsigned> byte;
    // The latest off of every group relay, and its record line.
    std::map<std::string, std::pair<double, std::string>> aus;
    for (const aenderung &a : lauf.aufzeichnung) {
        // Updated before the groups are looked at, because the count of relays on further down
        // needs the state after this change. Kept per card, so a group may span several cards.
        byte[a.card] = a.nachher;
        for (const soak_gruppe &g : aufbau.gruppen) {
            unsigned an = 0;
            bool betroffen = false;
            for (const soak_relais &r : g.relais) {
                if (r.karte != a.card) {
                    continue;
                }
                betroffen = true;
                const bool vorher = (a.vorher & bit(r)) != 0;
                const bool nachher = (a.nachher & bit(r)) != 0;
                if (vorher && !nachher) {
                    // The reason is not asked for, so a power cut starts the dead time too:
                    // partner off by a cut at 2.0 and an on at 2.2 breaks a pause of 0.3 s.
                    aus[name_of(r)] = {a.at, a.zeile};
                }
                if (!vorher && nachher && a.grund != "start") {
                    // Counts each switch-on once, however many partners it is then compared with.
                    ++pause.geprueft;
                    for (const soak_relais &p : g.relais) {
                        if (p.karte == r.karte && p.relais == r.relais) {
                            continue;
                        }
                        auto x = aus.find(name_of(p));
                        const double seit = x == aus.end() ? ferne : x->second.first;
                        // Off at 2.0 and on at 2.301 with a dead time of 0.3 s leaves 1 ms; on at
                        // 2.1 gives -200 ms.
                        pause.spielraum = std::min(pause.spielraum, a.at - seit - g.totzeit);
                        // Half a millisecond is forgiven, so 299.6 ms passes for 300 ms.
                        if (a.at - seit < g.totzeit - 0.0005) {
                            char text[160];
                            std::snprintf(text, sizeof text,
                                          "%s: %s on %.1f ms after %s went off (dead time %.0f "
                                          "ms) at %s",
                                          g.name.c_str(), name_of(r).c_str(), (a.at - seit) * 1000,
                                          name_of(p).c_str(), g.totzeit * 1000,
                                          zeit(a.at, lauf.anfang).c_str());
                            // x is a real entry here, since a partner without one has an infinite
                            // gap and can't get past the condition above.
                            pause.brueche.push_back(std::string(text) + "\n    " +
                                                    x->second.second + "\n    " + a.zeile);
                        }
                    }
                }
            }
            if (!betroffen) {
                continue;
            }
            // Counts every record line of a card the group has a relay on, even when the change
            // was to other relays of that card.
            ++zusammen.geprueft;
            for (const soak_relais &r : g.relais) {
                // The comparison adds 0 or 1. Byte c3 on card 1 has the bits of both 1/1 and 1/2,
                // so an becomes 2.
                an += (byte[r.karte] & bit(r)) != 0;
            }
            if (an > 1 && a.grund != "start") {
                zusammen.brueche.push_back(g.name + ": " + std::to_string(an) +
                                           " relays on together at " + zeit(a.at, lauf.anfang) +
                                           "\n    " + a.zeile);
            }
        }
    }
}

// Runs once for each timed rule and picks its bounds by name, so regel.name must match the regel
// text in the layout exactly, or nothing gets checked.
void grenzen_pruefen(const soak_aufbau &aufbau, const soak_lauf &lauf, soak_regel &regel) {
    for (const soak_grenze &g : aufbau.grenzen) {
        if (g.regel != regel.name) {
            continue;
        }
        bool an = false;
        double seit = 0;
        std::string anfang;
        // Judges one finished on period. It reads seit and anfang by reference, so both must still
        // belong to that period when it is called.
        auto schluss = [&](double bis, const std::string &zeile) {
            ++regel.geprueft;
            // For Blind up the bound is 1.575 + 0.7 = 2.275 s, so a run from 1.0 to 3.5 breaks it.
            // With the service down for 0.5 s of that run, 2.775 s are allowed and 0.275 s are
            // left.
            const double erlaubt = g.grenze + aufbau.toleranz + aus_waehrend(lauf, seit, bis);
            regel.spielraum = std::min(regel.spielraum, erlaubt - (bis - seit));
            if (bis - seit > erlaubt) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "%s (%s) on for %.3f s from %s, bound %.3f s + %.3f s tolerance"
                              " + %.3f s the service was down",
                              g.name.c_str(), name_of(g.relais).c_str(), bis - seit,
                              zeit(seit, lauf.anfang).c_str(), g.grenze, aufbau.toleranz,
                              aus_waehrend(lauf, seit, bis));
                regel.brueche.push_back(std::string(text) + "\n    " + anfang + "\n    " + zeile);
            }
        };
        for (const aenderung &a : lauf.aufzeichnung) {
            if (a.card != g.relais.karte) {
                continue;
            }
            const bool nachher = (a.nachher & bit(g.relais)) != 0;
            // A line that leaves the relay on does not restart the clock; the period runs from the
            // first on to the next off.
            if (!an && nachher) {
                an = true;
                seit = a.at;
                anfang = a.zeile;
            } else if (an && !nachher) {
                an = false;
                schluss(a.at, a.zeile);
            }
        }
        // Without this a relay that never went off would escape the rule. On since 1.0 with the
        // record taken at 3.3 makes 2.3 s.
        if (an) {
            schluss(lauf.ende, "(still on when the record was taken)");
        }
    }
}

// The frame to the card before the one that came at (or just before) at.
double rahmen_davor(const soak_lauf &lauf, unsigned karte, double at) {
    // The two latest frames up to at, with -1 for none. The latest is taken as the set itself, so
    // the one before is the result; this needs lauf.rahmen in time order.
    double dieser = -1, davor = -1;
    for (const auto &r : lauf.rahmen) {
        if (r.second != karte || r.first > at) {
            continue;
        }
        davor = dieser;
        dieser = r.first;
    }
    return davor;
}

void unberuehrt_pruefen(const soak_aufbau &aufbau, const soak_lauf &lauf, soak_regel &regel) {
    std::map<unsigned, double> schnitt; // each card's latest power cut
    for (const aenderung &a : lauf.aufzeichnung) {
        if (a.grund == "power") {
            schnitt[a.card] = a.at;
        }
        for (const auto &u : aufbau.unberuehrt) {
            if (a.card != u.first || a.grund == "start") {
                continue;
            }
            ++regel.geprueft;
            // The watched relays that changed in this line: c0 to c1 under mask c0 gives 0, and c0
            // to 00 gives c0.
            const unsigned anders = (a.vorher ^ a.nachher) & u.second;
            // A power cut may turn them off; nothing may turn them on, and
            // only a power cut may turn them off.
            bool erlaubt = a.grund == "power" && (a.nachher & anders) == 0;
            // But a cut between the card's read and the set built on it, the
            // two within 50 ms, is a race that no reader can close.
            auto s = schnitt.find(a.card);
            // Applies to a frame that turned watched relays on, not off, and needs an earlier cut
            // on the same card.
            if (!erlaubt && a.grund == "frame" && (a.vorher & anders) == 0 && s != schnitt.end()) {
                const double davor = rahmen_davor(lauf, a.card, a.at);
                // A read at 0.9995, a cut at 1.0 and the set at 1.0005 are let through. Frames 300
                // ms apart around a cut are not: the old byte was then kept across a dead time.
                erlaubt = davor >= 0 && davor < s->second && a.at - davor < 0.05;
            }
            if (anders != 0 && !erlaubt) {
                char text[96];
                std::snprintf(text, sizeof text,
                              "card %u: relays nobody switches changed (mask "
                              "%02x) at %s",
                              a.card, anders, zeit(a.at, lauf.anfang).c_str());
                regel.brueche.push_back(std::string(text) + "\n    " + a.zeile);
            }
        }
    }
}

void antworten_pruefen(const soak_lauf &lauf, soak_regel &regel) {
    const verlauf v(lauf.aufzeichnung);
    for (const soak_antwort &a : lauf.antworten) {
        // Such answers are left out of geprueft too, so the count shows how many claims were
        // really compared with the record.
        if (!a.erfolg || a.karte == 0) {
            continue;
        }
        ++regel.geprueft;
        if (!v.irgendwann(a.karte, a.von, a.bis, a.maske, a.wert)) {
            char text[96];
            std::snprintf(text, sizeof text,
                          ": card %u never had (byte & %02x) == %02x between %s and ", a.karte,
                          a.maske, a.wert, zeit(a.von, lauf.anfang).c_str());
            regel.brueche.push_back(a.wer + " " + a.was + text + zeit(a.bis, lauf.anfang));
        }
    }
}

} // namespace

std::vector<soak_regel> soak_pruefen(const soak_aufbau &aufbau, const soak_lauf &lauf) {
    // The order matters, as the calls below pick their rule by index. spielraum is left at its
    // default of 1e9.
    std::vector<soak_regel> regeln = {{"interlock", 0, {}}, {"dead time", 0, {}},
                                      {"cover run", 0, {}}, {"pulse ended", 0, {}},
                                      {"untouched", 0, {}}, {"answers true", 0, {}}};
    gruppen_pruefen(aufbau, lauf, regeln[0], regeln[1]);
    grenzen_pruefen(aufbau, lauf, regeln[2]);
    grenzen_pruefen(aufbau, lauf, regeln[3]);
    unberuehrt_pruefen(aufbau, lauf, regeln[4]);
    antworten_pruefen(lauf, regeln[5]);
    return regeln;
}

void soak_bericht(std::ostream &out, const soak_plan &plan, const soak_lauf &lauf,
                  const std::vector<soak_regel> &regeln, std::size_t zeigen) {
    std::size_t frames = 0, cuts = 0;
    for (const aenderung &a : lauf.aufzeichnung) {
        frames += a.grund == "frame";
        // Counted from record lines, each for one card, whereas lauf.stromausfaelle counts the
        // cuts the driver sent, so the two may differ.
        cuts += a.grund == "power";
    }
    std::map<std::string, std::pair<int, int>> wer; // answered well, all
    for (const soak_antwort &a : lauf.antworten) {
        wer[a.wer].first += a.erfolg;
        wer[a.wer].second += 1;
    }
    out << "soak: seed " << plan.seed << ", " << lauf.ende - lauf.anfang << " s, chaos "
        << plan.chaos_rate << " %"
        << (plan.chaos_kinds.empty() ? "" : " (" + plan.chaos_kinds + ")") << ", " << lauf.neustarts
        << " kill -9 restarts, " << lauf.stromausfaelle << " power cuts (" << cuts
        << " that turned relays off), " << frames << " relay changes by frames\n";
    for (const auto &w : wer) {
        out << "  " << w.first << ": " << w.second.second << " requests, " << w.second.first
            << " succeeded\n";
    }
    for (const soak_regel &r : regeln) {
        // A rule that was not tested at all also reads as held, so the number checked has to be
        // read with it.
        out << "  " << r.name << ": " << r.geprueft << " checked, "
            << (r.brueche.empty() ? "held" : std::to_string(r.brueche.size()) + " BROKEN");
        // Still at 1e9 when no timed gap was measured; then there is nothing to show.
        if (r.spielraum < 1e8) {
            char text[64];
            std::snprintf(text, sizeof text, " (closest: %.1f ms to spare)", r.spielraum * 1000);
            out << text;
        }
        out << "\n";
        for (std::size_t i = 0; i < r.brueche.size() && i < zeigen; ++i) {
            out << "    " << r.brueche[i] << "\n";
        }
    }
}
