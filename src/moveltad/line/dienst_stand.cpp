// What the line's thread and its callers share: the cards as the service
// knows them, the queue, and the holds with their file. Every other part of
// the service stands on these.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"

#include <algorithm>
#include <chrono>
#include <utility>

linien_stand linien_dienst::stand() const {
    std::lock_guard<std::mutex> wache(m_);
    return stand_;
}

const karten_stand *linien_stand::karte_finden(int karte) const {
    for (const karten_stand &k : karten) {
        if (k.karte == karte) {
            return &k;
        }
    }
    return nullptr;
}

karten_stand *linien_stand::karte_finden(int karte) {
    return const_cast<karten_stand *>(std::as_const(*this).karte_finden(karte));
}

karten_stand *linien_dienst::finden(unsigned char karte) {
    return stand_.karte_finden(karte);
}

void linien_dienst::halte_speichern() {
    std::string grund;
    if (!halte_datei_.empty() && !HALTE_SPEICHERN(halte_datei_, halte_, aus_journal(), grund)) {
        LOG("holds not kept: " + grund);
    }
}

// Before a set that starts holds goes out, they are journaled with the
// others: a crash right after the card carried it out leaves them on disk,
// and their put-backs, done only while the relay shows the hold, follow
// what the card shows then.
void linien_dienst::halte_vormerken(std::vector<std::pair<halt, unsigned>> &neue,
                                    std::chrono::steady_clock::time_point gesendet) {
    if (neue.empty() || halte_datei_.empty()) {
        return;
    }
    const long long wand_jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    std::vector<halt> alle = halte_;
    for (auto &[h, ms] : neue) {
        h.frist = gesendet + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
        alle.push_back(h);
    }
    std::string grund;
    if (!HALTE_SPEICHERN(halte_datei_, alle, aus_journal(), grund)) {
        LOG("holds not kept: " + grund);
    }
}

// A set whose answer was lost may have been carried out: the holds it would
// have started are kept, counted from when it went out, beside those it
// would have ended. Each put-back reads the card first, and is done only
// while its relay shows the hold.
void linien_dienst::halte_behalten(std::vector<std::pair<halt, unsigned>> &neue,
                                   std::chrono::steady_clock::time_point gesendet) {
    if (neue.empty()) {
        return;
    }
    const long long wand_jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    for (auto &[h, ms] : neue) {
        h.frist = gesendet + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
        if (lauf_begrenzen(h)) {
            halte_.push_back(h);
        }
    }
    halte_speichern();
}

// The card confirmed a set at bestaetigt: the relays it set end their
// holds, and the new ones count from then (an interlock's dead time before
// it takes nothing off them).
void linien_dienst::halte_erneuern(unsigned char karte, const std::vector<int> &gesetzt,
                                   std::vector<std::pair<halt, unsigned>> &neue,
                                   std::chrono::steady_clock::time_point bestaetigt) {
    const long long wand_jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    for (auto &[h, ms] : neue) {
        h.frist = bestaetigt + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
    }
    neue.erase(std::remove_if(neue.begin(), neue.end(),
                              [this](auto &n) { return !lauf_begrenzen(n.first); }),
               neue.end());
    const std::size_t vorher_halte = halte_.size();
    halte_.erase(std::remove_if(halte_.begin(), halte_.end(),
                                [&](const halt &h) {
                                    return h.karte == karte &&
                                           std::find(gesetzt.begin(), gesetzt.end(), h.relais) !=
                                               gesetzt.end();
                                }),
                 halte_.end());
    if (halte_.size() != vorher_halte || !neue.empty()) {
        for (const auto &n : neue) {
            halte_.push_back(n.first);
        }
        halte_speichern();
    }
}
