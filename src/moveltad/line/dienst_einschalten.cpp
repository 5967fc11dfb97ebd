// The power-on rule, per card: what the line makes of a card's relays at
// the start and when a read finds them changed by themselves (the service
// holds the line, so nothing it sent changed them: a power cut, a card
// swapped). "keep" takes them as found and switches nothing; "off" turns
// every relay off; "restore" writes back the last state the card confirmed,
// through the interlocks like any request, but never turns on a cover's
// relay (that would start its motor) nor a relay a hold is on (a pulse is
// not started again). A relay a request sets before the rule's turn keeps
// what the request set.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"

#include "relay/berechnung.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

std::string MUSTER(unsigned char relais) {
    char text[9];
    MUSTER_TEXT(relais, text);
    return text;
}

} // namespace

// The last state each card confirmed before this start, from the history.
void linien_dienst::letzte_laden() {
    verlauf_filter f;
    f.grenze = verlauf_.groesse();
    for (const aenderung &a : verlauf_.abfragen(f)) {
        letzte_.emplace(a.karte, a.nachher); // newest first: the first wins
    }
}

// A card's relays found (gefunden) other than its last confirmed state
// (letzt): what its rule switches, done after the turn (einschalten_fuehren).
void linien_dienst::einschalten_planen(unsigned char karte, bool letzt_da, unsigned char letzt,
                                       unsigned char gefunden, bool start) {
    const einschalt_regel regel = e_.einschalten_fuer(karte);
    if (regel == einschalt_regel::behalten) {
        return;
    }
    auto alt = std::find_if(einschalten_.begin(), einschalten_.end(),
                            [&](const einschalt_plan &p) { return p.karte == karte; });
    if (alt != einschalten_.end()) {
        // Changed again before its turn: still back to the state before the first.
        letzt_da = alt->letzt_da;
        letzt = alt->letzt;
        start = alt->start;
        einschalten_.erase(alt);
    }
    einschalt_plan p;
    p.karte = karte;
    p.regel = regel;
    p.start = start;
    p.letzt_da = letzt_da;
    p.letzt = letzt;
    p.gefunden = gefunden;
    if (regel == einschalt_regel::aus) {
        p.aus = gefunden;
    } else if (letzt_da) {
        unsigned char nie = 0; // never turned on by it
        for (int r = 1; r <= 8; ++r) {
            const bool gehalten = std::any_of(halte_.begin(), halte_.end(), [&](const halt &h) {
                return h.karte == karte && h.relais == r && !h.aufgeben;
            });
            if (gehalten || lauf_grenze(karte, r) > 0) {
                nie = static_cast<unsigned char>(nie | RELAIS_BIT(r));
            }
        }
        p.an = static_cast<unsigned char>(letzt & ~gefunden & ~nie);
        p.aus = static_cast<unsigned char>(gefunden & ~letzt);
    }
    einschalten_.push_back(p);
}

// A set the card confirmed: the relays the requests set are theirs, not
// the rule's.
void linien_dienst::einschalten_gesetzt(unsigned char karte, const std::vector<anstoss> &wer) {
    for (einschalt_plan &p : einschalten_) {
        if (p.karte != karte) {
            continue;
        }
        for (const anstoss &x : wer) {
            const unsigned char maske = x.wer->art == ausloeser_art::lent ? 0xff : x.relais;
            p.an = static_cast<unsigned char>(p.an & ~maske);
            p.aus = static_cast<unsigned char>(p.aus & ~maske);
        }
    }
}

// The rules planned, each as a request of the service's own: logged,
// counted and told as a power_on event.
void linien_dienst::einschalten_fuehren() {
    std::vector<einschalt_plan> plaene;
    plaene.swap(einschalten_);
    for (const einschalt_plan &p : plaene) {
        const std::string wann =
            p.start ? "at the start" : "after its relays changed by themselves";
        const std::string wer_text = "card " + std::to_string(p.karte) + ": power-on rule " +
                                     EINSCHALT_NAME(p.regel) + " " + wann;
        nlohmann::json ereignis = {{"card", p.karte},
                                   {"rule", EINSCHALT_NAME(p.regel)},
                                   {"when", p.start ? "start" : "self_change"},
                                   {"found", MUSTER(p.gefunden)}};
        std::string muster = MUSTER_LASSEN;
        for (int r = 1; r <= 8; ++r) {
            if (RELAIS_AN(p.an, r)) {
                muster[MUSTER_STELLE(r)] = '1';
            } else if (RELAIS_AN(p.aus, r)) {
                muster[MUSTER_STELLE(r)] = '0';
            }
        }
        ereignis["pattern"] = muster;
        if (muster == MUSTER_LASSEN) {
            LOG(wer_text + ": " +
                (p.regel == einschalt_regel::zurueck && !p.letzt_da
                     ? "no last state known (none in the history), kept as found"
                     : "nothing to switch"));
            zaehlen_einschalten(p.regel, 1);
            ereignis["result"] = "unchanged";
            ereignis["state"] = MUSTER(p.gefunden);
            ereignis_melden("power_on", ereignis);
            continue;
        }
        auftrag a{};
        a.karte = p.karte;
        a.muster = muster;
        a.wer.art = ausloeser_art::power_on;
        a.wer.schritt = p.start ? "start" : "self_change";
        a.wer.anfrage = verlauf_.neue_anfrage();
        const einschalt_regel regel = p.regel;
        a.fertig = [this, wer_text, muster, regel, ereignis](const setz_ergebnis &r) mutable {
            std::string zeile = wer_text;
            zeile += ": ";
            zeile += muster;
            if (r.status != 200) {
                zeile += " not done: " + r.grund;
                LOG(zeile);
                zaehlen_einschalten(regel, 2);
                ereignis["result"] = "failed";
                ereignis["reason"] = r.grund;
            } else {
                zeile += " done, now " + MUSTER(r.karte.relais);
                LOG(zeile);
                zaehlen_einschalten(regel, 0);
                ereignis["result"] = "switched";
                ereignis["state"] = MUSTER(r.karte.relais);
            }
            ereignis_melden("power_on", ereignis);
        };
        std::deque<auftrag> eins;
        eins.push_back(std::move(a));
        abarbeiten(eins);
    }
}

void linien_dienst::ereignis_melden(const std::string &art, const nlohmann::json &daten) {
    if (ereignis_melder) {
        ereignis_melder(art, JSON_TEXT(daten));
    }
}

// Counted by rule and result: 0 switched, 1 nothing to switch, 2 failed.
void linien_dienst::zaehlen_einschalten(einschalt_regel regel, int ergebnis) {
    std::lock_guard<std::mutex> wache(m_);
    ++einschalt_zaehler_[regel == einschalt_regel::aus ? 0 : 1][ergebnis];
}
