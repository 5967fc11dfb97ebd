// What the line's thread and its callers share: the cards as the service
// knows them, the queue, and the holds with their file. Every other part of
// the service stands on these.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/line/wand.h"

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

// The holds with those of the set going out, the last offs and the covers'
// ons.
void linien_dienst::halte_speichern() {
    if (halte_datei_.empty()) {
        return;
    }
    std::vector<halt> alle = halte_;
    alle.insert(alle.end(), vorgemerkt_.begin(), vorgemerkt_.end());
    std::string grund;
    if (!HALTE_SPEICHERN(halte_datei_, alle, aus_journal(), an_journal(), grund)) {
        LOG("holds not kept: " + grund);
    }
}

// Before a set that starts holds goes out, they are journaled with the
// others (by schalten, with the offs and ons it journals): a crash right
// after the card carried it out leaves them on disk, and their put-backs,
// done only while the relay shows the hold, follow what the card shows
// then. Every write until the set's answer keeps them.
void linien_dienst::halte_vormerken(std::vector<std::pair<halt, unsigned>> &neue,
                                    std::chrono::steady_clock::time_point gesendet) {
    vorgemerkt_.clear();
    const long long wand_jetzt = WAND_MS();
    for (auto &[h, ms] : neue) {
        h.frist = gesendet + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
        h.ab_wand_ms = wand_jetzt;
        vorgemerkt_.push_back(h);
        vorgemerkt_.back().offen_ms = ms;
    }
}

// A set whose answer was lost may have been carried out: the holds it would
// have started are kept, counted from the latest moment it may have been
// (bis: its answer's wait over), beside those it would have ended. Each
// put-back reads the card first, and is done only while its relay shows
// the hold.
void linien_dienst::halte_behalten(std::vector<std::pair<halt, unsigned>> &neue,
                                   std::chrono::steady_clock::time_point bis) {
    vorgemerkt_.clear();
    if (neue.empty()) {
        return;
    }
    const long long wand_jetzt = WAND_MS();
    for (auto &[h, ms] : neue) {
        h.frist = bis + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
        h.ab_wand_ms = wand_jetzt;
        if (lauf_begrenzen(h)) {
            halte_.push_back(h);
        }
    }
    halte_speichern();
}

// The card confirmed a set at bestaetigt: the relays it set end their
// holds, and the new ones count from then (an interlock's dead time before
// it takes nothing off them). A cover relay set on again while it ran
// (laufend: by a route other than the cover's own) keeps the end its run
// had, or the new hold's if that comes sooner: it never lengthens the run.
void linien_dienst::halte_erneuern(unsigned char karte, const std::vector<int> &gesetzt,
                                   std::vector<std::pair<halt, unsigned>> &neue,
                                   std::chrono::steady_clock::time_point bestaetigt,
                                   unsigned char laufend) {
    vorgemerkt_.clear();
    const long long wand_jetzt = WAND_MS();
    for (auto &[h, ms] : neue) {
        h.frist = bestaetigt + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
        h.ab_wand_ms = wand_jetzt;
    }
    neue.erase(std::remove_if(neue.begin(), neue.end(),
                              [this](auto &n) { return !lauf_begrenzen(n.first); }),
               neue.end());
    unsigned char behalten = 0; // the relays whose running hold stays
    for (int r = 1; r <= 8; ++r) {
        if (!RELAIS_AN(laufend, r)) {
            continue;
        }
        auto von = [&](const halt &h) { return h.karte == karte && h.relais == r; };
        const halt *lauf = nullptr;
        for (const halt &h : halte_) {
            if (von(h) && h.gehalten && !h.aufgeben && (lauf == nullptr || h.frist < lauf->frist)) {
                lauf = &h;
            }
        }
        const halt *frueh = lauf;
        for (const auto &n : neue) {
            if (von(n.first) && (frueh == nullptr || n.first.frist < frueh->frist)) {
                frueh = &n.first;
            }
        }
        if (frueh == nullptr) {
            continue;
        }
        // Only the soonest end is kept.
        const halt bleibt = *frueh;
        behalten = frueh == lauf ? static_cast<unsigned char>(behalten | (1 << (r - 1))) : behalten;
        neue.erase(
            std::remove_if(neue.begin(), neue.end(), [&](const auto &n) { return von(n.first); }),
            neue.end());
        if (frueh != lauf) {
            neue.emplace_back(bleibt, 0);
        }
    }
    const std::size_t vorher_halte = halte_.size();
    halte_.erase(std::remove_if(halte_.begin(), halte_.end(),
                                [&](const halt &h) {
                                    return h.karte == karte && !RELAIS_AN(behalten, h.relais) &&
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
