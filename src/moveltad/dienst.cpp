// The line's one owner: its thread, the queue that feeds it, and the loop
// that connects, polls, works the queue and puts holds back.
#include "moveltad/dienst.h"

#include "moveltad/text.h"

#include "link/kern.h"
#include "link/leitung.h"

#include <chrono>

namespace {

constexpr auto WIEDER_VERSUCHEN = std::chrono::seconds(1);

} // namespace

void LEITUNG_WARNUNG_LOGGEN(const char *grund) {
    LOG(grund);
}

linien_dienst::linien_dienst(const einstellungen &e)
    : e_(e), verlauf_(e.verlauf_groesse, VERLAUF_DATEI(e.zustand_dir, e.mqtt_id)),
      linie_(e.geraet.c_str()), halte_datei_(HALTE_DATEI(e.zustand_dir, e.mqtt_id)) {
    linie_.warnung = LEITUNG_WARNUNG_LOGGEN;
    stand_.grund = "not connected yet";
}

// beenden may have run already; joinable() then keeps the thread from being joined twice.
linien_dienst::~linien_dienst() {
    beenden();
}

// Holds, last offs and history are loaded before the thread starts, so laufen finds them complete
// from its first pass.
void linien_dienst::starten() {
    std::vector<aus_zeit> aus;
    bool journal = false;
    if (halte_datei_.empty()) {
        LOG("no state directory: running pulses are kept in memory only, and a crash leaves "
            "their relays as they are");
    } else {
        std::string grund;
        if (!HALTE_LADEN(halte_datei_, halte_, aus, grund)) {
            LOG(grund + "; starting without its holds");
        } else {
            journal = true;
            if (!halte_.empty()) {
                LOG(std::to_string(halte_.size()) +
                    " hold(s) from before the start, put back when due");
            }
        }
    }
    // Without the journal of the last offs, a relay of an interlock may
    // have gone off just before the start.
    if (!journal && !e_.sperren.empty()) {
        LOG("no journal of the interlocks' last offs: the first relay of a group to go on "
            "waits a whole dead time");
    }
    aus_laden(journal, aus);
    std::string grund;
    if (!verlauf_.laden(grund)) {
        LOG("history: " + grund + "; starting without it");
    }
    faden_ = std::thread([this] { laufen(); });
}

void linien_dienst::beenden() {
    {
        // Set under the mutex, so the change cannot fall between the loop's check of ende_ and its
        // going to sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> sperre(m_);
        ende_ = true;
    }
    wecker_.notify_all();
    if (faden_.joinable()) {
        faden_.join();
    }
}

// Only queues the job; the result comes later through fertig. When einreihen refuses, fertig is
// called right here, on the caller's thread, before setzen returns.
void linien_dienst::setzen(unsigned char karte, const std::string &muster,
                           std::function<void(const setz_ergebnis &)> fertig, unsigned halten_ms,
                           bool lauf, ausloeser wer) {
    auftrag a{};
    a.karte = karte;
    a.muster = muster;
    a.fertig = std::move(fertig);
    a.halten_ms = halten_ms;
    a.lauf = lauf;
    a.wer = std::move(wer);
    if (a.wer.anfrage.empty()) {
        a.wer.anfrage = verlauf_.neue_anfrage();
    }
    if (!einreihen(a)) {
        a.fertig({503, "the service is stopping", {}});
    }
}

void linien_dienst::laufen() {
    auto naechster_poll = std::chrono::steady_clock::now();
    auto naechster_versuch = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<auftrag> auftraege;
        bool online;
        const auto voraus = vorlauf();
        {
            std::unique_lock<std::mutex> sperre(m_);
            // The wait ends at the next poll while online, or at the next connection attempt while
            // offline.
            auto bis = stand_.online ? naechster_poll : naechster_versuch;
            // A poll_ms of 0 turns polling off; only jobs, holds and the end wake the loop then.
            if (stand_.online && e_.poll_ms == 0) {
                bis = std::chrono::steady_clock::time_point::max();
            }
            // A hold that is due sooner shortens the wait, and voraus is taken off its time: due
            // in 500 ms with 20 ms of voraus, it wakes the loop after 480 ms.
            for (const halt &h : halte_) {
                bis = h.frist - voraus < bis ? h.frist - voraus : bis;
            }
            wecker_.wait_until(sperre, bis, [this] { return ende_ || !warteschlange_.empty(); });
            if (ende_) {
                break;
            }
            // The whole queue is taken at once, so the jobs run without the mutex and new ones can
            // be queued during a slow exchange.
            auftraege.swap(warteschlange_);
            online = stand_.online;
        }
        auto jetzt = std::chrono::steady_clock::now();
        if (!online && jetzt >= naechster_versuch) {
            // Counted from the start of the attempt and set before its outcome is known, so jobs
            // that wake the loop while offline do not bring the next attempt forward.
            naechster_versuch = jetzt + WIEDER_VERSUCHEN;
            if (verbinden()) {
                naechster_poll =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(e_.poll_ms);
            }
        } else if (online && e_.poll_ms > 0 && jetzt >= naechster_poll) {
            alle_abfragen();
            // Counted from the end of the poll, so one that takes longer than poll_ms is not
            // followed by another at once.
            naechster_poll =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(e_.poll_ms);
        }
        // Jobs come after the connection attempt, so they can use a line that has just come up.
        abarbeiten(auftraege);
        laeufe_begrenzen();
        zuruecksetzen(false);
    }
    // Running holds go back before the end; what still waits is answered,
    // never dropped.
    zuruecksetzen(true);
    std::deque<auftrag> rest;
    {
        std::lock_guard<std::mutex> sperre(m_);
        rest.swap(warteschlange_);
    }
    for (const auftrag &a : rest) {
        // A job with a session is answered through leih_fertig, any other through fertig.
        if (a.sitzung != 0) {
            leih_ergebnis r;
            r.online = false;
            r.grund = "the service is stopping";
            a.leih_fertig(r);
        } else {
            a.fertig({503, "the service is stopping", {}});
        }
    }
    // Closed last, since putting the holds back above still needs the line.
    LEITUNG_SCHLIESSEN(linie_);
}
