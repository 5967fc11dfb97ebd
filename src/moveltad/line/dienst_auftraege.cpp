// The queue's work: one card's waiting requests merged into one set frame
// from the card's real state, lent frames in their place.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/line/karte_json.h"
#include "moveltad/rules/sperre.h"

#include "link/kern.h"
#include "link/zufall.h"
#include "relay/berechnung.h"

#include <algorithm>
#include <chrono>
#include <thread>

// Put-backs, one card's at a time; on a card with an interlock one at a
// time, each with its own turn of off first, the dead time, then on.
void linien_dienst::abarbeiten(std::deque<auftrag> &auftraege) {
    while (!auftraege.empty()) {
        const unsigned char karte = auftraege.front().karte;
        const bool einzeln = SPERRE_BETRIFFT(e_.sperren, karte);
        std::vector<auftrag> gruppe;
        for (auto it = auftraege.begin(); it != auftraege.end();) {
            if (it->karte == karte) {
                gruppe.push_back(std::move(*it));
                it = auftraege.erase(it);
                if (einzeln) {
                    break;
                }
            } else {
                ++it;
            }
        }
        beantworten(gruppe, gruppe_setzen(karte, gruppe));
    }
}

// A turn of the queue: a lent frame, or one card's waiting requests as one
// frame; those whose asker has gone are dropped first.
void linien_dienst::runde_fuehren(std::vector<auftrag> &runde) {
    if (runde.front().art == auftrags_art::leihe) {
        sitzung_fuehren(std::move(runde.front()));
        return;
    }
    std::vector<auftrag> gruppe;
    for (auftrag &a : runde) {
        if (!fort(a)) {
            gruppe.push_back(std::move(a));
        }
    }
    if (gruppe.empty()) {
        return;
    }
    const unsigned char karte = gruppe.front().karte;
    beantworten(gruppe, gruppe_setzen(karte, gruppe));
}

// The covers know it before anyone is answered, so that a read after the
// answer finds them changed; the requests that switched are answered next
// (one refused on its own with its reason), the listeners told after. The
// card's JSON is made before the answers only when one of them carries it.
void linien_dienst::beantworten(std::vector<auftrag> &gruppe, setz_ergebnis ergebnis) {
    const bool json_zuerst =
        std::any_of(gruppe.begin(), gruppe.end(), [](const auftrag &a) { return a.karte_json; });
    if (ergebnis.status == 200 && json_zuerst) {
        ergebnis.json = JSON_TEXT(KARTE_JSON(ergebnis.karte, e_));
    }
    if (ergebnis.status == 200 && karte_gesehen) {
        karte_gesehen(ergebnis.karte);
    }
    for (const auftrag &a : gruppe) {
        const setz_ergebnis eigen =
            a.nein.empty() ? setz_ergebnis{} : setz_ergebnis{409, a.nein, {}};
        const setz_ergebnis &r = a.nein.empty() ? ergebnis : eigen;
        a.fertig(r);
        for (const auto &f : a.auch) {
            f(r);
        }
    }
    if (ergebnis.status == 200 && karte_melder) {
        if (!json_zuerst) {
            ergebnis.json = JSON_TEXT(KARTE_JSON(ergebnis.karte, e_));
        }
        karte_melder(ergebnis.karte, ergebnis.json);
    }
}

// The card's state before its requests' frame: one not confirmed in this
// turn (or, with --trust, lately) is read first. 200 with the state, or the
// refusal.
setz_ergebnis linien_dienst::stand_vorher(unsigned char karte) {
    setz_ergebnis vorher{200, "", {}};
    {
        std::lock_guard<std::mutex> wache(m_);
        const karten_stand *k = finden(karte);
        if (!stand_.online) {
            return {503, stand_.grund, {}};
        }
        if (k == nullptr) {
            return {404, "card " + std::to_string(karte) + " is not on the line", {}};
        }
        vorher.karte = *k;
    }
    const karten_stand &k = vorher.karte;
    const auto jetzt = std::chrono::steady_clock::now();
    if (!k.bekannt ||
        (!frisch(k) && (e_.vertrauen_ms == 0 ||
                        jetzt - k.bestaetigt > std::chrono::milliseconds(e_.vertrauen_ms)))) {
        setz_ergebnis nein;
        if (!frisch_lesen(karte, vorher.karte.relais, nein)) {
            return nein;
        }
    }
    return vorher;
}

// The requests one after the other on the state before: the value to send,
// the holds they start, the relays they set and who asked for which.
linien_dienst::gruppen_wert linien_dienst::gruppe_rechnen(unsigned char karte,
                                                          std::vector<auftrag> &gruppe,
                                                          unsigned char vorher) {
    gruppen_wert f;
    f.wert = vorher;
    for (auftrag &a : gruppe) {
        // A put-back yields to whoever changed the relay meanwhile.
        if (a.nur_relais > 0 && RELAIS_AN(f.wert, a.nur_relais) != a.nur_wert) {
            a.muster = MUSTER_LASSEN;
        }
        unsigned char danach = f.wert;
        if (!MUSTER_ANWENDEN(a.muster.c_str(), f.wert, ZUFALL_BIT, danach)) {
            f.nein = "no random source for 'r'";
            return f;
        }
        if (!e_.sperren.empty() && !falten_verriegelt(karte, a, danach, f.neue)) {
            continue;
        }
        f.wer.push_back({&a.wer, 0});
        for (int r = 1; r <= 8; ++r) {
            if (a.muster[MUSTER_STELLE(r)] == 'x') {
                continue;
            }
            f.gesetzt.push_back(r);
            f.wer.back().relais = static_cast<unsigned char>(f.wer.back().relais | RELAIS_BIT(r));
            const bool gehalten = RELAIS_AN(danach, r);
            const bool lief =
                !a.lauf && gehalten && RELAIS_AN(f.wert, r) && lauf_grenze(karte, r) != 0;
            const auto bit = RELAIS_BIT(r);
            f.laufend = static_cast<unsigned char>(lief ? f.laufend | bit : f.laufend & ~bit);
            // A newer request that sets the relay ends its hold, but a run's.
            auto gleich = [&](const std::pair<halt, unsigned> &h) { return h.first.relais == r; };
            if (!lief) {
                f.neue.erase(std::remove_if(f.neue.begin(), f.neue.end(), gleich), f.neue.end());
            }
            if (a.halten_ms > 0 && (!a.lauf || gehalten)) {
                halt h;
                h.karte = karte;
                h.relais = r;
                h.zurueck = !a.lauf && RELAIS_AN(f.wert, r);
                h.gehalten = gehalten;
                h.wer = a.wer;
                // Its deadline counts from the card's confirmation (halte_erneuern):
                // an interlock's dead time before it takes nothing off.
                f.neue.emplace_back(h, a.halten_ms);
            }
        }
        // Those folded into it asked for the same.
        const unsigned char maske = f.wer.back().relais;
        for (const ausloeser &x : a.auch_wer) {
            f.wer.push_back({&x, maske});
        }
        f.wert = danach;
    }
    return f;
}

// The frame out and the card's confirmation taken, unless the interlock's
// steps sent it already; then the holds it starts.
setz_ergebnis linien_dienst::setzen_fuehren(unsigned char karte, gruppen_wert &f,
                                            const std::vector<auftrag> &gruppe,
                                            bool gesetzt_schon) {
    kern_antwort a;
    const auto gesendet = std::chrono::steady_clock::now();
    if (!gesetzt_schon) {
        halte_vormerken(f.neue, gesendet);
    }
    // The frame's own relays: those the requests set, and those it changes
    // from the byte it was built on.
    unsigned char eigen = 0;
    for (int r : f.gesetzt) {
        eigen = static_cast<unsigned char>(eigen | RELAIS_BIT(r));
    }
    {
        std::lock_guard<std::mutex> wache(m_);
        const karten_stand *k = finden(karte);
        eigen = static_cast<unsigned char>(eigen | (k != nullptr ? f.wert ^ k->relais : 0xff));
    }
    if (!gesetzt_schon && !schalten(karte, f.wert, eigen, a)) {
        // The card may have carried it out: the holds it would start stay
        // with those it would end, until a read shows what is on. The frame
        // left after the journal's writes: counted from now, none ends early.
        halte_behalten(f.neue, std::chrono::steady_clock::now());
        return fehlschlag(karte, a);
    }
    // The card was found before, and only this thread changes the cards.
    karten_stand neu;
    uebernehmen(karte, f.wert, neu, f.wer);
    {
        std::lock_guard<std::mutex> wache(m_);
        for (const auftrag &x : gruppe) {
            zusammengelegt_ += x.auch.size();
        }
        zusammengelegt_ += gruppe.size() - 1;
    }
    setz_ergebnis ergebnis{200, "", neu};
    halte_erneuern(karte, f.gesetzt, f.neue, ergebnis.karte.bestaetigt, f.laufend);
    return ergebnis;
}

// One card's waiting requests as one set frame, from the card's real state.
setz_ergebnis linien_dienst::gruppe_setzen(unsigned char karte, std::vector<auftrag> &gruppe) {
    setz_ergebnis vorher = stand_vorher(karte);
    if (vorher.status != 200) {
        return vorher;
    }
    for (const auftrag &a : gruppe) {
        std::this_thread::sleep_until(a.nicht_vor);
    }
    gruppen_wert f = gruppe_rechnen(karte, gruppe, vorher.karte.relais);
    if (!f.nein.empty()) {
        return {503, f.nein, {}};
    }
    // Refused on their own, they take no part in the frame.
    std::vector<auftrag> eigene;
    const bool alle_gelten =
        std::all_of(gruppe.begin(), gruppe.end(), [](const auftrag &x) { return x.nein.empty(); });
    if (!alle_gelten) {
        for (const auftrag &x : gruppe) {
            if (x.nein.empty()) {
                auftrag kopie;
                kopie.karte = x.karte;
                kopie.muster = x.muster;
                kopie.nur_relais = x.nur_relais;
                kopie.wer = x.wer;
                eigene.push_back(kopie);
            }
        }
        if (eigene.empty()) {
            return {409, gruppe.front().nein, {}};
        }
    }
    const std::vector<auftrag> &gelten = alle_gelten ? gruppe : eigene;
    const bool nur_nachgegeben = std::all_of(gelten.begin(), gelten.end(), [](const auftrag &x) {
        return x.ueberholt || (x.nur_relais > 0 && x.muster == MUSTER_LASSEN);
    });
    if (nur_nachgegeben) {
        std::lock_guard<std::mutex> wache(m_);
        return {200, "", *finden(karte)};
    }
    bool gesetzt_schon = false;
    if (!e_.sperren.empty()) {
        const sperr_rahmen v = verriegeln(karte, gelten, vorher.karte.relais, f.wert);
        if (!v.ok()) {
            return v.nein;
        }
        f.wert = v.wert;
        gesetzt_schon = v.gesetzt;
    }
    return setzen_fuehren(karte, f, gruppe, gesetzt_schon);
}

// A request of a card with an interlock, within its turn: refused on its
// own when it turns on two of a group itself; else the partners on this
// card of the relays it turns on go off, as the line would put them, and
// their new holds end. False when refused (a.nein says why).
bool linien_dienst::falten_verriegelt(unsigned char karte, auftrag &a, unsigned char &danach,
                                      std::vector<std::pair<halt, unsigned>> &neue) {
    unsigned char an = 0;
    for (int r = 1; r <= 8; ++r) {
        if (a.muster[MUSTER_STELLE(r)] != 'x' && RELAIS_AN(danach, r)) {
            an = static_cast<unsigned char>(an | RELAIS_BIT(r));
        }
    }
    const std::string zwei = SPERRE_VERLETZT(e_.sperren, karte, an);
    if (!zwei.empty()) {
        a.nein = "interlock: " + zwei + " may not be on together";
        return false;
    }
    for (int r = 1; r <= 8; ++r) {
        if (!RELAIS_AN(an, r)) {
            continue;
        }
        for (const auto &pt : SPERR_PARTNER(e_.sperren, {karte, r})) {
            const relais_ort &p = pt.first;
            if (p.first != karte) {
                continue;
            }
            danach = static_cast<unsigned char>(danach & ~RELAIS_BIT(p.second));
            auto seine = [&](const std::pair<halt, unsigned> &h) {
                return h.first.relais == p.second;
            };
            neue.erase(std::remove_if(neue.begin(), neue.end(), seine), neue.end());
        }
    }
    return true;
}
