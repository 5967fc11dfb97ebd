// What the dead times count from: when each relay of an interlock went off,
// or may have. An off whose answer was lost counts from the read that
// showed it; one about to go out is journaled first, so that a restart,
// even after kill -9, waits the rest of its dead time.
#include "moveltad/line/dienst.h"
#include "relay/relais.h"

#include "link/leitung.h"
#include "moveltad/common/text.h"
#include "moveltad/line/wand.h"
#include "moveltad/rules/sperre.h"

#include <algorithm>
#include <chrono>

namespace {

// The longest dead time the config takes: older offs matter no more.
constexpr long long LAENGSTE_TOTZEIT_MS = 60000;

// What a journal write on a busy disk may take before the frame leaves.
constexpr long long SCHREIB_SPIELRAUM_MS = 250;

} // namespace

bool linien_dienst::gesperrt(unsigned char karte, int relais) const {
    for (const sperr_gruppe &g : e_.sperren) {
        for (const relais_ort &o : g.relais) {
            if (o.first == karte && o.second == relais) {
                return true;
            }
        }
    }
    return false;
}

// At start: the offs from before it, or, with no journal, every relay of an
// interlock as if it had just gone off.
void linien_dienst::aus_laden(bool journal, const std::vector<aus_zeit> &aus) {
    const auto jetzt = std::chrono::steady_clock::now();
    const long long wand = WAND_MS();
    std::lock_guard<std::mutex> wache(m_);
    if (!journal) {
        for (const sperr_gruppe &g : e_.sperren) {
            for (const relais_ort &o : g.relais) {
                aus_seit_[o] = jetzt;
            }
        }
        return;
    }
    for (const aus_zeit &a : aus) {
        // One ahead of the clock (set back since) counts from now: a whole
        // dead time, not the clock's jump on top.
        const long long ms = std::min(a.wand_ms, wand);
        if (gesperrt(a.karte, a.relais) && ms > wand - LAENGSTE_TOTZEIT_MS) {
            aus_seit_[{a.karte, a.relais}] = jetzt + std::chrono::milliseconds(ms - wand);
            aus_wand_[{a.karte, a.relais}] = ms;
        }
    }
}

// Under m_, for every state a card confirms (a read of any kind, a set's
// answer): the relays that may have been on (those known on, bekannt, and
// those that may be on since a failed exchange, the start or a lost line)
// and are off now went off by now at the latest, by our frame or by
// themselves (a power cut nobody saw): their dead times count from now.
// Returns them, for aus_bestaetigt to journal once m_ is free.
unsigned char linien_dienst::aus_gesehen(unsigned char karte, unsigned char bekannt,
                                         unsigned char relais) {
    auto vielleicht = vielleicht_an_.find(karte);
    const auto bisher = static_cast<unsigned char>(
        bekannt | (vielleicht != vielleicht_an_.end() ? vielleicht->second : 0));
    if (vielleicht != vielleicht_an_.end()) {
        vielleicht_an_.erase(vielleicht);
    }
    const auto aus = static_cast<unsigned char>(bisher & ~relais);
    const auto jetzt = std::chrono::steady_clock::now();
    for (int r = 1; r <= 8; ++r) {
        if (RELAIS_AN(aus, r)) {
            aus_seit_[{karte, r}] = jetzt;
        }
    }
    return aus;
}

// The card showed these relays off: an interlock's relay among them went
// off by now at the latest. A journal entry earlier than that (the frame
// left after its entry was written, under load) is put right, so that a
// restart waits the rest of its dead time from the real off.
void linien_dienst::aus_bestaetigt(unsigned char karte, unsigned char aus) {
    if (aus == 0 || e_.sperren.empty()) {
        return;
    }
    const long long jetzt = WAND_MS();
    bool neu = false;
    for (int r = 1; r <= 8; ++r) {
        if (RELAIS_AN(aus, r) && gesperrt(karte, r)) {
            long long &eintrag = aus_wand_[{karte, r}];
            if (eintrag < jetzt) {
                eintrag = jetzt;
                neu = true;
            }
        }
    }
    if (neu) {
        halte_speichern();
    }
}

// Before a set goes out: the relays of interlocks it may turn off are
// journaled as off by the latest moment its answer can come. The frame
// leaves only once the journal is on disk, so that moment allows for the
// write; a write slower than that is journaled again with a wider one.
// Returns that moment, or 0 if nothing was journaled.
long long linien_dienst::aus_vormerken(unsigned char karte, unsigned char wert) {
    unsigned char moeglich = 0xff;
    unsigned zusatz = 0;
    {
        std::lock_guard<std::mutex> wache(m_);
        const karten_stand *k = finden(karte);
        if (k != nullptr && k->bekannt) {
            moeglich = k->relais;
        }
        auto v = vielleicht_an_.find(karte);
        if (v != vielleicht_an_.end()) {
            moeglich = static_cast<unsigned char>(moeglich | v->second);
        }
        zusatz = stand_.zusatz_ms;
    }
    const unsigned char aus = static_cast<unsigned char>(moeglich & ~wert);
    bool betroffen = false;
    for (int r = 1; r <= 8; ++r) {
        betroffen = betroffen || (RELAIS_AN(aus, r) && gesperrt(karte, r));
    }
    if (!betroffen) {
        return 0;
    }
    const long long antwort = static_cast<long long>(ANTWORT_FRIST_MS) + zusatz;
    long long spielraum = SCHREIB_SPIELRAUM_MS;
    for (;;) {
        const long long bis = WAND_MS() + antwort + spielraum;
        for (int r = 1; r <= 8; ++r) {
            if (RELAIS_AN(aus, r) && gesperrt(karte, r)) {
                aus_wand_[{karte, r}] = bis;
            }
        }
        halte_speichern();
        if (halte_datei_.empty() || WAND_MS() + antwort <= bis ||
            spielraum >= LAENGSTE_TOTZEIT_MS) {
            return bis;
        }
        spielraum *= 2;
    }
}

// After the set: an exchange that ended past the journaled moment (a wait
// for the line to go quiet before the frame) is journaled again from now.
void linien_dienst::aus_nachtragen(unsigned char karte, unsigned char wert, long long bis) {
    unsigned zusatz = 0;
    {
        std::lock_guard<std::mutex> sperre(m_);
        zusatz = stand_.zusatz_ms;
    }
    const long long jetzt = WAND_MS() + ANTWORT_FRIST_MS + zusatz;
    if (bis == 0 || halte_datei_.empty() || jetzt <= bis) {
        return;
    }
    bool neu = false;
    for (int r = 1; r <= 8; ++r) {
        auto it = aus_wand_.find({karte, r});
        if (!RELAIS_AN(wert, r) && it != aus_wand_.end() && it->second == bis) {
            it->second = jetzt;
            neu = true;
        }
    }
    if (neu) {
        halte_speichern();
    }
}

// Under m_: an exchange with the card failed; what it showed, and what a set
// may have turned on, may be on until a read shows the card.
void linien_dienst::vielleicht_merken(unsigned char karte, unsigned char gesendet) {
    const karten_stand *k = finden(karte);
    const unsigned char an = k != nullptr ? k->relais : 0;
    vielleicht_an_[karte] = static_cast<unsigned char>(vielleicht_an_[karte] | an | gesendet);
}

// The offs as the journal keeps them: those that still matter.
std::vector<aus_zeit> linien_dienst::aus_journal() {
    const long long alt = WAND_MS() - LAENGSTE_TOTZEIT_MS;
    std::vector<aus_zeit> aus;
    for (auto it = aus_wand_.begin(); it != aus_wand_.end();) {
        if (it->second < alt) {
            it = aus_wand_.erase(it);
            continue;
        }
        aus.push_back({static_cast<unsigned char>(it->first.first), it->first.second, it->second});
        ++it;
    }
    return aus;
}
