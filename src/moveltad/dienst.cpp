#include "moveltad/dienst.h"

#include "moveltad/karte_json.h"
#include "moveltad/text.h"

#include "link/kern.h"
#include "link/leitung.h"
#include "link/zufall.h"
#include "relay/berechnung.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace {

constexpr auto WIEDER_VERSUCHEN = std::chrono::seconds(1);

} // namespace

bool LEITUNG_WEG(const kern_antwort &a) {
    return a.fehler == KERN_LEITUNG || a.fehler == KERN_SENDEN ||
           (a.fehler == KERN_STILLE && (a.ende == LESEN_ENDE || a.ende == LESEN_FEHLER));
}

void LEITUNG_WARNUNG_LOGGEN(const char *grund) {
    LOG(grund);
}

linien_dienst::linien_dienst(const einstellungen &e)
    : e_(e), linie_(e.geraet.c_str()), halte_datei_(HALTE_DATEI(e.zustand_dir, e.mqtt_id)) {
    linie_.warnung = LEITUNG_WARNUNG_LOGGEN;
    stand_.grund = "not connected yet";
}

linien_dienst::~linien_dienst() {
    beenden();
}

void linien_dienst::starten() {
    if (halte_datei_.empty()) {
        LOG("no state directory: running pulses are kept in memory only, and a crash leaves "
            "their relays as they are");
    } else {
        std::string grund;
        if (!HALTE_LADEN(halte_datei_, halte_, grund)) {
            LOG(grund + "; starting without its holds");
        } else if (!halte_.empty()) {
            LOG(std::to_string(halte_.size()) +
                " hold(s) from before the start, put back when due");
        }
    }
    faden_ = std::thread([this] { laufen(); });
}

void linien_dienst::halte_speichern() {
    std::string grund;
    if (!halte_datei_.empty() && !HALTE_SPEICHERN(halte_datei_, halte_, grund)) {
        LOG("holds not kept: " + grund);
    }
}

void linien_dienst::beenden() {
    {
        std::lock_guard<std::mutex> sperre(m_);
        ende_ = true;
    }
    wecker_.notify_all();
    if (faden_.joinable()) {
        faden_.join();
    }
}

linien_stand linien_dienst::stand() const {
    std::lock_guard<std::mutex> sperre(m_);
    return stand_;
}

// A status query (wert < 0) or a set, timed and counted.
bool linien_dienst::austauschen(unsigned char karte, int wert, kern_antwort &a) {
    auto anfang = std::chrono::steady_clock::now();
    bool ok = wert < 0 ? KERN_STATUS(linie_, karte, a)
                       : KERN_SETZEN(linie_, karte, static_cast<unsigned char>(wert), a);
    zaehlen(ok, anfang);
    return ok;
}

void linien_dienst::zaehlen(bool ok, std::chrono::steady_clock::time_point anfang) {
    double sekunden =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - anfang).count();
    std::lock_guard<std::mutex> sperre(m_);
    ++austausche_;
    fehlschlaege_ += ok ? 0 : 1;
    dauer_summe_ += sekunden;
    for (std::size_t i = 0; i < GRENZEN.size(); ++i) {
        eimer_[i] += sekunden <= GRENZEN[i] ? 1 : 0;
    }
}

std::string linien_dienst::metriken() const {
    std::lock_guard<std::mutex> sperre(m_);
    std::ostringstream t;
    t << "# HELP movelta_exchanges_total Exchanges with the cards (a frame and its answer).\n"
         "# TYPE movelta_exchanges_total counter\n"
         "movelta_exchanges_total "
      << austausche_
      << "\n# HELP movelta_exchange_failures_total Exchanges whose answer was missing or refused.\n"
         "# TYPE movelta_exchange_failures_total counter\n"
         "movelta_exchange_failures_total "
      << fehlschlaege_
      << "\n# HELP movelta_line_up Whether the line is up.\n"
         "# TYPE movelta_line_up gauge\n"
         "movelta_line_up "
      << (stand_.online ? 1 : 0)
      << "\n# HELP movelta_merged_requests_total Set requests that shared another's frame.\n"
         "# TYPE movelta_merged_requests_total counter\n"
         "movelta_merged_requests_total "
      << zusammengelegt_
      << "\n# HELP movelta_requests_waiting Set requests waiting for the line.\n"
         "# TYPE movelta_requests_waiting gauge\n"
         "movelta_requests_waiting "
      << warteschlange_.size()
      << "\n# HELP movelta_exchange_seconds Time of one exchange.\n"
         "# TYPE movelta_exchange_seconds histogram\n";
    for (std::size_t i = 0; i < GRENZEN.size(); ++i) {
        t << "movelta_exchange_seconds_bucket{le=\"" << GRENZEN[i] << "\"} " << eimer_[i] << "\n";
    }
    t << "movelta_exchange_seconds_bucket{le=\"+Inf\"} " << austausche_ << "\n"
      << "movelta_exchange_seconds_sum " << dauer_summe_ << "\n"
      << "movelta_exchange_seconds_count " << austausche_ << "\n";
    return t.str();
}

// Into the queue, unless the service is stopping (false: a still holds
// its callback).
bool linien_dienst::einreihen(auftrag &a) {
    std::lock_guard<std::mutex> sperre(m_);
    if (ende_) {
        return false;
    }
    warteschlange_.push_back(std::move(a));
    wecker_.notify_all();
    return true;
}

void linien_dienst::setzen(unsigned char karte, const std::string &muster,
                           std::function<void(const setz_ergebnis &)> fertig, unsigned halten_ms,
                           bool lauf) {
    auftrag a{};
    a.karte = karte;
    a.muster = muster;
    a.fertig = std::move(fertig);
    a.halten_ms = halten_ms;
    a.lauf = lauf;
    if (!einreihen(a)) {
        a.fertig({503, "the service is stopping", {}});
    }
}

void linien_dienst::karte_melden(const karten_stand &k) {
    if (karte_gesehen) {
        karte_gesehen(k);
    }
    if (karte_melder) {
        karte_melder(k, JSON_TEXT(KARTE_JSON(k, e_)));
    }
}

void linien_dienst::linie_melden() {
    linien_stand s = stand();
    if (linie_gesehen) {
        linie_gesehen(s.online);
    }
    if (!linie_melder) {
        return;
    }
    nlohmann::json j = {{"online", s.online}, {"reason", nullptr}};
    if (!s.online) {
        j["reason"] = s.grund;
    }
    linie_melder(s.online, JSON_TEXT(j));
}

std::string linien_dienst::anfangs_ereignisse() const {
    linien_stand s = stand();
    std::string text;
    for (const karten_stand &k : s.karten) {
        text += "event: card\ndata: " + JSON_TEXT(KARTE_JSON(k, e_)) + "\n\n";
    }
    nlohmann::json j = {{"online", s.online}, {"reason", nullptr}};
    if (!s.online) {
        j["reason"] = s.grund;
    }
    return text + "event: line\ndata: " + JSON_TEXT(j) + "\n\n";
}

karten_stand *linien_dienst::finden(unsigned char karte) {
    for (karten_stand &k : stand_.karten) {
        if (k.karte == karte) {
            return &k;
        }
    }
    return nullptr;
}

void linien_dienst::verloren(const std::string &warum) {
    LEITUNG_SCHLIESSEN(linie_);
    // Named by its device: a bare "Input/output error" says nothing of which.
    const std::string grund =
        warum.find(e_.geraet) != std::string::npos ? warum : e_.geraet + ": " + warum;
    bool war_online;
    {
        std::lock_guard<std::mutex> sperre(m_);
        war_online = stand_.online;
        if (war_online) {
            LOG("line lost: " + grund);
        }
        stand_.online = false;
        stand_.grund = grund;
    }
    if (war_online) {
        linie_melden();
    }
}

// Opens the line, scans it and reads every card found. Only the scan and
// status queries go out: the cards' own state is the truth.
bool linien_dienst::verbinden() {
    unsigned char rahmen[RAHMEN_MAX + 1][RAHMEN_LAENGE];
    kern_scan s;
    KERN_SCAN(linie_, SCAN_LEERLAUF_MS, rahmen, s);
    if (s.fehler != KERN_OK || s.karten == 0) {
        // The reason names the device: a bare "No such file or directory"
        // reads like a wrong URL.
        const std::string geraet = e_.geraet;
        std::string grund = s.fehler != KERN_OK ? s.grund
                            : s.anzahl == 0     ? "scan: no answer"
                                                : "scan: no card answered";
        if (s.fehler == KERN_LEITUNG && grund.compare(0, geraet.size(), geraet) != 0) {
            grund = "cannot open " + geraet + ": " + grund;
        }
        verloren(grund);
        return false;
    }
    std::vector<karten_stand> karten;
    for (unsigned i = 0; i < s.anzahl; ++i) {
        if (s.art[i] == SCAN_KARTE) {
            karten_stand k;
            k.karte = rahmen[i][1];
            k.info = rahmen[i][2];
            kern_antwort a;
            if (austauschen(k.karte, -1, a)) {
                k.relais = a.rahmen[2];
                k.bestaetigt = std::chrono::steady_clock::now();
            } else {
                if (LEITUNG_WEG(a)) {
                    verloren(a.grund);
                    return false;
                }
                // Not the card's state: read before anything is set.
                LOG(a.grund);
                k.bekannt = false;
                k.grund = a.grund;
            }
            karten.push_back(k);
        }
    }
    {
        std::lock_guard<std::mutex> sperre(m_);
        stand_.karten = karten;
        stand_.online = true;
        stand_.grund.clear();
        stand_.zusatz_ms = LEITUNG_ZUSATZ_MS(linie_);
        stand_.stueck_ms = LEITUNG_STUECK_MS(linie_);
        LOG("line up: " + std::to_string(karten.size()) + " card(s) on " + e_.geraet);
    }
    for (const karten_stand &k : karten) {
        const std::string zwei = k.bekannt ? SPERRE_VERLETZT(e_.sperren, k.karte, k.relais) : "";
        if (!zwei.empty()) {
            LOG("card " + std::to_string(k.karte) + ": interlock broken: " + zwei +
                " are on together; left as they are");
        }
        karte_melden(k);
    }
    linie_melden();
    return true;
}

// A poll: a card that lost power is seen; one that does not answer is
// unknown until it does; no card answering is a lost line.
void linien_dienst::alle_abfragen() {
    std::vector<karten_stand> karten = stand().karten;
    unsigned antworten = 0;
    std::string grund;
    for (karten_stand &k : karten) {
        kern_antwort a;
        if (austauschen(k.karte, -1, a)) {
            ++antworten;
            bestaetigen(k.karte, a.rahmen[2]);
            continue;
        }
        grund = a.grund;
        if (LEITUNG_WEG(a)) {
            break;
        }
        fehlschlag(k.karte, a);
    }
    if (!karten.empty() && antworten == 0) {
        verloren(grund);
    }
}

// The card confirmed this state just now.
void linien_dienst::bestaetigen(unsigned char karte, unsigned char relais) {
    karten_stand neu;
    if (uebernehmen(karte, relais, neu)) {
        karte_melden(neu);
    }
}

// The state taken as the card's; true when it changed, with the card in neu.
bool linien_dienst::uebernehmen(unsigned char karte, unsigned char relais, karten_stand &neu) {
    std::lock_guard<std::mutex> sperre(m_);
    karten_stand *k = finden(karte);
    if (k == nullptr) {
        return false;
    }
    const bool geaendert = !k->bekannt || k->relais != relais;
    if (k->bekannt) {
        aus_merken(karte, k->relais, relais);
    }
    k->relais = relais;
    k->bekannt = true;
    k->grund.clear();
    k->bestaetigt = std::chrono::steady_clock::now();
    neu = *k;
    return geaendert;
}

// An exchange with the card failed: the line is lost, or the card's state
// is unknown until it is read again (a set may have been carried out).
setz_ergebnis linien_dienst::fehlschlag(unsigned char karte, const kern_antwort &a) {
    if (LEITUNG_WEG(a)) {
        verloren(a.grund);
        return {503, a.grund, {}};
    }
    bool war_bekannt = false;
    karten_stand neu;
    {
        std::lock_guard<std::mutex> sperre(m_);
        if (karten_stand *k = finden(karte)) {
            war_bekannt = k->bekannt;
            k->bekannt = false;
            k->grund = a.grund;
            neu = *k;
        }
    }
    if (war_bekannt) {
        karte_melden(neu);
    }
    return {504, a.grund, {}};
}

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
        const setz_ergebnis ergebnis = gruppe_setzen(karte, gruppe);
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
            karte_melder(ergebnis.karte, JSON_TEXT(KARTE_JSON(ergebnis.karte, e_)));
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
    unsigned char wert = vorher.relais;
    // New holds, with how long each holds.
    std::vector<std::pair<halt, unsigned>> neue;
    std::vector<int> gesetzt; // the relays this frame sets
    for (auftrag &a : gruppe) {
        // A put-back yields to whoever changed the relay meanwhile.
        if (a.nur_relais > 0 && (((wert >> (a.nur_relais - 1)) & 1) != 0) != a.nur_wert) {
            a.muster = "xxxxxxxx";
        }
        unsigned char danach = wert;
        if (!MUSTER_ANWENDEN(a.muster.c_str(), wert, ZUFALL_BIT, danach)) {
            return {503, "no random source for 'r'", {}};
        }
        for (int r = 1; r <= 8; ++r) {
            if (a.muster[static_cast<std::size_t>(8 - r)] == 'x') {
                continue;
            }
            gesetzt.push_back(r);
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
                // Its deadline counts from the card's confirmation, below:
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
    if (!gesetzt_schon && !austauschen(karte, wert, a)) {
        // The holds stay as they were: a pulse that did not start ends
        // nothing, one that runs still goes back.
        return fehlschlag(karte, a);
    }
    setz_ergebnis ergebnis;
    {
        std::lock_guard<std::mutex> sperre(m_);
        zusammengelegt_ += gruppe.size() - 1;
        karten_stand *k = finden(karte);
        if (k->bekannt) {
            aus_merken(karte, k->relais, wert);
        }
        k->relais = wert;
        k->bekannt = true;
        k->grund.clear();
        k->bestaetigt = std::chrono::steady_clock::now();
        ergebnis = {200, "", *k};
    }
    const long long wand_jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    for (auto &[h, ms] : neue) {
        h.frist = ergebnis.karte.bestaetigt + std::chrono::milliseconds(ms);
        h.wand_ms = wand_jetzt + ms;
    }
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
    return ergebnis;
}

// The holds that are due (or all of them, at the end) go back, one frame a
// card, each only while its relay still shows what the hold set. One that
// cannot be put back now stays, and is tried again.
void linien_dienst::zuruecksetzen(bool alle) {
    const auto jetzt = std::chrono::steady_clock::now();
    std::deque<auftrag> zurueck;
    for (const halt &h : halte_) {
        if (!alle && h.frist > jetzt) {
            continue;
        }
        std::string muster = "xxxxxxxx";
        muster[static_cast<std::size_t>(8 - h.relais)] = h.zurueck ? '1' : '0';
        const int relais = h.relais;
        const unsigned char karte = h.karte;
        auftrag a{};
        a.karte = karte;
        a.muster = muster;
        a.fertig = [this, karte, relais](const setz_ergebnis &r) {
            if (r.status == 200) {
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
                    x.frist = std::chrono::steady_clock::now() +
                              (r.status == 503 ? std::chrono::seconds(1) : std::chrono::seconds(5));
                }
            }
        };
        a.nur_relais = h.relais;
        a.nur_wert = h.gehalten;
        zurueck.push_back(std::move(a));
    }
    abarbeiten(zurueck);
    // A put-back that yielded to a newer change ends its hold all the same.
    const std::size_t vorher = halte_.size();
    linien_stand s = stand();
    halte_.erase(std::remove_if(
                     halte_.begin(), halte_.end(),
                     [&](const halt &h) {
                         if (h.aufgeben) {
                             return true;
                         }
                         if (!alle && h.frist > jetzt) {
                             return false;
                         }
                         for (const karten_stand &k : s.karten) {
                             if (k.karte == h.karte && k.bekannt &&
                                 (((k.relais >> (h.relais - 1)) & 1) != 0) != h.gehalten) {
                                 LOG("card " + std::to_string(h.karte) + " relay " +
                                     std::to_string(h.relais) + " changed meanwhile: not put back");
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

void linien_dienst::laufen() {
    auto naechster_poll = std::chrono::steady_clock::now();
    auto naechster_versuch = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<auftrag> auftraege;
        bool online;
        {
            std::unique_lock<std::mutex> sperre(m_);
            auto bis = stand_.online ? naechster_poll : naechster_versuch;
            if (stand_.online && e_.poll_ms == 0) {
                bis = std::chrono::steady_clock::time_point::max();
            }
            for (const halt &h : halte_) {
                bis = h.frist < bis ? h.frist : bis;
            }
            wecker_.wait_until(sperre, bis, [this] { return ende_ || !warteschlange_.empty(); });
            if (ende_) {
                break;
            }
            auftraege.swap(warteschlange_);
            online = stand_.online;
        }
        auto jetzt = std::chrono::steady_clock::now();
        if (!online && jetzt >= naechster_versuch) {
            naechster_versuch = jetzt + WIEDER_VERSUCHEN;
            if (verbinden()) {
                naechster_poll =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(e_.poll_ms);
            }
        } else if (online && e_.poll_ms > 0 && jetzt >= naechster_poll) {
            alle_abfragen();
            naechster_poll =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(e_.poll_ms);
        }
        abarbeiten(auftraege);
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
        if (a.sitzung != 0) {
            leih_ergebnis r;
            r.online = false;
            r.grund = "the service is stopping";
            a.leih_fertig(r);
        } else {
            a.fertig({503, "the service is stopping", {}});
        }
    }
    LEITUNG_SCHLIESSEN(linie_);
}
