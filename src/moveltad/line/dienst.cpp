// The line's one owner: its thread, the queue that feeds it, and the loop
// that connects, polls, works the queue and puts holds back.
#include "moveltad/line/dienst.h"

#include "moveltad/common/text.h"

#include "link/kern.h"
#include "link/leitung.h"
#include "link/netz_adresse.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr auto WIEDER_VERSUCHEN = std::chrono::seconds(1);
// How often an idle line is looked at: one that went away (an adapter
// unplugged, a server gone) is seen within this, not at the next poll.
constexpr auto NACHSEHEN = std::chrono::milliseconds(200);
// How often the device's name is looked at while the line is down: a
// replug's new node, or a device plugged in after the start, is tried at
// once, so that a program run meanwhile rarely finds it free.
constexpr auto NAME_ANSEHEN = std::chrono::milliseconds(20);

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

linien_dienst::~linien_dienst() {
    beenden();
}

void linien_dienst::starten() {
    std::vector<aus_zeit> aus;
    std::vector<an_zeit> an;
    bool journal = false;
    if (halte_datei_.empty()) {
        LOG("no state directory: running pulses are kept in memory only, and a crash leaves "
            "their relays as they are");
    } else {
        std::string grund;
        if (!HALTE_LADEN(halte_datei_, halte_, aus, an, grund)) {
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
    an_laden(an);
    journal_ = journal;
    std::string grund;
    if (!verlauf_.laden(grund)) {
        LOG("history: " + grund + "; starting without it");
    }
    letzte_laden();
    faden_ = std::thread([this] { laufen(); });
}

// Nothing new is taken, and what waits is answered at once, here: the
// line's thread finishes the exchange in flight and puts the holds back.
void linien_dienst::beenden() {
    std::deque<auftrag> rest;
    {
        std::lock_guard<std::mutex> wache(m_);
        ende_ = true;
        rest.swap(warteschlange_);
        anteile_.clear();
        reihe_.clear();
    }
    wecker_.notify_all();
    for (const auftrag &a : rest) {
        if (a.art == auftrags_art::leihe) {
            leih_ergebnis r;
            r.online = false;
            r.grund = "the service is stopping";
            a.leih_fertig(r);
            continue;
        }
        const setz_ergebnis halt_an{503, "the service is stopping", {}};
        a.fertig(halt_an);
        for (const auto &f : a.auch) {
            f(halt_an);
        }
    }
    if (faden_.joinable()) {
        faden_.join();
    }
}

void linien_dienst::setzen(unsigned char karte, const std::string &muster,
                           std::function<void(const setz_ergebnis &)> fertig, unsigned halten_ms,
                           bool lauf, ausloeser wer, auftrags_herkunft von) {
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
    a.quelle = std::move(von.quelle);
    a.weg = std::move(von.weg);
    a.karte_json = von.karte_json;
    a.falte = std::move(von.falte);
    std::string grund;
    if (!einreihen(a, grund)) {
        const setz_ergebnis nein{503, grund, {}};
        a.fertig(nein);
        for (const auto &f : a.auch) {
            f(nein);
        }
    }
}

// One piece of work a round, so that whatever waits goes next: a turn of
// the queue, else the next card of a poll or of the start, else a new try
// at a lost line or a poll; holds that are due go back between them.
void linien_dienst::laufen() {
    using uhr = std::chrono::steady_clock;
    auto naechster_poll = uhr::now();
    auto naechster_versuch = uhr::now();
    for (;;) {
        std::vector<auftrag> runde;
        bool online;
        const auto voraus = vorlauf();
        {
            std::unique_lock<std::mutex> wache(m_);
            auto bis = stand_.online ? naechster_poll : naechster_versuch;
            if (stand_.online && e_.poll_ms == 0) {
                bis = uhr::time_point::max();
            }
            if (!zu_lesen_.empty()) {
                bis = uhr::time_point::min();
            }
            for (const halt &h : halte_) {
                bis = h.frist - voraus < bis ? h.frist - voraus : bis;
            }
            if (stand_.online) {
                bis = std::min(bis, uhr::now() + NACHSEHEN);
            } else if (!NETZ_ADRESSE(e_.geraet.c_str())) {
                bis = std::min(bis, uhr::now() + NAME_ANSEHEN);
            }
            wecker_.wait_until(wache, bis, [this] { return ende_ || !warteschlange_.empty(); });
            if (ende_) {
                break;
            }
            nehmen(runde);
            online = stand_.online;
            if (warteschlange_.empty() && verlassen_gemeldet_) {
                if (verlassen_ > 1) {
                    LOG(std::to_string(verlassen_) +
                        " requests dropped in all: their clients had gone before their turn");
                }
                verlassen_ = 0;
                verlassen_gemeldet_ = false;
            }
        }
        const auto jetzt = uhr::now();
        runde_seit_ = jetzt;
        if (online && runde.empty() && zu_lesen_.empty() && !LEITUNG_DA(linie_)) {
            verloren(linie_.grund);
        } else if (!runde.empty()) {
            runde_fuehren(runde);
        } else if (!zu_lesen_.empty()) {
            lesen_schritt();
            if (zu_lesen_.empty()) {
                naechster_poll = uhr::now() + std::chrono::milliseconds(e_.poll_ms);
            }
        } else if (!online && (jetzt >= naechster_versuch || anderer_knoten())) {
            naechster_versuch = jetzt + WIEDER_VERSUCHEN;
            verbinden();
        } else if (online && e_.poll_ms > 0 && jetzt >= naechster_poll) {
            for (const karten_stand &k : stand().karten) {
                zu_lesen_.push_back(k.karte);
            }
            gelesen_ = 0;
            gehoert_ = 0;
            lese_grund_.clear();
            naechster_poll = uhr::now() + std::chrono::milliseconds(e_.poll_ms);
        }
        laeufe_begrenzen();
        einschalten_fuehren();
        if (!anlauf_) {
            zuruecksetzen(false);
        }
    }
    // Running holds go back before the end.
    zuruecksetzen(true);
    LEITUNG_SCHLIESSEN(linie_);
}
