// Holds put back: a pulse's relays go back when due, each only while it
// still shows what its hold set.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"

#include <algorithm>
#include <chrono>

// The holds that are due (or all of them, at the end) go back, one frame a
// card, each only while its relay still shows what the hold set. One that
// cannot be put back now stays, and is tried again.
void linien_dienst::zuruecksetzen(bool alle) {
    // Read ahead: the card is read one exchange before a hold is due, so
    // that its set goes out when it is.
    const auto jetzt = std::chrono::steady_clock::now() +
                       (alle ? std::chrono::steady_clock::duration{} : vorlauf());
    std::deque<auftrag> zurueck;
    for (halt &h : halte_) {
        if (!alle && h.frist > jetzt) {
            continue;
        }
        // An on waits for its partners' dead time: the hold ends then.
        const auto frei = an_zurueck(h) ? totzeit_ende({h.karte, h.relais}) : h.frist;
        if (!alle && frei > jetzt) {
            h.frist = frei;
            continue;
        }
        std::string muster = MUSTER_LASSEN;
        // A cover's relay is never put back on: that would start its motor.
        const bool an = h.zurueck && lauf_grenze(h.karte, h.relais) == 0;
        muster[MUSTER_STELLE(h.relais)] = an ? '1' : '0';
        const int relais = h.relais;
        const unsigned char karte = h.karte;
        auftrag a{};
        a.karte = karte;
        a.muster = muster;
        a.fertig = [this, karte, relais](const setz_ergebnis &r) {
            if (r.status == 200) {
                return;
            }
            // One within its partners' dead time goes back when that is over.
            if (r.status == 425) {
                for (halt &x : halte_) {
                    if (x.karte == karte && x.relais == relais) {
                        x.frist = r.nicht_vor;
                    }
                }
                return;
            }
            // One that would break an interlock is not done: the hold ends.
            if (r.status == 409) {
                for (halt &x : halte_) {
                    if (x.karte == karte && x.relais == relais) {
                        LOG("card " + std::to_string(karte) + " relay " + std::to_string(relais) +
                            " not put back: " + r.grund);
                        x.aufgeben = true;
                    }
                }
                return;
            }
            // Again when the line is back, or after a pause.
            for (halt &x : halte_) {
                if (x.karte == karte && x.relais == relais) {
                    if (!x.gemeldet) {
                        LOG("card " + std::to_string(karte) + " relay " + std::to_string(relais) +
                            " not put back yet: " + r.grund);
                        x.gemeldet = true;
                    }
                    // A card that failed is read again soon: a motor's run
                    // must not go on for long past its end.
                    x.frist = std::chrono::steady_clock::now() +
                              (r.status == 503 ? std::chrono::milliseconds(1000)
                                               : std::chrono::milliseconds(200));
                }
            }
        };
        a.nur_relais = h.relais;
        a.nur_wert = h.gehalten;
        a.nicht_vor = alle ? std::chrono::steady_clock::time_point{} : h.frist;
        a.wer = ZURUECK_AUSLOESER(h.wer);
        zurueck.push_back(std::move(a));
    }
    abarbeiten(zurueck);
    // A put-back that yielded to a newer change ends its hold all the same.
    const std::size_t vorher = halte_.size();
    linien_stand s = stand();
    halte_.erase(std::remove_if(halte_.begin(), halte_.end(),
                                [&](const halt &h) {
                                    if (h.aufgeben) {
                                        return true;
                                    }
                                    if (!alle && h.frist > jetzt) {
                                        return false;
                                    }
                                    for (const karten_stand &k : s.karten) {
                                        if (k.karte == h.karte && k.bekannt &&
                                            RELAIS_AN(k.relais, h.relais) != h.gehalten) {
                                            LOG("card " + std::to_string(h.karte) + " relay " +
                                                std::to_string(h.relais) +
                                                " changed meanwhile: not put back");
                                            return true;
                                        }
                                    }
                                    return false;
                                }),
                 halte_.end());
    if (halte_.size() != vorher) {
        halte_speichern();
    }
}
