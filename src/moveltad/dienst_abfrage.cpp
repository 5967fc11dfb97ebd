// The line's cards as the service learns them: the scan that finds them,
// the status queries that read them, the poll, and what a failed exchange
// makes of a card or of the line.
#include "moveltad/dienst.h"

#include "moveltad/sperre.h"
#include "moveltad/text.h"

#include "link/kern.h"
#include "link/leitung.h"

#include <chrono>

// A status query (wert < 0) or a set, timed and counted.
bool linien_dienst::austauschen(unsigned char karte, int wert, kern_antwort &a) {
    if (wert >= 0 && !e_.sperren.empty()) {
        aus_vormerken(karte, static_cast<unsigned char>(wert));
    }
    auto anfang = std::chrono::steady_clock::now();
    bool ok = wert < 0 ? KERN_STATUS(linie_, karte, a)
                       : KERN_SETZEN(linie_, karte, static_cast<unsigned char>(wert), a);
    zaehlen(ok, anfang);
    if (!ok) {
        std::lock_guard<std::mutex> sperre(m_);
        vielleicht_merken(karte, wert);
    }
    return ok;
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
                karten_stand vorher = k;
                vorher.bekannt = false;
                aufzeichnen(vorher, k, {});
            } else {
                if (KERN_LEITUNG_WEG(a)) {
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
        for (karten_stand &k : stand_.karten) {
            k.aenderungen.clear();
        }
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
        if (KERN_LEITUNG_WEG(a)) {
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
    {
        std::lock_guard<std::mutex> sperre(m_);
        karten_stand *k = finden(karte);
        if (k == nullptr) {
            return false;
        }
        alt = *k;
        geaendert = !k->bekannt || k->relais != relais;
        an_merken(karte, k->bekannt ? k->relais : -1, relais);
        // An off whose answer was lost counts from this read.
        auto vielleicht = vielleicht_an_.find(karte);
        aus_merken(karte,
                   static_cast<unsigned char>(
                       (k->bekannt ? k->relais : 0) |
                       (vielleicht != vielleicht_an_.end() ? vielleicht->second : 0)),
                   relais);
        if (vielleicht != vielleicht_an_.end()) {
            vielleicht_an_.erase(vielleicht);
        }
        k->relais = relais;
        k->bekannt = true;
        k->grund.clear();
        k->bestaetigt = std::chrono::steady_clock::now();
        neu = *k;
    }
    aufzeichnen(alt, neu, wer);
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
