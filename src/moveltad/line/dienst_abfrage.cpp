// The line's cards as the service learns them: the scan that finds them,
// the status queries that read them, the poll, and what a failed exchange
// makes of a card or of the line.
#include "moveltad/line/dienst.h"

#include "moveltad/common/text.h"
#include "moveltad/rules/sperre.h"

#include "link/kern.h"
#include "link/leitung.h"
#include "link/netz_adresse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>

namespace {

// The start's scan waits longer than the program's for the chain's next
// piece: it ends at the closing frame anyway, so a chain that is merely
// late (a busy machine, an adapter that holds bytes) costs the wait alone.
constexpr unsigned ANLAUF_LEERLAUF_MS = 100;
// Scans of one start while the answer is not the whole chain.
constexpr int SCAN_VERSUCHE = 3;
// The least age of a card's byte that is read again before a frame built
// on it: an exchange at its slowest (twice the answer's deadline), above a
// journal's usual write, so that a byte confirmed in this turn stays good.
constexpr unsigned VERALTET_AB_MS = 2 * ANTWORT_FRIST_MS;

// Why a scan's answer is not the whole chain, or "" when it is; ende says
// whether its closing frame came and counts what came, so that the cards
// found are all there are.
std::string nicht_ganz(const kern_scan &s, const unsigned char (*rahmen)[RAHMEN_LAENGE],
                       bool &ende) {
    ende = false;
    std::string grund;
    for (unsigned i = 0; i < s.anzahl; ++i) {
        const std::string nr = std::to_string(i + 1);
        if (s.art[i] == SCAN_ABSCHLUSS && s.stimmt[i]) {
            ende = true;
        } else if (s.art[i] == SCAN_ABSCHLUSS) {
            return "scan: the closing frame counts " + std::to_string(rahmen[i][1]) + " frames, " +
                   std::to_string(s.anzahl) + " came";
        } else if (s.art[i] == SCAN_UNLESBAR && grund.empty()) {
            grund = "scan: frame " + nr + " could not be read";
        } else if (s.art[i] == SCAN_GEKUERZT && grund.empty()) {
            grund = "scan: frame " + nr + " was cut short";
        }
    }
    return !ende ? "scan: no closing frame" : grund;
}

} // namespace

bool linien_dienst::abfragen(unsigned char karte, kern_antwort &a) {
    const auto anfang = std::chrono::steady_clock::now();
    frage_karte_ = karte;
    frage_seit_ = anfang;
    const bool ok = KERN_STATUS(linie_, karte, a);
    zaehlen(ok, anfang);
    if (!ok) {
        std::lock_guard<std::mutex> wache(m_);
        vielleicht_merken(karte, 0);
    }
    return ok;
}

bool linien_dienst::schalten(unsigned char karte, unsigned char wert, kern_antwort &a) {
    return schalten(karte, wert, 0xff, a);
}

bool linien_dienst::schalten(unsigned char karte, unsigned char &wert, unsigned char eigen,
                             kern_antwort &a) {
    // On disk before the frame: the covers' ons it may make, the holds it
    // starts and the offs it may make.
    const bool an_neu = an_vormerken(karte, wert);
    long long aus_bis = 0;
    if (!e_.sperren.empty()) {
        aus_bis = aus_vormerken(karte, wert);
    }
    if (aus_bis == 0 && (an_neu || !vorgemerkt_.empty())) {
        halte_speichern();
    }
    // A byte read longer than an exchange ago (a slow disk, a wait) may be
    // old by now (a power cut meanwhile): read again, and every relay the
    // frame does not make its own (eigen) goes out as read.
    bool ok = true;
    if (eigen != 0xff && veraltet(karte)) {
        ok = abfragen(karte, a);
        if (ok) {
            bestaetigen(karte, a.rahmen[2]);
            wert = static_cast<unsigned char>((a.rahmen[2] & ~eigen) | (wert & eigen));
        }
    }
    const auto anfang = std::chrono::steady_clock::now();
    frage_karte_ = karte;
    frage_seit_ = anfang;
    ok = ok && KERN_SETZEN(linie_, karte, wert, a);
    zaehlen(ok, anfang);
    if (aus_bis != 0) {
        aus_nachtragen(karte, wert, aus_bis);
    }
    if (!ok) {
        std::lock_guard<std::mutex> wache(m_);
        vielleicht_merken(karte, wert);
        an_vielleicht(karte, wert, anfang);
    }
    return ok;
}

// Whether the card's byte was confirmed longer than an exchange ago, and
// longer than --trust allows.
bool linien_dienst::veraltet(unsigned char karte) {
    const auto alter = std::max(
        vorlauf(), std::chrono::steady_clock::duration(std::chrono::milliseconds(VERALTET_AB_MS)));
    std::lock_guard<std::mutex> wache(m_);
    const karten_stand *k = finden(karte);
    if (k == nullptr || !k->bekannt) {
        return true;
    }
    // Counted from when the confirming exchange went out: a slow answer
    // makes the byte no younger.
    const auto jetzt = std::chrono::steady_clock::now();
    return jetzt - k->gefragt > alter &&
           (e_.vertrauen_ms == 0 ||
            jetzt - k->bestaetigt > std::chrono::milliseconds(e_.vertrauen_ms));
}

void linien_dienst::verloren(const std::string &warum, bool geraet_weg) {
    // Never let go of the device while the service runs: a program would
    // take it and switch past the interlocks.
    if (geraet_weg) {
        LEITUNG_SCHLIESSEN_GESPERRT(linie_);
    }
    // Named by its device: a bare "Input/output error" says nothing of which.
    const std::string grund =
        warum.find(e_.geraet) != std::string::npos ? warum : e_.geraet + ": " + warum;
    bool war_online;
    {
        std::lock_guard<std::mutex> wache(m_);
        war_online = stand_.online;
        if (war_online) {
            LOG("line lost: " + grund);
        }
        stand_.online = false;
        stand_.grund = grund;
        anlauf_ = false;
    }
    zu_lesen_.clear();
    if (war_online) {
        linie_melden();
    }
}

// The node the line holds now, told when it is another than before (a
// replug brings the device back as a new node), so that whoever finds the
// service by the node finds it on the new one before the line is up there;
// and told when it holds none, its lock given up for a node that has
// gone, so that the old node's name leads nowhere.
void linien_dienst::knoten_merken() {
    struct stat jetzt {};
    const bool offen = linie_.ops == &TERMINAL_OPS && linie_.fd >= 0;
    if (offen && fstat(linie_.fd, &jetzt) != 0) {
        return;
    }
    if (!offen) {
        // The old node's lock still kept: it is still the service's.
        if (!knoten_da_ || linie_.terminal.gesperrt_fd >= 0) {
            return;
        }
        knoten_da_ = false;
        if (knoten_melder) {
            knoten_melder(nullptr);
        }
        return;
    }
    if (knoten_da_ && jetzt.st_dev == knoten_.st_dev && jetzt.st_ino == knoten_.st_ino) {
        return;
    }
    if (knoten_da_) {
        LOG(e_.geraet + " is another device node now (a replug): the line is held and lent there");
    }
    knoten_da_ = true;
    knoten_ = jetzt;
    if (knoten_melder) {
        knoten_melder(&jetzt);
    }
}

// Whether the device's name leads to another node than the last try found
// there: a replug's new node, or a device plugged in since.
bool linien_dienst::anderer_knoten() const {
    struct stat jetzt {};
    if (NETZ_ADRESSE(e_.geraet.c_str()) || stat(e_.geraet.c_str(), &jetzt) != 0) {
        return false;
    }
    return !versucht_da_ || jetzt.st_dev != versucht_.st_dev || jetzt.st_ino != versucht_.st_ino;
}

// Opens the line and scans it; the cards found are read one a round
// (lesen_schritt), and the line is up once all are. Only the scan and
// status queries go out: the cards' own state is the truth.
bool linien_dienst::verbinden() {
    unsigned char rahmen[RAHMEN_MAX + 1][RAHMEN_LAENGE];
    kern_scan s;
    versucht_da_ = !NETZ_ADRESSE(e_.geraet.c_str()) && stat(e_.geraet.c_str(), &versucht_) == 0;
    // A descriptor that died while the line was down is opened anew.
    if (!LEITUNG_DA(linie_)) {
        LEITUNG_SCHLIESSEN_GESPERRT(linie_);
    }
    // An answer that is not the whole chain is scanned again, the line let
    // run dry first: its rest would be read as the cards' answers. Without
    // its closing frame, or with one that miscounts, it is no list of the
    // chain's cards, and the line stays down; with a frame that could not
    // be read, the others are.
    std::string mangel;
    std::string zuerst;
    bool ende = true;
    // Taken, and its node lent, before anything is sent: a program that
    // finds the node held by the service finds the service's socket too.
    const leitung_ergebnis offen = LEITUNG_OEFFNEN(linie_);
    knoten_merken();
    for (int versuch = 1; versuch <= SCAN_VERSUCHE; ++versuch) {
        if (!offen.ok()) {
            // As the scan tells a line it could not take.
            s = kern_scan{};
            s.leitung = offen;
            s.fehler = KERN_LEITUNG;
            std::snprintf(s.grund, sizeof s.grund, "%.*s", static_cast<int>(sizeof s.grund - 1),
                          linie_.grund);
            break;
        }
        KERN_SCAN(linie_, ANLAUF_LEERLAUF_MS, rahmen, s);
        ende = true;
        mangel = s.fehler != KERN_OK || s.karten == 0 ? "" : nicht_ganz(s, rahmen, ende);
        if (mangel.empty()) {
            break;
        }
        zuerst = zuerst.empty() ? mangel : zuerst;
    }
    const bool gefunden = s.fehler == KERN_OK && s.karten > 0;
    if (gefunden && mangel.empty() && !zuerst.empty()) {
        LOG(zuerst + ": whole when scanned again");
    } else if (!mangel.empty() && !scan_gemeldet_) {
        LOG(mangel + ", " + std::to_string(SCAN_VERSUCHE) +
            " times: " + (ende ? "going on with the cards found" : "the line stays down"));
    }
    // Told once while the line stays down for it.
    if (!mangel.empty() || gefunden) {
        scan_gemeldet_ = !ende;
    }
    // A chain that answers, only not whole, is still there: the line stays
    // open, and the next scan lets it run dry first.
    if (!ende) {
        verloren(mangel, false);
        return false;
    }
    if (s.fehler != KERN_OK || s.karten == 0) {
        // Silence or garbage from a line still there keeps it open.
        const bool still = s.fehler == KERN_OK && s.leitung.code != LEITUNG_ENDE &&
                           s.leitung.code != LEITUNG_FEHLER;
        // The reason names the device: a bare "No such file or directory"
        // reads like a wrong URL.
        const std::string geraet = e_.geraet;
        std::string grund = s.fehler != KERN_OK ? s.grund
                            : s.anzahl == 0     ? "scan: no answer"
                                                : "scan: no card answered";
        if (s.fehler == KERN_LEITUNG && grund.compare(0, geraet.size(), geraet) != 0) {
            grund = "cannot open " + geraet + ": " + grund;
        }
        verloren(grund, !still);
        return false;
    }
    std::vector<karten_stand> karten;
    zu_lesen_.clear();
    // The cards as last known, for what may have gone off while the line
    // was lost.
    {
        std::lock_guard<std::mutex> wache(m_);
        for (const karten_stand &k : stand_.karten) {
            auto vielleicht = vielleicht_an_.find(k.karte);
            vor_verlust_[k.karte] = static_cast<unsigned char>(
                (k.bekannt ? k.relais : 0xff) |
                (vielleicht != vielleicht_an_.end() ? vielleicht->second : 0));
        }
    }
    for (unsigned i = 0; i < s.anzahl; ++i) {
        if (s.art[i] == SCAN_KARTE) {
            karten_stand k;
            k.karte = rahmen[i][1];
            k.info = rahmen[i][2];
            k.bekannt = false;
            k.grund = "not read yet";
            karten.push_back(k);
            zu_lesen_.push_back(k.karte);
        }
    }
    std::lock_guard<std::mutex> wache(m_);
    // Until a read shows each card, what may be on is its last state
    // confirmed (before the start, from the history; before the line was
    // lost, as known then); none known, with a journal of the offs nothing,
    // without one anything. A read that then finds one of them off, at the
    // start or later, counts its off from itself.
    const auto &bisher = erster_anlauf_ ? letzte_ : vor_verlust_;
    for (const karten_stand &k : karten) {
        auto letzt = bisher.find(k.karte);
        const unsigned char was = letzt != bisher.end() ? letzt->second : journal_ ? 0x00 : 0xff;
        vielleicht_an_[k.karte] = static_cast<unsigned char>(vielleicht_an_[k.karte] | was);
    }
    stand_.karten = karten;
    anlauf_ = true;
    gelesen_ = 0;
    gehoert_ = 0;
    lese_grund_.clear();
    return true;
}

// The next card of the start or of a poll read: a card that lost power is
// seen; one that does not answer is unknown until it does; a poll that no
// card answered at all, not even wrongly, is a lost line.
void linien_dienst::lesen_schritt() {
    const unsigned char karte = zu_lesen_.front();
    zu_lesen_.pop_front();
    kern_antwort a;
    if (abfragen(karte, a)) {
        ++gelesen_;
        if (anlauf_) {
            // Recorded as found; told once the line is up.
            karten_stand vorher;
            {
                std::lock_guard<std::mutex> wache(m_);
                const karten_stand *k = finden(karte);
                vorher = k != nullptr ? *k : karten_stand{};
                vorher.bekannt = false;
            }
            karten_stand neu = vorher;
            neu.relais = a.rahmen[2];
            neu.bekannt = true;
            neu.grund.clear();
            neu.bestaetigt = std::chrono::steady_clock::now();
            neu.gefragt = frage_seit_;
            unsigned char aus = 0;
            {
                std::lock_guard<std::mutex> wache(m_);
                aus = aus_gesehen(karte, 0, neu.relais);
            }
            aus_bestaetigt(karte, aus);
            aufzeichnen(vorher, neu, {});
            std::lock_guard<std::mutex> wache(m_);
            // A cover relay found on counts its run from its journaled on,
            // else from now; one found off has none.
            an_merken(karte, -1, neu.relais);
            if (karten_stand *k = finden(karte)) {
                *k = neu;
            }
        } else {
            bestaetigen(karte, a.rahmen[2]);
        }
    } else if (KERN_LEITUNG_WEG(a)) {
        zu_lesen_.clear();
        verloren(a.grund);
        return;
    } else if (anlauf_) {
        // Not the card's state: read before anything is set.
        LOG(a.grund);
        std::lock_guard<std::mutex> wache(m_);
        if (karten_stand *k = finden(karte)) {
            k->grund = a.grund;
        }
    } else {
        lese_grund_ = a.grund;
        // Bytes came, only wrong: the line carries them, one card failed.
        if (a.fehler != KERN_STILLE) {
            ++gehoert_;
        }
        fehlschlag(karte, a);
    }
    if (!zu_lesen_.empty()) {
        return;
    }
    if (anlauf_) {
        anlauf_fertig();
    } else if (gelesen_ == 0 && gehoert_ == 0 && !stand().karten.empty()) {
        // Every card silent: down, but the line is still there and kept.
        verloren(lese_grund_, false);
    }
}

// Every card of the start read: the line is up.
void linien_dienst::anlauf_fertig() {
    std::vector<karten_stand> karten;
    {
        std::lock_guard<std::mutex> wache(m_);
        for (karten_stand &k : stand_.karten) {
            k.aenderungen.clear();
        }
        karten = stand_.karten;
    }
    // Those told before anyone is answered (the covers) hear of the cards
    // and the line before it reads as up, so that a cover asked at once
    // knows its relays; told again below, which changes nothing for them.
    for (const karten_stand &k : karten) {
        if (karte_gesehen) {
            karte_gesehen(k);
        }
    }
    if (linie_gesehen) {
        linie_gesehen(true);
    }
    {
        std::lock_guard<std::mutex> wache(m_);
        anlauf_ = false;
        stand_.online = true;
        stand_.grund.clear();
        stand_.zusatz_ms = LEITUNG_ZUSATZ_MS(linie_);
        stand_.stueck_ms = LEITUNG_STUECK_MS(linie_);
        karten = stand_.karten;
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
    // The power-on rule at the service's start: the line's first time up.
    if (erster_anlauf_) {
        erster_anlauf_ = false;
        for (const karten_stand &k : karten) {
            if (k.bekannt) {
                auto letzt = letzte_.find(k.karte);
                einschalten_planen(k.karte, letzt != letzte_.end(),
                                   letzt != letzte_.end() ? letzt->second : 0, k.relais, true);
            }
        }
    }
}

// The card confirmed this state just now.
void linien_dienst::bestaetigen(unsigned char karte, unsigned char relais) {
    von_selbst_pruefen(karte, relais);
    karten_stand neu;
    if (uebernehmen(karte, relais, neu)) {
        karte_melden(neu);
    }
}

// The state taken as the card's; true when it changed, with the card in neu.
bool linien_dienst::uebernehmen(unsigned char karte, unsigned char relais, karten_stand &neu,
                                const std::vector<anstoss> &wer) {
    karten_stand alt;
    bool geaendert;
    unsigned char aus = 0; // the relays seen going off
    {
        std::lock_guard<std::mutex> wache(m_);
        karten_stand *k = finden(karte);
        if (k == nullptr) {
            return false;
        }
        alt = *k;
        geaendert = !k->bekannt || k->relais != relais;
        an_merken(karte, k->bekannt ? k->relais : -1, relais);
        aus = aus_gesehen(karte, k->bekannt ? k->relais : 0, relais);
        k->relais = relais;
        k->bekannt = true;
        k->grund.clear();
        k->bestaetigt = std::chrono::steady_clock::now();
        // Another card's exchange since leaves the older moment: no younger.
        if (frage_karte_ == karte) {
            k->gefragt = frage_seit_;
        }
        neu = *k;
    }
    aus_bestaetigt(karte, aus);
    aufzeichnen(alt, neu, wer);
    einschalten_gesetzt(karte, wer);
    return geaendert;
}

// An exchange with the card failed: the line is lost, or the card's state
// is unknown until it is read again (a set may have been carried out).
setz_ergebnis linien_dienst::fehlschlag(unsigned char karte, const kern_antwort &a) {
    if (KERN_LEITUNG_WEG(a)) {
        verloren(a.grund);
        return {503, a.grund, {}};
    }
    bool war_bekannt = false;
    karten_stand neu;
    {
        std::lock_guard<std::mutex> wache(m_);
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
