// Frames lent to clients of the line's socket, on the line's thread: sent
// as they came, answered with what the line gave, and read as the
// service's own answers.
#include "moveltad/line/dienst.h"

#include "link/kern.h"
#include "link/leihe.h"
#include "link/leitung.h"
#include "link/rahmen.h"
#include "moveltad/common/text.h"

#include <algorithm>

namespace {

// A run's next frame follows its answer within microseconds; a client
// that waits longer gives the others their turn.
constexpr auto SITZUNG_PAUSE = std::chrono::milliseconds(50);

unsigned char SCHLUSS(const leitung_ergebnis &ende) {
    return ende.code == LEITUNG_ENDE     ? LEIH_SCHLUSS_ENDE
           : ende.code == LEITUNG_FEHLER ? LEIH_SCHLUSS_FEHLER
                                         : LEIH_SCHLUSS_FRIST;
}

} // namespace

void linien_dienst::leihen(unsigned long sitzung, const std::array<unsigned char, 4> &rahmen,
                           std::function<void(const leih_ergebnis &)> fertig, ausloeser wer) {
    auftrag a{};
    a.art = auftrags_art::leihe;
    a.sitzung = sitzung;
    a.wer = std::move(wer);
    if (rahmen[0] == CODE_SET && a.wer.anfrage.empty()) {
        a.wer.anfrage = verlauf_.neue_anfrage();
    }
    a.rahmen = rahmen;
    a.leih_fertig = std::move(fertig);
    std::string grund;
    if (!einreihen(a, grund)) {
        leih_ergebnis r;
        r.online = false;
        r.grund = grund;
        a.leih_fertig(r);
    }
}

// Its frame still waiting is never sent: no one reads the answer.
void linien_dienst::sitzung_ende(unsigned long sitzung) {
    std::vector<auftrag> weg;
    {
        std::lock_guard<std::mutex> wache(m_);
        leih_gelesen_.erase(sitzung);
        if (dran_ == sitzung) {
            sitzung_weg_ = true;
            wecker_.notify_all();
        }
        for (auto it = warteschlange_.begin(); it != warteschlange_.end();) {
            if (it->sitzung == sitzung) {
                entnommen(*it);
                weg.push_back(std::move(*it));
                it = warteschlange_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auftrag &a : weg) {
        leih_ergebnis r;
        r.online = false;
        r.grund = "the client has gone";
        a.leih_fertig(r);
    }
}

// A run keeps the line while its next frame follows at once and no one
// else waits, nor a hold that is due. With others waiting it has one
// exchange a turn, as they do, and one more right after a status query, so
// that the set which follows its query cannot undo a switch made between
// the two.
void linien_dienst::sitzung_fuehren(auftrag a) {
    const unsigned long sitzung = a.sitzung;
    auto von_ihr = [sitzung](const auftrag &x) { return x.sitzung == sitzung; };
    bool nachgelegt = false; // took a frame past its turn
    for (;;) {
        const bool abfrage = a.rahmen[0] == CODE_GET;
        leih_austauschen(a);
        std::unique_lock<std::mutex> wache(m_);
        // Others: a request of someone else, or a hold that is due (holds are
        // the line's thread's own, put back between turns).
        auto andere = [&] {
            const auto jetzt = std::chrono::steady_clock::now();
            return !std::all_of(warteschlange_.begin(), warteschlange_.end(), von_ihr) ||
                   std::any_of(halte_.begin(), halte_.end(),
                               [&](const halt &h) { return !h.aufgeben && h.frist <= jetzt; });
        };
        const bool noch_eins = abfrage && !nachgelegt;
        // A read's set gets its pause even past a due hold: a put-back
        // between a program's read and its set would be undone by that set,
        // and the relay left on for good.
        auto bis = std::chrono::steady_clock::now() + SITZUNG_PAUSE;
        for (const halt &h : halte_) {
            bis = !noch_eins && !h.aufgeben && h.frist < bis ? h.frist : bis;
        }
        // Gone already: a client closes as soon as it has its last answer,
        // often before the line gets here.
        if (ende_ || sitzung_weg_ || (andere() && !noch_eins)) {
            return;
        }
        wecker_.wait_until(wache, bis, [&] {
            return ende_ || sitzung_weg_ ||
                   std::any_of(warteschlange_.begin(), warteschlange_.end(), von_ihr) ||
                   (!noch_eins && andere());
        });
        runde_seit_ = std::chrono::steady_clock::now();
        auto it = std::find_if(warteschlange_.begin(), warteschlange_.end(), von_ihr);
        if (ende_ || it == warteschlange_.end()) {
            return;
        }
        if (andere()) {
            if (!noch_eins) {
                return;
            }
            nachgelegt = true;
        } else {
            nachgelegt = false;
        }
        entnommen(*it);
        a = std::move(*it);
        warteschlange_.erase(it);
    }
}

void linien_dienst::leih_austauschen(const auftrag &a) {
    leih_ergebnis r;
    {
        std::lock_guard<std::mutex> wache(m_);
        if (!stand_.online) {
            r.online = false;
            r.grund = stand_.grund;
        }
    }
    if (!r.online) {
        a.leih_fertig(r);
        return;
    }
    const unsigned char *f = a.rahmen.data();
    if (f[0] == CODE_SET) {
        r.grund = veraltet(a.sitzung, f[1], f[2]);
        if (r.grund.empty() && !e_.sperren.empty()) {
            r.grund = verstoss(f[1], f[2]);
        }
        if (!r.grund.empty()) {
            LOG("line socket: refused a set of card " + std::to_string(f[1]) + ": " + r.grund);
            r.abgelehnt = true;
            a.leih_fertig(r);
            return;
        }
    }
    const auto anfang = std::chrono::steady_clock::now();
    // The line failed: lost for the service, down for the client.
    auto weg = [&](const std::string &grund) {
        zaehlen(false, anfang);
        verloren(grund);
        r.online = false;
        r.grund = grund;
        a.leih_fertig(r);
    };
    const bool an_neu = f[0] == CODE_SET && an_vormerken(f[1], f[2]);
    long long aus_bis = 0;
    if (f[0] == CODE_SET && !e_.sperren.empty()) {
        aus_bis = aus_vormerken(f[1], f[2]);
    }
    if (aus_bis == 0 && an_neu) {
        halte_speichern();
    }
    kern_antwort k;
    frage_karte_ = f[1];
    frage_seit_ = std::chrono::steady_clock::now();
    const bool gesendet = KERN_RAHMEN_SENDEN(linie_, f, RAHMEN_LAENGE, k);
    if (aus_bis != 0) {
        aus_nachtragen(f[1], f[2], aus_bis);
    }
    if (!gesendet) {
        weg(k.grund);
        return;
    }
    if (f[0] == CODE_INIT) {
        unsigned char rahmen[RAHMEN_MAX + 1][RAHMEN_LAENGE];
        kern_scan s;
        KERN_SCAN_EMPFANGEN(linie_, SCAN_LEERLAUF_MS, rahmen, s);
        if (s.fehler != KERN_OK) {
            weg(s.grund);
            return;
        }
        r.antwort.assign(&rahmen[0][0], &rahmen[0][0] + s.bytes);
        r.schluss = SCHLUSS(s.leitung);
        KERN_SCAN_URTEILEN(linie_, rahmen, s);
        zaehlen(s.fehlerfrei, anfang);
        // What the answer tells the service, before the run can ask.
        if (s.leitung.code == LEITUNG_ENDE || s.leitung.code == LEITUNG_FEHLER) {
            verloren(s.leitung.code == LEITUNG_ENDE ? "the line hung up" : linie_.grund);
        } else if (s.fehlerfrei) {
            karten_erneuern(rahmen, s.anzahl);
        }
        a.leih_fertig(r);
        return;
    }
    KERN_EMPFANGEN(linie_, ANTWORT_FRIST_MS, k);
    r.antwort.assign(k.rahmen, k.rahmen + k.anzahl);
    r.schluss = SCHLUSS(k.leitung);
    const bool setzen = f[0] == CODE_SET;
    const bool ok = setzen ? KERN_BESTAETIGT(linie_, f[1], f[2], k)
                           : KERN_PRUEFEN(linie_, f[1], f[0], ANTWORT_GET, k);
    zaehlen(ok, anfang);
    gelesen_merken(a.sitzung, f[1], ok, k.rahmen[2]);
    // The state first, so that whoever asks once the run has ended sees
    // it; the client's answer next; the listeners last.
    karten_stand neu;
    if (ok) {
        std::vector<anstoss> wer;
        if (setzen) {
            wer.push_back({&a.wer, 0xff});
        } else {
            // A program's read is the service's too: a power cut it finds
            // is told as one the service's own read finds.
            von_selbst_pruefen(f[1], k.rahmen[2]);
        }
        const bool geaendert = uebernehmen(f[1], k.rahmen[2], neu, wer);
        a.leih_fertig(r);
        if (geaendert) {
            karte_melden(neu);
        }
        return;
    }
    if (KERN_LEITUNG_WEG(k)) {
        verloren(k.grund);
    } else {
        bool bekannt;
        {
            std::lock_guard<std::mutex> wache(m_);
            bekannt = finden(f[1]) != nullptr;
        }
        // A set that failed may have been carried out: unknown until read.
        if (bekannt) {
            {
                std::lock_guard<std::mutex> wache(m_);
                vielleicht_merken(f[1], setzen ? f[2] : 0);
                if (setzen) {
                    an_vielleicht(f[1], f[2], anfang);
                }
            }
            fehlschlag(f[1], k);
        }
    }
    a.leih_fertig(r);
}

// A clean scan says which cards are on the line. Those known before keep
// their state; a new one is unknown until it is read, by the next poll or
// set.
void linien_dienst::karten_erneuern(const unsigned char (*rahmen)[4], unsigned anzahl) {
    std::vector<karten_stand> neu;
    std::vector<karten_stand> gemeldet;
    {
        std::lock_guard<std::mutex> wache(m_);
        for (unsigned i = 0; i + 1 < anzahl; ++i) {
            karten_stand k;
            if (const karten_stand *alt = finden(rahmen[i][1])) {
                k = *alt;
            } else {
                k.karte = rahmen[i][1];
                k.bekannt = false;
                k.grund = "found by a scan, not read yet";
            }
            if (k.info != rahmen[i][2] || finden(rahmen[i][1]) == nullptr) {
                k.info = rahmen[i][2];
                gemeldet.push_back(k);
            }
            neu.push_back(k);
        }
        const bool gleich = neu.size() == stand_.karten.size() &&
                            std::equal(neu.begin(), neu.end(), stand_.karten.begin(),
                                       [](const karten_stand &x, const karten_stand &y) {
                                           return x.karte == y.karte;
                                       });
        if (!gleich) {
            LOG("a scan through the line's socket found " + std::to_string(neu.size()) +
                " card(s)");
        }
        stand_.karten = neu;
    }
    for (const karten_stand &k : gemeldet) {
        karte_melden(k);
    }
}

// What the client saw of the card last, for its next set: its read, or its
// own set as confirmed; nothing after a failed exchange.
void linien_dienst::gelesen_merken(unsigned long sitzung, unsigned char karte, bool ok,
                                   unsigned char relais) {
    std::lock_guard<std::mutex> wache(m_);
    if (ok) {
        leih_gelesen_[sitzung][karte] = relais;
    } else if (auto it = leih_gelesen_.find(sitzung); it != leih_gelesen_.end()) {
        it->second.erase(karte);
    }
}

// A program builds its set on its read of the card. Whatever changed on the
// card since (a hold put back, another client's switch, a power cut) that
// set would undo, for good: it is refused where it sets such a relay back,
// and the program fails saying so. "" if it may go.
std::string linien_dienst::veraltet(unsigned long sitzung, unsigned char karte,
                                    unsigned char wert) {
    unsigned char gelesen = 0;
    {
        std::lock_guard<std::mutex> wache(m_);
        auto s = leih_gelesen_.find(sitzung);
        if (s == leih_gelesen_.end() || s->second.count(karte) == 0) {
            return "";
        }
        gelesen = s->second[karte];
    }
    unsigned char jetzt = 0;
    std::string grund;
    if (!partner_kennen(karte, jetzt, grund)) {
        return "card " + std::to_string(karte) + " is not known since this run read it: " + grund;
    }
    const auto zurueck = static_cast<unsigned char>((wert ^ jetzt) & (gelesen ^ jetzt));
    if (zurueck == 0) {
        return "";
    }
    std::string relais;
    for (int r = 1; r <= 8; ++r) {
        if ((zurueck & (1 << (r - 1))) != 0) {
            relais += relais.empty() ? "" : ", ";
            relais += std::to_string(r);
        }
    }
    return "card " + std::to_string(karte) + ": relay" +
           (relais.find(',') != std::string::npos ? "s " : " ") + relais +
           " changed since this run read the card; its set would undo that";
}
