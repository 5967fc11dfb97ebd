// Interlocks on the line's thread: before a set turns a relay on, the
// other relays of its groups go off (confirmed) and the dead time passes;
// a set that would put two of a group on at once is refused whole.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "link/kern.h"
#include "moveltad/common/text.h"

#include <algorithm>

namespace {

using uhr = std::chrono::steady_clock;

} // namespace

// A set's interlocks in steps: the check, the partners off, the dead time.
// The frame that switches on goes out after them.
linien_dienst::sperr_rahmen linien_dienst::verriegeln(unsigned char karte,
                                                      const std::vector<auftrag> &gruppe,
                                                      unsigned char vorher, unsigned char wert) {
    const sperr_plan plan = sperre_pruefen(karte, gruppe, vorher, wert);
    if (plan.nein.status != 0) {
        sperr_rahmen r;
        r.nein = plan.nein;
        return r;
    }
    sperr_rahmen r = partner_abschalten(karte, gruppe, vorher, plan, wert);
    if (!r.ok()) {
        return r;
    }
    return totzeit_abwarten(karte, gruppe, plan, r);
}

// The check: refused whole when the requests themselves turn on two of a
// group, when a partner's card cannot be read, or for a put-back that would
// turn a partner off or must wait; else the partners that go off first.
linien_dienst::sperr_plan linien_dienst::sperre_pruefen(unsigned char karte,
                                                        const std::vector<auftrag> &gruppe,
                                                        unsigned char vorher, unsigned char wert) {
    sperr_plan plan;
    // The relays the requests themselves set on.
    unsigned char verlangt = 0;
    for (const auftrag &a : gruppe) {
        for (int r = 1; r <= 8; ++r) {
            if (a.muster[MUSTER_STELLE(r)] != 'x' && RELAIS_AN(wert, r)) {
                verlangt = static_cast<unsigned char>(verlangt | RELAIS_BIT(r));
            }
        }
    }
    const std::string zwei = SPERRE_VERLETZT(e_.sperren, karte, verlangt);
    if (!zwei.empty()) {
        plan.nein = {409, "interlock: " + zwei + " may not be on together", {}};
        return plan;
    }
    const bool zuruecklegen = gruppe.size() == 1 && gruppe.front().nur_relais > 0;
    plan.bis = uhr::now();
    const unsigned char an = static_cast<unsigned char>(wert & ~vorher);
    for (int r = 1; r <= 8; ++r) {
        // A relay asked on that is on already (a group found broken) has
        // its partners turned off too: no frame repeats both on.
        const bool neu = RELAIS_AN(an, r);
        if (!RELAIS_AN(verlangt, r)) {
            continue;
        }
        for (const auto &[p, totzeit] : SPERR_PARTNER(e_.sperren, {karte, r})) {
            if (neu) {
                plan.warten.emplace_back(p, totzeit);
            }
            bool ein = false;
            std::string unbekannt;
            if (p.first == karte) {
                ein = RELAIS_AN(vorher, p.second);
            } else {
                // Not known to be off is on: an unknown partner is read first.
                unsigned char relais = 0;
                if (partner_kennen(static_cast<unsigned char>(p.first), relais, unbekannt)) {
                    ein = RELAIS_AN(relais, p.second);
                }
            }
            {
                std::lock_guard<std::mutex> wache(m_);
                auto seit = aus_seit_.find(p);
                if (neu && seit != aus_seit_.end()) {
                    plan.bis =
                        std::max(plan.bis, seit->second + std::chrono::milliseconds(totzeit));
                }
            }
            const std::string name = SPERR_TEXT({karte, r});
            if (!unbekannt.empty()) {
                if (!neu) {
                    continue; // on already: nothing new goes on
                }
                std::string grund = "interlock: " + name;
                grund += " waits for " + SPERR_TEXT(p);
                grund += ", whose card's state is not known: " + unbekannt;
                plan.nein = {503, grund, {}};
                return plan;
            }
            if (!ein) {
                continue;
            }
            // A put-back turns nothing off: it is not done.
            if (zuruecklegen) {
                plan.nein = {409, "interlock: " + SPERR_TEXT(p) + " is on", {}};
                return plan;
            }
            if (p.first == karte) {
                plan.aus = static_cast<unsigned char>(plan.aus | RELAIS_BIT(p.second));
            } else {
                plan.andere[static_cast<unsigned char>(p.first)] |= RELAIS_BIT(p.second);
            }
        }
    }
    // A put-back's on waits for the dead time: it is tried again then.
    if (zuruecklegen && plan.bis > uhr::now()) {
        plan.nein = {425, "interlock: within the dead time of the relays it is grouped with", {}};
        plan.nein.nicht_vor = plan.bis;
    }
    return plan;
}

// The partners off, each confirmed by its card; the frame (wert) without
// this card's. It needs no frame of its own when the card shows it already.
linien_dienst::sperr_rahmen linien_dienst::partner_abschalten(unsigned char karte,
                                                              const std::vector<auftrag> &gruppe,
                                                              unsigned char vorher,
                                                              const sperr_plan &plan,
                                                              unsigned char wert) {
    sperr_rahmen r;
    r.wert = wert;
    ausloeser regel;
    regel.art = ausloeser_art::interlock;
    regel.wegen = gruppe.front().wer.anfrage;
    regel.anfrage = regel.wegen;
    // The off's frame is built on a byte read before its journal write: if
    // that took long (a power cut meanwhile), the card is read again and
    // only the offs are the frame's own; neu is what went out.
    unsigned char neu = 0;
    auto abschalten = [&](unsigned char k, unsigned char alt, unsigned char maske) {
        neu = static_cast<unsigned char>(alt & ~maske);
        kern_antwort a;
        if (!schalten(k, neu, maske, a)) {
            r.nein = fehlschlag(k, a);
            return false;
        }
        karten_stand stand;
        if (uebernehmen(k, neu, stand, {{&regel, maske}})) {
            karte_melden(stand);
        }
        // A relay the rule turned off has nothing left to put back.
        const std::size_t vorher_halte = halte_.size();
        halte_.erase(std::remove_if(
                         halte_.begin(), halte_.end(),
                         [&](const halt &h) { return h.karte == k && RELAIS_AN(maske, h.relais); }),
                     halte_.end());
        if (halte_.size() != vorher_halte) {
            halte_speichern();
        }
        return true;
    };
    // Another card's frame is built from its state as read in this turn: a
    // power cut since an older read is not undone.
    for (const auto &[k, maske] : plan.andere) {
        unsigned char alt = 0;
        if (!frisch_lesen(k, alt, r.nein)) {
            return r;
        }
        if ((alt & maske) != 0 && !abschalten(k, alt, maske)) {
            return r;
        }
    }
    if (plan.aus != 0) {
        if (!abschalten(karte, vorher, plan.aus)) {
            return r;
        }
        // The requests' frame on the byte that went out: their own relays
        // (those they set or change) as they have them, every other as sent.
        auto eigen = static_cast<unsigned char>(r.wert ^ vorher);
        for (const auftrag &a : gruppe) {
            for (int rel = 1; rel <= 8; ++rel) {
                if (a.muster[MUSTER_STELLE(rel)] != 'x') {
                    eigen = static_cast<unsigned char>(eigen | RELAIS_BIT(rel));
                }
            }
        }
        r.wert = static_cast<unsigned char>(((neu & ~eigen) | (r.wert & eigen)) & ~plan.aus);
        // The card shows it already, confirmed: no frame again.
        r.gesetzt = r.wert == neu;
    }
    return r;
}

// The dead time, from each partner's confirmed off, on the line: nothing
// else may switch meanwhile anyway. The frame (r) comes out of it built on
// the card's byte as read just before its end.
linien_dienst::sperr_rahmen linien_dienst::totzeit_abwarten(unsigned char karte,
                                                            const std::vector<auftrag> &gruppe,
                                                            const sperr_plan &plan,
                                                            sperr_rahmen r) {
    uhr::time_point bis = plan.bis;
    {
        std::lock_guard<std::mutex> wache(m_);
        for (const auto &[p, totzeit] : plan.warten) {
            auto seit = aus_seit_.find(p);
            if (seit != aus_seit_.end()) {
                bis = std::max(bis, seit->second + std::chrono::milliseconds(totzeit));
            }
        }
    }
    // Meanwhile the holds that fall due go back on time where the
    // interlocks let them.
    unsigned char beruehrt = 0; // the relays the requests set
    for (const auftrag &a : gruppe) {
        for (int rel = 1; rel <= 8; ++rel) {
            if (a.muster[MUSTER_STELLE(rel)] != 'x') {
                beruehrt = static_cast<unsigned char>(beruehrt | RELAIS_BIT(rel));
            }
        }
    }
    // Each due hold is tried once; what fails waits for the put-back after
    // the wait. The card's byte read before a wait may be old by its end (a
    // power cut meanwhile): it is read again one exchange ahead, and the
    // frame takes from it every relay the requests leave alone.
    auto erledigt = uhr::time_point::min();
    bool gelesen = bis <= uhr::now();
    // What the frame makes its own: the relays the requests set, and those
    // it changes from the byte it was built on.
    unsigned char eigen = beruehrt;
    {
        std::lock_guard<std::mutex> wache(m_);
        eigen = static_cast<unsigned char>(eigen | (r.wert ^ finden(karte)->relais));
    }
    const auto lesen_ab = bis - vorlauf();
    bool gewartet = false;
    for (;;) {
        auto naechste = gelesen ? bis : std::min(bis, lesen_ab);
        for (const halt &h : halte_) {
            if ((aus_zurueck(h) || an_zurueck(h)) && h.frist > erledigt && h.frist < naechste) {
                naechste = h.frist;
            }
        }
        if (naechste > uhr::now()) {
            gewartet = true;
            // A stop does not wait for it: the request is not carried out.
            std::unique_lock<std::mutex> wache(m_);
            if (wecker_.wait_until(wache, naechste, [this] { return ende_; })) {
                r.nein = {503, "the service is stopping", {}};
                return r;
            }
            // What was confirmed before the wait is read again before a
            // frame is built on it.
            runde_seit_ = uhr::now();
        }
        if (!gelesen && uhr::now() >= lesen_ab) {
            gelesen = true;
            r = neu_aufbauen(karte, eigen, r);
            if (!r.ok()) {
                return r;
            }
        }
        if (uhr::now() >= bis) {
            break;
        }
        erledigt = uhr::now();
        zwischendurch_zuruecksetzen(karte, beruehrt, r.wert, erledigt);
    }
    // What was confirmed before the wait is read again by a later switch.
    if (gewartet) {
        runde_seit_ = uhr::now();
    }
    return r;
}

// After a wait: the waiting frame built again on the card's byte as read
// now. Its own relays (eigen) stay as the frame has them; every other is as
// read.
linien_dienst::sperr_rahmen linien_dienst::neu_aufbauen(unsigned char karte, unsigned char eigen,
                                                        sperr_rahmen r) {
    unsigned char frisch = 0;
    if (!vertraut(karte, frisch) && !frisch_lesen(karte, frisch, r.nein)) {
        return r;
    }
    r.wert = static_cast<unsigned char>((frisch & ~eigen) | (r.wert & eigen));
    r.gesetzt = r.gesetzt && r.wert == frisch;
    return r;
}

// A card's relays confirmed within --trust: taken without a read.
bool linien_dienst::vertraut(unsigned char karte, unsigned char &relais) {
    if (e_.vertrauen_ms == 0) {
        return false;
    }
    std::lock_guard<std::mutex> wache(m_);
    const karten_stand *k = finden(karte);
    if (k == nullptr || !k->bekannt ||
        uhr::now() - k->bestaetigt > std::chrono::milliseconds(e_.vertrauen_ms)) {
        return false;
    }
    relais = k->relais;
    return true;
}

// Whether a hold's put-back turns its relay off.
bool linien_dienst::aus_zurueck(const halt &h) const {
    return !h.aufgeben && h.gehalten && (!h.zurueck || lauf_grenze(h.karte, h.relais) > 0);
}

// Whether a hold's put-back turns its relay on (a cover's never does).
bool linien_dienst::an_zurueck(const halt &h) const {
    return !h.aufgeben && !h.gehalten && h.zurueck && lauf_grenze(h.karte, h.relais) == 0;
}

// When the dead time after the last off of each of the relay's partners
// is over.
uhr::time_point linien_dienst::totzeit_ende(const relais_ort &o) {
    uhr::time_point ende{};
    std::lock_guard<std::mutex> wache(m_);
    for (const auto &[p, totzeit] : SPERR_PARTNER(e_.sperren, o)) {
        auto seit = aus_seit_.find(p);
        if (seit != aus_seit_.end()) {
            ende = std::max(ende, seit->second + std::chrono::milliseconds(totzeit));
        }
    }
    return ende;
}

// Whether a relay may go on during another request's dead time: every
// partner known off, not going on in the waiting frame (wert, for karte),
// and its own dead time over. A relay of no interlock always may.
bool linien_dienst::an_erlaubt(const relais_ort &o, unsigned char karte, unsigned char wert,
                               uhr::time_point jetzt) {
    std::lock_guard<std::mutex> wache(m_);
    for (const auto &[p, totzeit] : SPERR_PARTNER(e_.sperren, o)) {
        const karten_stand *k = finden(static_cast<unsigned char>(p.first));
        if (k == nullptr || !k->bekannt || RELAIS_AN(k->relais, p.second) ||
            (p.first == karte && RELAIS_AN(wert, p.second))) {
            return false;
        }
        auto seit = aus_seit_.find(p);
        if (seit != aus_seit_.end() && jetzt < seit->second + std::chrono::milliseconds(totzeit)) {
            return false;
        }
    }
    return true;
}

// During a dead time: the due holds, one frame a card, from its confirmed
// state: an off always (it never breaks an interlock), an on where the
// interlocks let it go on now. On the waiting card they keep their state in
// its frame (wert). Whatever fails or must wait is left to the put-back
// after the wait.
void linien_dienst::zwischendurch_zuruecksetzen(unsigned char karte, unsigned char beruehrt,
                                                unsigned char &wert, uhr::time_point jetzt) {
    // Per card: the relays to turn off, and those to turn on.
    std::map<unsigned char, std::pair<unsigned char, unsigned char>> faellig;
    for (const halt &h : halte_) {
        if (h.frist > jetzt || (h.karte == karte && RELAIS_AN(beruehrt, h.relais))) {
            continue;
        }
        const auto bit = RELAIS_BIT(h.relais);
        if (aus_zurueck(h)) {
            faellig[h.karte].first |= bit;
        } else if (an_zurueck(h) && an_erlaubt({h.karte, h.relais}, karte, wert, jetzt)) {
            faellig[h.karte].second |= bit;
        }
    }
    for (const auto &eintrag : faellig) {
        const unsigned char k = eintrag.first;
        // Built on a byte read since the wait: a power cut during it stays.
        unsigned char alt = 0;
        setz_ergebnis fehler;
        if (!vertraut(k, alt) && !frisch_lesen(k, alt, fehler)) {
            continue;
        }
        // Only while each still shows its hold.
        const auto aus = static_cast<unsigned char>(eintrag.second.first & alt);
        const auto an = static_cast<unsigned char>(eintrag.second.second & ~alt);
        const auto maske = static_cast<unsigned char>(aus | an);
        if (maske == 0) {
            continue; // as put back already: the put-back after the wait ends it
        }
        auto seine = [&](const halt &h) {
            return h.karte == k && RELAIS_AN(maske, h.relais) && (aus_zurueck(h) || an_zurueck(h));
        };
        std::vector<ausloeser> wer;
        for (const halt &h : halte_) {
            if (seine(h)) {
                wer.push_back(ZURUECK_AUSLOESER(h.wer));
            }
        }
        std::vector<anstoss> anstoesse;
        std::size_t i = 0;
        for (const halt &h : halte_) {
            if (seine(h) && i < wer.size()) {
                anstoesse.push_back({&wer[i++], RELAIS_BIT(h.relais)});
            }
        }
        // Built on a byte read before its journal write: after a slow one
        // the card is read again, and only its put-backs are its own.
        auto neu = static_cast<unsigned char>((alt & ~aus) | an);
        kern_antwort a;
        if (!schalten(k, neu, maske, a)) {
            fehlschlag(k, a);
            continue;
        }
        karten_stand stand;
        if (uebernehmen(k, neu, stand, anstoesse)) {
            karte_melden(stand);
        }
        halte_.erase(std::remove_if(
                         halte_.begin(), halte_.end(),
                         [&](const halt &h) { return h.karte == k && RELAIS_AN(maske, h.relais); }),
                     halte_.end());
        halte_speichern();
        if (k == karte) {
            wert = static_cast<unsigned char>((wert & ~aus) | an);
        }
    }
}

// Whether the card's state was confirmed in this turn, after its last wait:
// a switch then needs no read first.
bool linien_dienst::frisch(const karten_stand &k) const {
    return k.bekannt && k.bestaetigt >= runde_seit_;
}

// A card's relays confirmed in this turn, or read now. False with the
// failure (504, or 503 with the line lost) when it cannot be read.
bool linien_dienst::frisch_lesen(unsigned char karte, unsigned char &relais, setz_ergebnis &nein) {
    {
        std::lock_guard<std::mutex> wache(m_);
        const karten_stand *k = finden(karte);
        if (k == nullptr) {
            nein = {404, "card " + std::to_string(karte) + " is not on the line", {}};
            return false;
        }
        if (frisch(*k)) {
            relais = k->relais;
            return true;
        }
    }
    kern_antwort a;
    if (!abfragen(karte, a)) {
        nein = fehlschlag(karte, a);
        return false;
    }
    bestaetigen(karte, a.rahmen[2]);
    relais = a.rahmen[2];
    return true;
}

// A card's relays as an interlock needs them: known, or read first. False
// with the reason when it cannot be read; nothing may then go on beside it.
bool linien_dienst::partner_kennen(unsigned char karte, unsigned char &relais, std::string &grund) {
    {
        std::lock_guard<std::mutex> wache(m_);
        const karten_stand *k = finden(karte);
        if (k == nullptr) {
            grund = "card " + std::to_string(karte) + " is not on the line";
            return false;
        }
        if (k->bekannt) {
            relais = k->relais;
            return true;
        }
    }
    kern_antwort a;
    if (!abfragen(karte, a)) {
        fehlschlag(karte, a);
        grund = a.grund;
        return false;
    }
    bestaetigen(karte, a.rahmen[2]);
    relais = a.rahmen[2];
    return true;
}

// Why a lent set frame (the whole card byte) may not go out; "" if it may.
// It is refused rather than bent: the program checks what it sent. A frame
// that turns one relay of a group off and another on would reverse a motor
// without its pause.
std::string linien_dienst::verstoss(unsigned char karte, unsigned char wert) {
    const std::string zwei = SPERRE_VERLETZT(e_.sperren, karte, wert);
    if (!zwei.empty()) {
        return "interlock: " + zwei + " may not be on together";
    }
    unsigned char vorher = 0;
    std::string unbekannt;
    const bool selbst = partner_kennen(karte, vorher, unbekannt);
    for (int r = 1; r <= 8; ++r) {
        if (!RELAIS_AN(wert, r) || (selbst && RELAIS_AN(vorher, r))) {
            continue;
        }
        const std::string name = SPERR_TEXT({karte, r});
        for (const auto &[p, totzeit] : SPERR_PARTNER(e_.sperren, {karte, r})) {
            if (!selbst) {
                std::string text = "interlock: " + name;
                text += " may not go on while its card's state is not known: ";
                text += unbekannt;
                return text;
            }
            if (p.first == karte) {
                if (RELAIS_AN(vorher, p.second)) {
                    return "interlock: " + name + " may not go on in the frame that turns " +
                           SPERR_TEXT(p) + " off: the dead time comes between";
                }
            } else {
                unsigned char relais = 0;
                std::string grund;
                if (!partner_kennen(static_cast<unsigned char>(p.first), relais, grund)) {
                    std::string text = "interlock: " + name;
                    text += " may not go on while ";
                    text += SPERR_TEXT(p);
                    text += " is not known: ";
                    text += grund;
                    return text;
                }
                if (RELAIS_AN(relais, p.second)) {
                    return "interlock: " + name + " may not go on while " + SPERR_TEXT(p) +
                           " is on";
                }
            }
            std::lock_guard<std::mutex> wache(m_);
            auto seit = aus_seit_.find(p);
            if (seit != aus_seit_.end() &&
                uhr::now() < seit->second + std::chrono::milliseconds(totzeit)) {
                return "interlock: " + name + " waits for the dead time of " + SPERR_TEXT(p);
            }
        }
    }
    return "";
}
