// A cover's relay on is a motor running, whatever turned it on (a relay
// route, MQTT, a pattern, a pulse, a lent frame, a hold from the file, found
// on at start): each such on is a run, bounded by a whole run (its delay,
// tilt, travel and overrun; else the cover's max_run) from when it went on,
// and ended by the line like every hold. A cover relay is never put back on.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/line/wand.h"

#include "relay/berechnung.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

// A read that finds the relays other than they were known: the service
// holds the line, so nothing it sent changed them (a power cut, a card
// swapped). Said once, counted, told as an event, and the card's power-on
// rule follows.
void linien_dienst::von_selbst_pruefen(unsigned char karte, unsigned char relais) {
    unsigned char alt = 0;
    {
        std::lock_guard<std::mutex> wache(m_);
        const karten_stand *k = finden(karte);
        if (k == nullptr || !k->bekannt || k->relais == relais) {
            return;
        }
        alt = k->relais;
        ++von_selbst_;
    }
    char text[96];
    std::snprintf(text, sizeof text, "card %u: relays changed by themselves: 0x%02x -> 0x%02x%s",
                  karte, alt, relais, (alt & ~relais) != 0 ? ", power lost?" : "");
    LOG(text);
    char vorher[9];
    char nachher[9];
    MUSTER_TEXT(alt, vorher);
    MUSTER_TEXT(relais, nachher);
    ereignis_melden("self_change", {{"card", karte},
                                    {"before", vorher},
                                    {"after", nachher},
                                    {"power_lost", (alt & ~relais) != 0}});
    einschalten_planen(karte, true, alt, relais, false);
}

// The longest a cover's relay may stay on, and the cover's name; 0 for a
// relay of no cover.
unsigned linien_dienst::lauf_grenze(unsigned char karte, int relais, std::string *name) const {
    for (const rollo &r : e_.rollos) {
        for (const relais_ort &o : {r.hoch, r.runter}) {
            if (o.first == karte && o.second == relais) {
                if (name != nullptr) {
                    *name = r.name + (o == r.hoch ? " up" : " down");
                }
                return ROLLO_GRENZE(r, o == r.hoch ? 1 : -1);
            }
        }
    }
    return 0;
}

// Under m_: when each cover relay went on. One not seen going on (the card
// was not known, or the service has just started) counts from the first
// time it is seen on, unless the journal knows its on. Its journal entry
// stays as written before its frame, the earlier moment.
void linien_dienst::an_merken(unsigned char karte, int alt, unsigned char neu) {
    if (e_.rollos.empty()) {
        return;
    }
    const auto jetzt = std::chrono::steady_clock::now();
    for (int r = 1; r <= 8; ++r) {
        if (lauf_grenze(karte, r) == 0) {
            continue;
        }
        const relais_ort o{karte, r};
        if (!RELAIS_AN(neu, r)) {
            an_seit_.erase(o);
            an_wand_.erase(o);
        } else if (an_seit_.count(o) == 0 || (alt >= 0 && !RELAIS_AN(alt, r))) {
            an_seit_[o] = jetzt;
            an_wand_.emplace(o, WAND_MS());
        }
    }
}

// Before a set goes out: the cover relays it may turn on are journaled as
// on from now, before the frame, so that a restart, even after kill -9,
// counts their runs from then and not from its own start. One known on
// keeps its entry (a set again starts no run). True if the journal must be
// written before the frame.
bool linien_dienst::an_vormerken(unsigned char karte, unsigned char wert) {
    if (e_.rollos.empty() || halte_datei_.empty()) {
        return false;
    }
    bool neu = false;
    const long long jetzt = WAND_MS();
    std::lock_guard<std::mutex> wache(m_);
    const karten_stand *k = finden(karte);
    for (int r = 1; r <= 8; ++r) {
        if (!RELAIS_AN(wert, r) || lauf_grenze(karte, r) == 0) {
            continue;
        }
        const relais_ort o{karte, r};
        const bool aus = k != nullptr && k->bekannt && !RELAIS_AN(k->relais, r);
        if (aus || an_wand_.count(o) == 0) {
            an_wand_[o] = jetzt;
            neu = true;
        }
    }
    return neu;
}

// At start: the covers' ons from before it. A relay found on counts its run
// from its entry; one found off drops it.
void linien_dienst::an_laden(const std::vector<an_zeit> &an) {
    const auto jetzt = std::chrono::steady_clock::now();
    const long long wand = WAND_MS();
    {
        std::lock_guard<std::mutex> wache(m_);
        for (const an_zeit &a : an) {
            if (lauf_grenze(a.karte, a.relais) != 0) {
                // One ahead of the clock (set back since) counts from now.
                const long long ms = std::min(a.wand_ms, wand);
                an_seit_[{a.karte, a.relais}] = jetzt + std::chrono::milliseconds(ms - wand);
                an_wand_[{a.karte, a.relais}] = ms;
            }
        }
    }
    // A hold from the file keeps a cover's relay on no longer than a run
    // from its on (or from now, not known): the file may be older than the
    // config that made the relay a cover's.
    for (halt &h : halte_) {
        if (h.gehalten && lauf_grenze(h.karte, h.relais) != 0) {
            lauf_begrenzen(h);
        }
    }
}

std::vector<an_zeit> linien_dienst::an_journal() const {
    std::vector<an_zeit> an;
    for (const auto &[o, ms] : an_wand_) {
        an.push_back({static_cast<unsigned char>(o.first), o.second, ms});
    }
    return an;
}

// Under m_: a set whose answer was lost may have turned cover relays on
// when its frame went out: their runs count from then, not from the read
// that shows them on later.
void linien_dienst::an_vielleicht(unsigned char karte, unsigned char wert,
                                  std::chrono::steady_clock::time_point gesendet) {
    for (int r = 1; r <= 8; ++r) {
        if (RELAIS_AN(wert, r) && lauf_grenze(karte, r) != 0) {
            an_seit_.emplace(relais_ort{karte, r}, gesendet);
        }
    }
}

// A new hold on a cover relay: it never puts the motor on again, and one
// that keeps it on ends within the run's bound. False: it holds nothing.
bool linien_dienst::lauf_begrenzen(halt &h) {
    const unsigned grenze = lauf_grenze(h.karte, h.relais);
    if (grenze == 0) {
        return true;
    }
    h.zurueck = false;
    if (!h.gehalten) {
        return false;
    }
    std::chrono::steady_clock::time_point seit;
    {
        std::lock_guard<std::mutex> wache(m_);
        auto it = an_seit_.find({h.karte, h.relais});
        seit = it != an_seit_.end() ? it->second : std::chrono::steady_clock::now();
    }
    const auto ende = seit + std::chrono::milliseconds(grenze);
    if (ende < h.frist) {
        h.wand_ms -= std::chrono::duration_cast<std::chrono::milliseconds>(h.frist - ende).count();
        h.frist = ende;
    }
    return true;
}

// Every cover relay known on without a hold gets one: the run's bound from
// when it went on.
void linien_dienst::laeufe_begrenzen() {
    if (e_.rollos.empty()) {
        return;
    }
    std::vector<halt> neu;
    {
        std::lock_guard<std::mutex> wache(m_);
        const auto jetzt = std::chrono::steady_clock::now();
        for (const rollo &r : e_.rollos) {
            for (const relais_ort &o : {r.hoch, r.runter}) {
                const karten_stand *k = finden(static_cast<unsigned char>(o.first));
                if (k == nullptr || !k->bekannt || !RELAIS_AN(k->relais, o.second)) {
                    continue;
                }
                const bool gehalten = std::any_of(halte_.begin(), halte_.end(), [&](const halt &h) {
                    return h.karte == o.first && h.relais == o.second && h.gehalten && !h.aufgeben;
                });
                if (gehalten) {
                    continue;
                }
                auto seit = an_seit_.emplace(o, jetzt).first->second;
                an_wand_.emplace(
                    o,
                    WAND_MS() - std::chrono::duration_cast<std::chrono::milliseconds>(jetzt - seit)
                                    .count());
                halt h;
                h.karte = static_cast<unsigned char>(o.first);
                h.relais = o.second;
                h.zurueck = false;
                h.gehalten = true;
                h.frist = seit + std::chrono::milliseconds(lauf_grenze(h.karte, h.relais));
                h.wand_ms =
                    WAND_MS() +
                    std::chrono::duration_cast<std::chrono::milliseconds>(h.frist - jetzt).count();
                neu.push_back(h);
            }
        }
    }
    for (const halt &h : neu) {
        std::string name;
        const unsigned grenze = lauf_grenze(h.karte, h.relais, &name);
        LOG("cover " + name + " relay " + SPERR_TEXT({h.karte, h.relais}) +
            " is on: a run, ended within " + std::to_string(grenze) + " ms of its start");
        halte_.push_back(h);
    }
    if (!neu.empty()) {
        halte_speichern();
    }
}
