// The queue's work: one card's waiting requests merged into one set frame
// from the card's real state, lent frames in their place.
#include "moveltad/dienst.h"

#include "moveltad/karte_json.h"
#include "moveltad/sperre.h"
#include "moveltad/text.h"

#include "link/kern.h"
#include "link/zufall.h"
#include "relay/berechnung.h"

#include <algorithm>
#include <chrono>
#include <thread>

void linien_dienst::abarbeiten(std::deque<auftrag> &auftraege) {
    while (!auftraege.empty()) {
        if (auftraege.front().sitzung != 0) {
            auftrag a = std::move(auftraege.front());
            auftraege.pop_front();
            sitzung_fuehren(std::move(a), auftraege);
            continue;
        }
        // The first request's card, and every later one for it up to a lent
        // frame, which keeps its place: one frame.
        const unsigned char karte = auftraege.front().karte;
        // Interlocked relays are switched one request at a time: each gets
        // its own turn of off first, the dead time, then on.
        const bool einzeln = SPERRE_BETRIFFT(e_.sperren, karte);
        std::vector<auftrag> gruppe;
        for (auto it = auftraege.begin(); it != auftraege.end() && it->sitzung == 0;) {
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
        setz_ergebnis ergebnis = gruppe_setzen(karte, gruppe);
        if (ergebnis.status == 200) {
            ergebnis.json = JSON_TEXT(KARTE_JSON(ergebnis.karte, e_));
        }
        // The covers know it before anyone is answered, so that a read
        // after the answer finds them changed; the requests that switched
        // are answered next, the listeners told after.
        if (ergebnis.status == 200 && karte_gesehen) {
            karte_gesehen(ergebnis.karte);
        }
        for (const auftrag &a : gruppe) {
            a.fertig(ergebnis);
        }
        if (ergebnis.status == 200 && karte_melder) {
            karte_melder(ergebnis.karte, ergebnis.json);
        }
    }
}

// One card's waiting requests as one set frame, from the card's real state:
// one not known or not confirmed lately is read first.
setz_ergebnis linien_dienst::gruppe_setzen(unsigned char karte, std::vector<auftrag> &gruppe) {
    karten_stand vorher;
    {
        std::lock_guard<std::mutex> sperre(m_);
        const karten_stand *k = finden(karte);
        if (!stand_.online) {
            return {503, stand_.grund, {}};
        }
        if (k == nullptr) {
            return {404, "card " + std::to_string(karte) + " is not on the line", {}};
        }
        vorher = *k;
    }
    const auto jetzt = std::chrono::steady_clock::now();
    if (!vorher.bekannt || e_.vertrauen_ms == 0 ||
        jetzt - vorher.bestaetigt > std::chrono::milliseconds(e_.vertrauen_ms)) {
        kern_antwort a;
        if (!austauschen(karte, -1, a)) {
            return fehlschlag(karte, a);
        }
        bestaetigen(karte, a.rahmen[2]);
        vorher.relais = a.rahmen[2];
    }
    for (const auftrag &a : gruppe) {
        std::this_thread::sleep_until(a.nicht_vor);
    }
    unsigned char wert = vorher.relais;
    // New holds, with how long each holds.
    std::vector<std::pair<halt, unsigned>> neue;
    std::vector<int> gesetzt; // the relays this frame sets
    std::vector<anstoss> wer; // and who asked for which
    for (auftrag &a : gruppe) {
        // A put-back yields to whoever changed the relay meanwhile.
        if (a.nur_relais > 0 && (((wert >> (a.nur_relais - 1)) & 1) != 0) != a.nur_wert) {
            a.muster = "xxxxxxxx";
        }
        unsigned char danach = wert;
        if (!MUSTER_ANWENDEN(a.muster.c_str(), wert, ZUFALL_BIT, danach)) {
            return {503, "no random source for 'r'", {}};
        }
        wer.push_back({&a.wer, 0});
        for (int r = 1; r <= 8; ++r) {
            if (a.muster[static_cast<std::size_t>(8 - r)] == 'x') {
                continue;
            }
            gesetzt.push_back(r);
            wer.back().relais = static_cast<unsigned char>(wer.back().relais | (1 << (r - 1)));
            // A newer request that sets the relay ends its hold.
            auto gleich = [&](const std::pair<halt, unsigned> &h) { return h.first.relais == r; };
            neue.erase(std::remove_if(neue.begin(), neue.end(), gleich), neue.end());
            const bool gehalten = ((danach >> (r - 1)) & 1) != 0;
            if (a.halten_ms > 0 && (!a.lauf || gehalten)) {
                halt h;
                h.karte = karte;
                h.relais = r;
                h.zurueck = !a.lauf && ((wert >> (r - 1)) & 1) != 0;
                h.gehalten = gehalten;
                h.wer = a.wer;
                // Its deadline counts from the card's confirmation (halte_erneuern):
                // an interlock's dead time before it takes nothing off.
                neue.emplace_back(h, a.halten_ms);
            }
        }
        wert = danach;
    }
    const bool nur_nachgegeben = std::all_of(gruppe.begin(), gruppe.end(), [](const auftrag &x) {
        return x.nur_relais > 0 && x.muster == "xxxxxxxx";
    });
    if (nur_nachgegeben) {
        std::lock_guard<std::mutex> sperre(m_);
        return {200, "", *finden(karte)};
    }
    bool gesetzt_schon = false;
    if (!e_.sperren.empty()) {
        setz_ergebnis nein;
        if (!verriegeln(karte, gruppe, vorher.relais, wert, gesetzt_schon, nein)) {
            return nein;
        }
    }
    kern_antwort a;
    const auto gesendet = std::chrono::steady_clock::now();
    if (!gesetzt_schon) {
        halte_vormerken(neue, gesendet);
    }
    if (!gesetzt_schon && !austauschen(karte, wert, a)) {
        // The card may have carried it out: the holds it would start stay
        // with those it would end, until a read shows what is on.
        halte_behalten(neue, gesendet);
        return fehlschlag(karte, a);
    }
    // The card was found above, and only this thread changes the cards.
    karten_stand neu;
    uebernehmen(karte, wert, neu, wer);
    {
        std::lock_guard<std::mutex> sperre(m_);
        zusammengelegt_ += gruppe.size() - 1;
    }
    setz_ergebnis ergebnis{200, "", neu};
    halte_erneuern(karte, gesetzt, neue, ergebnis.karte.bestaetigt);
    return ergebnis;
}
