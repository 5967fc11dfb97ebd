// The queue: each source's share, requests folded into the state they
// lead to, and turns taken source by source, so that no source waits
// behind another's backlog.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/rules/sperre.h"

#include <algorithm>

namespace {

char NACH(char erst, char danach) {
    if (danach == 'x') {
        return erst;
    }
    if (danach != 't') {
        return danach; // 0, 1, r: whatever came before
    }
    switch (erst) {
    case '0':
        return '1';
    case '1':
        return '0';
    case 'x':
        return 't';
    case 't':
        return 'x';
    default:
        return 'r';
    }
}

// A request to set a relay in the queue: plain, not held, not lent.
bool SCHLICHT(unsigned halten_ms, int nur_relais, bool geliehen) {
    return halten_ms == 0 && nur_relais == 0 && !geliehen;
}

} // namespace

std::string MUSTER_FOLGE(const std::string &erst, const std::string &danach) {
    std::string muster = erst;
    for (std::size_t i = 0; i < muster.size() && i < danach.size(); ++i) {
        muster[i] = NACH(erst[i], danach[i]);
    }
    return muster;
}

// Into the queue, unless the service is stopping or the source has used
// its share (false, with the reason: a still holds its callback).
bool linien_dienst::einreihen(auftrag &a, std::string &grund) {
    std::lock_guard<std::mutex> wache(m_);
    if (ende_) {
        grund = "the service is stopping";
        return false;
    }
    if (a.art == auftrags_art::leihe) {
        a.quelle = "lent " + std::to_string(a.sitzung);
    }
    if (!a.falte.empty()) {
        ersetzen(a);
    }
    anteil &x = anteile_[a.quelle];
    unsigned &runden = x.runden;
    unsigned &anfragen = x.anfragen;
    if (anfragen >= ANTEIL_ANFRAGEN) {
        grund = "too many requests wait from " + (a.quelle.empty() ? "the service" : a.quelle);
        return false;
    }
    if (a.art == auftrags_art::setzen && !e_.sperren.empty()) {
        umschalten_aufloesen(a);
        ueberholen(a);
    }
    const unsigned mit = 1 + static_cast<unsigned>(a.auch.size());
    if (falten(a)) {
        anfragen += mit;
        wecker_.notify_all();
        return true;
    }
    if (runden >= ANTEIL_RUNDEN) {
        grund = "too many requests wait from " + (a.quelle.empty() ? "the service" : a.quelle);
        return false;
    }
    if (runden == 0) {
        x.nummer = ++anteil_nummer_;
        reihe_.emplace_back(a.quelle, x.nummer);
    }
    ++runden;
    anfragen += mit;
    warteschlange_.push_back(std::move(a));
    wecker_.notify_all();
    return true;
}

// Under m_: a plain request folded into the last waiting one for its card,
// when that is the same source's and plain too: one turn, the state the
// later leads to. Relays of an interlock that the later turns on put their
// partners off, as the line would.
bool linien_dienst::falten(auftrag &a) {
    if (!SCHLICHT(a.halten_ms, a.nur_relais, a.art == auftrags_art::leihe)) {
        return false;
    }
    auto letzt =
        std::find_if(warteschlange_.rbegin(), warteschlange_.rend(), [&](const auftrag &x) {
            return x.art == auftrags_art::setzen && x.karte == a.karte;
        });
    if (letzt == warteschlange_.rend() || letzt->quelle != a.quelle || letzt->falte != a.falte ||
        !SCHLICHT(letzt->halten_ms, letzt->nur_relais, letzt->art == auftrags_art::leihe)) {
        return false;
    }
    std::string muster = MUSTER_FOLGE(letzt->muster, a.muster);
    for (int r = 1; r <= 8; ++r) {
        if (a.muster[MUSTER_STELLE(r)] != '1') {
            continue;
        }
        for (const auto &pt : SPERR_PARTNER(e_.sperren, {a.karte, r})) {
            const relais_ort &p = pt.first;
            const auto i = MUSTER_STELLE(p.second);
            if (p.first == a.karte && a.muster[i] == 'x' && muster[i] != 'x') {
                muster[i] = '0';
            }
        }
    }
    letzt->muster = muster;
    letzt->karte_json = letzt->karte_json || a.karte_json;
    letzt->auch.push_back(std::move(a.fertig));
    for (auto &f : a.auch) {
        letzt->auch.push_back(std::move(f));
    }
    // The history keeps the latest few of them: a flood folded into one
    // frame would otherwise fill the history, the answer and the events
    // with thousands of copies of the same change.
    letzt->auch_wer.push_back(std::move(a.wer));
    if (letzt->auch_wer.size() > FALT_VERLAUF) {
        letzt->auch_wer.erase(letzt->auch_wer.begin());
    }
    if (!letzt->weg) {
        return true;
    }
    // Gone only once every asker of it has gone.
    if (!a.weg) {
        letzt->weg = nullptr;
    } else {
        letzt->weg = [erst = std::move(letzt->weg), dann = std::move(a.weg)] {
            return erst() && dann();
        };
    }
    return true;
}

// Under m_: the waiting requests of a's source with a's falte (a cover's
// earlier commands) give a their place: never sent, answered with its
// result (ueberholt).
void linien_dienst::ersetzen(auftrag &a) {
    for (auto it = warteschlange_.begin(); it != warteschlange_.end();) {
        if (it->art == auftrags_art::leihe || it->falte != a.falte || it->quelle != a.quelle) {
            ++it;
            continue;
        }
        auto ueberholt = [](std::function<void(const setz_ergebnis &)> f) {
            return [f = std::move(f)](const setz_ergebnis &r) {
                setz_ergebnis k = r;
                k.ueberholt = true;
                f(k);
            };
        };
        a.auch.push_back(ueberholt(std::move(it->fertig)));
        for (auto &f : it->auch) {
            a.auch.push_back(ueberholt(std::move(f)));
        }
        // Counted again with a's, once it is in the queue.
        const unsigned wer = 1 + static_cast<unsigned>(it->auch.size());
        auto x = anteile_.find(a.quelle);
        if (x != anteile_.end()) {
            x->second.runden = x->second.runden > 0 ? x->second.runden - 1 : 0;
            x->second.anfragen = x->second.anfragen > wer ? x->second.anfragen - wer : 0;
        }
        it = warteschlange_.erase(it);
    }
}

// Under m_: a toggle of a relay whose partner on another card a waiting
// request turns on leads to on: that partner on puts the relay off first.
// Then it is a 1, and overtakes as one. Anything else that waits for the
// relay or its group (its own card, a pulse, a toggle or a random state of
// a partner, a lent frame) leaves it as it is: its state is known only at
// its turn.
void linien_dienst::umschalten_aufloesen(auftrag &a) {
    if (!SCHLICHT(a.halten_ms, a.nur_relais, false) || a.muster.size() != 8) {
        return;
    }
    for (int r = 1; r <= 8; ++r) {
        char &zeichen = a.muster[MUSTER_STELLE(r)];
        if (zeichen != 't') {
            continue;
        }
        const auto partner = SPERR_PARTNER(e_.sperren, {a.karte, r});
        // Its own request must not set a partner on its card as well.
        const bool selbst = std::any_of(partner.begin(), partner.end(), [&](const auto &pt) {
            return pt.first.first == a.karte && a.muster[MUSTER_STELLE(pt.first.second)] != 'x';
        });
        if (selbst || partner.empty()) {
            continue;
        }
        for (auto it = warteschlange_.rbegin(); it != warteschlange_.rend(); ++it) {
            const auftrag &x = *it;
            if (x.art == auftrags_art::leihe || x.muster.size() != 8) {
                break; // a lent frame may set anything
            }
            if (x.karte == a.karte) {
                // Its own card's requests give it a state of their own.
                const bool still = x.muster[MUSTER_STELLE(r)] == 'x' &&
                                   std::all_of(partner.begin(), partner.end(), [&](const auto &pt) {
                                       return pt.first.first != a.karte ||
                                              x.muster[MUSTER_STELLE(pt.first.second)] == 'x';
                                   });
                if (!still) {
                    break;
                }
                continue;
            }
            bool an = false;
            bool offen = false;
            for (const auto &pt : partner) {
                if (pt.first.first != x.karte) {
                    continue;
                }
                const char c = x.muster[MUSTER_STELLE(pt.first.second)];
                const bool schlicht = SCHLICHT(x.halten_ms, x.nur_relais, false);
                an = an || (c == '1' && schlicht);
                offen = offen || (c != 'x' && !(c == '0' && schlicht) && !(c == '1' && schlicht));
            }
            if (offen) {
                break;
            }
            if (an) {
                zeichen = '1';
                break;
            }
        }
    }
}

// Under m_: a relay turned on overtakes waiting requests to turn its
// partners on other cards on, toggle them or give them a random state:
// the line would leave them off in the end whatever they did.
void linien_dienst::ueberholen(const auftrag &a) {
    for (int r = 1; r <= 8; ++r) {
        if (a.muster[MUSTER_STELLE(r)] != '1') {
            continue;
        }
        for (const auto &pt : SPERR_PARTNER(e_.sperren, {a.karte, r})) {
            const relais_ort &p = pt.first;
            if (p.first == a.karte) {
                continue;
            }
            const auto i = MUSTER_STELLE(p.second);
            for (auftrag &x : warteschlange_) {
                if (x.karte == p.first && x.muster.size() == 8 &&
                    (x.muster[i] == '1' || x.muster[i] == 't' || x.muster[i] == 'r') &&
                    SCHLICHT(x.halten_ms, x.nur_relais, x.art == auftrags_art::leihe)) {
                    x.muster[i] = 'x';
                    x.ueberholt = x.muster == MUSTER_LASSEN;
                }
            }
        }
    }
}

// Under m_: a request has left the queue.
void linien_dienst::entnommen(const auftrag &a) {
    auto it = anteile_.find(a.quelle);
    if (it == anteile_.end()) {
        return;
    }
    unsigned &runden = it->second.runden;
    unsigned &anfragen = it->second.anfragen;
    runden = runden > 0 ? runden - 1 : 0;
    const unsigned wer = 1 + static_cast<unsigned>(a.auch.size());
    anfragen = anfragen > wer ? anfragen - wer : 0;
    if (runden == 0) {
        anteile_.erase(it);
    }
}

// Under m_: the next turn, the first source's in the order of turns: a
// lent frame alone, or every waiting request for the card of that source's
// first. The source goes to the back while it still waits.
bool linien_dienst::nehmen(std::vector<auftrag> &runde) {
    if (warteschlange_.empty()) {
        return false;
    }
    auto erst = warteschlange_.end();
    while (erst == warteschlange_.end() && !reihe_.empty()) {
        const std::string wer = reihe_.front().first;
        const unsigned long nummer = reihe_.front().second;
        reihe_.pop_front();
        auto x = anteile_.find(wer);
        if (x == anteile_.end() || x->second.nummer != nummer) {
            continue; // it has not waited since
        }
        erst = std::find_if(warteschlange_.begin(), warteschlange_.end(),
                            [&](const auftrag &y) { return y.quelle == wer; });
        if (erst != warteschlange_.end() && x->second.runden > 1) {
            reihe_.emplace_back(wer, nummer);
        }
    }
    if (erst == warteschlange_.end()) {
        erst = warteschlange_.begin();
    }
    if (erst->art == auftrags_art::leihe) {
        dran_ = erst->sitzung;
        sitzung_weg_ = false;
        entnommen(*erst);
        runde.push_back(std::move(*erst));
        warteschlange_.erase(erst);
        return true;
    }
    const unsigned char karte = erst->karte;
    for (auto it = warteschlange_.begin(); it != warteschlange_.end();) {
        if (it->art == auftrags_art::setzen && it->karte == karte) {
            entnommen(*it);
            runde.push_back(std::move(*it));
            it = warteschlange_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Whether the request's asker has gone (then it is answered, to free what
// waits for it, and dropped). Logged once a burst.
bool linien_dienst::fort(auftrag &a) {
    if (!a.weg || !a.weg()) {
        return false;
    }
    ++verlassen_;
    if (!verlassen_gemeldet_) {
        LOG("dropped a request for card " + std::to_string(a.karte) + " from " + a.quelle +
            ": its client has gone before its turn");
        verlassen_gemeldet_ = true;
    }
    const setz_ergebnis weg{503, "the client has gone", {}};
    a.fertig(weg);
    for (const auto &f : a.auch) {
        f(weg);
    }
    return true;
}
