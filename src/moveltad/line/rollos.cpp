/*
 * Drives covers, each a pair of relays on the line, and keeps an estimate of where each one
 * stands. Card states come in through karte_beachten and the line's ups and downs through
 * linie_beachten; both compare what a cover looked like before and after, and tell the listeners
 * what changed. Commands go the other way: befehlen checks and plans, then laufen or stoppen
 * queues sets on the line, whose callbacks give the answer. The mutex m_ guards the state they
 * share and is let go before the file, the listeners or an answer. A thread of its own tells
 * running covers' positions once a second.
 */
#include "moveltad/line/rollos.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/line/datei.h"
#include "moveltad/line/wand.h"

#include <algorithm>
#include <cmath>

namespace {

// A cover's commands that wait together: the latest takes the place of
// the others (the queue's folding).
auftrags_herkunft FALTE(const std::string &name) {
    // The text holds neither direction nor action, so a waiting start and a later stop of one
    // cover share it.
    return {"", nullptr, "cover " + name};
}

// A steady time point as wall-clock ms and back, for the file.
long long ALS_WAND(rollo_uhr::time_point t) {
    // An unset time point is written as 0, which AUS_WAND turns back into an unset one.
    if (t == rollo_uhr::time_point{}) {
        return 0;
    }
    // Only the distance from now is carried over, as a steady clock's values mean nothing after a
    // restart. A point 3000 ms ahead at wall-clock 1000000 is written as 1003000.
    return WAND_MS() +
           std::chrono::duration_cast<std::chrono::milliseconds>(t - rollo_uhr::now()).count();
}

rollo_uhr::time_point AUS_WAND(long long ms) {
    if (ms == 0) {
        return {};
    }
    // Read back at wall-clock 1002000, the 1003000 from above gives a point 1000 ms ahead; one
    // that passed meanwhile lies in the past.
    return rollo_uhr::now() + std::chrono::milliseconds(ms - WAND_MS());
}

// Puts one character at the relay's place in a pattern. The pattern is taken by value and
// returned, so calls can be nested to set two relays in one frame, as stoppen does.
std::string MUSTER(const relais_ort &ort, char zeichen, std::string muster = MUSTER_LASSEN) {
    muster[MUSTER_STELLE(ort.second)] = zeichen;
    return muster;
}

} // namespace

// Without a state directory datei_ is empty: laden then returns at once and zustand_text gives "",
// which weitergeben does not write.
rollo_dienst::rollo_dienst(const einstellungen &e, linien_dienst &linie)
    : e_(e), linie_(linie),
      datei_(e.zustand_dir.empty() ? "" : e.zustand_dir + "/covers-" + e.mqtt_id + ".json") {
    for (const rollo &r : e_.rollos) {
        // The entry points into e_.rollos, so that list must not be changed while the service
        // lives.
        eintraege_.push_back({&r, {}, false});
    }
}

// A std::thread destroyed while joinable ends the program, so the thread is joined here too. A
// second beenden finds nothing to join.
rollo_dienst::~rollo_dienst() {
    beenden();
}

void rollo_dienst::starten() {
    const bool gefahren = std::any_of(e_.rollos.begin(), e_.rollos.end(),
                                      [](const rollo &r) { return ROLLO_GEFAHREN(r); });
    // Without a cover for which ROLLO_GEFAHREN holds, the loop below would never have anything to
    // tell, so no thread is started.
    if (!gefahren) {
        return;
    }
    faden_ = std::thread([this] {
        std::unique_lock<std::mutex> wache(m_);
        // True only once ende_ is set, so the body runs at each second's timeout. The wait gives
        // up m_ meanwhile.
        while (!wecker_.wait_for(wache, std::chrono::seconds(1), [this] { return ende_; })) {
            std::vector<nlohmann::json> meldungen;
            for (const eintrag &x : eintraege_) {
                // A run moves the position with time alone, without any card state to announce it.
                // Covers at rest, not known or not seen are left out.
                if (x.lage.richtung != 0 && ROLLO_GEFAHREN(*x.r) && x.lage.bekannt && x.gesehen) {
                    meldungen.push_back(rollo_json(x));
                }
            }
            if (!meldungen.empty()) {
                // A listener that asks for the covers takes m_ itself and would block forever if
                // it were held here. The state passed is empty, so this thread never touches the
                // file.
                wache.unlock();
                weitergeben("", meldungen);
                wache.lock();
            }
        }
    });
}

void rollo_dienst::beenden() {
    {
        // Set under m_, so that the thread cannot miss it between its check of ende_ and its wait.
        // The join below comes after the lock is gone, since the thread needs m_ to leave its
        // wait.
        std::lock_guard<std::mutex> wache(m_);
        ende_ = true;
    }
    wecker_.notify_all();
    if (faden_.joinable()) {
        faden_.join();
    }
}

void rollo_dienst::laden() {
    if (datei_.empty() || eintraege_.empty()) {
        return;
    }
    std::string text, grund;
    bool da = false;
    if (!DATEI_LESEN(datei_, text, da, grund)) {
        LOG(grund + "; the covers' positions are not known");
        return;
    }
    if (!da) {
        return;
    }
    // With exceptions off, broken text gives a discarded value, which is no object and ends in the
    // branch below.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
        LOG(datei_ + " is not the covers' state; their positions are not known");
        return;
    }
    std::lock_guard<std::mutex> wache(m_);
    // The configured covers lead: a name found only in the file is passed over, and is gone at the
    // next save.
    for (eintrag &x : eintraege_) {
        auto it = j.find(x.r->name);
        if (it == j.end() || !it->is_object()) {
            continue;
        }
        const nlohmann::json &c = *it;
        // Types are checked before they are read, as get throws on a wrong one. The position need
        // only be there: null is how zustand_text writes one that is not known.
        auto ganz = [&c](const char *name) {
            return c.contains(name) && c[name].is_number_integer();
        };
        if (!ganz("direction") || !ganz("since_ms") || !ganz("until_ms") || !ganz("end") ||
            !c.contains("position") || !c.contains("target") || !c["target"].is_number() ||
            (c.contains("tilt") && !c["tilt"].is_number()) ||
            (c.contains("tilt_target") && !c["tilt_target"].is_number())) {
            LOG(datei_ + ": cover " + x.r->name + " is not a cover's state; not known");
            continue;
        }
        rollo_lage l;
        l.richtung = std::max(-1, std::min(1, c["direction"].get<int>()));
        l.bekannt = c["position"].is_number();
        l.position = l.bekannt ? std::min(100.0, std::max(0.0, c["position"].get<double>())) : 0;
        l.seit = AUS_WAND(c["since_ms"].get<long long>());
        l.bis = AUS_WAND(c["until_ms"].get<long long>());
        l.ziel = c["target"].get<double>();
        // Kept before the slats were: they are where the run left them.
        l.kippung =
            std::min(100.0, std::max(0.0, c.value("tilt", l.position >= 100 ? 100.0 : 0.0)));
        // A file without this field gives -1, which lies outside the 0 to 100 of a tilt.
        l.ziel_kippung = c.value("tilt_target", -1.0);
        l.am_ende = std::max(-1, std::min(1, c["end"].get<int>()));
        // Taken over only when the whole entry has passed. The cover's gesehen stays as it was, so
        // the first card states still count as seen after a gap.
        x.lage = l;
    }
}

// The cover's direction as its relays show it: both on (a broken interlock
// found so) is no run.
int rollo_dienst::richtung(const rollo &r) const {
    // at throws for a card not told yet, so the caller must know both cards, as karte_beachten
    // checks first.
    const bool hoch = RELAIS_AN(karten_.at(r.hoch.first).relais, r.hoch.second);
    const bool runter = RELAIS_AN(karten_.at(r.runter.first).relais, r.runter.second);
    return hoch == runter ? 0 : hoch ? 1 : -1;
}

// Uses find where richtung uses at: a card that is missing or not known makes this false.
bool rollo_dienst::beide_an(const rollo &r) const {
    auto hoch = karten_.find(r.hoch.first);
    auto runter = karten_.find(r.runter.first);
    return hoch != karten_.end() && runter != karten_.end() && hoch->second.bekannt &&
           runter->second.bekannt && RELAIS_AN(hoch->second.relais, r.hoch.second) &&
           RELAIS_AN(runter->second.relais, r.runter.second);
}

// Needs m_ for the entry's state. The pointer itself stays good after the lock, as only the
// constructor adds entries; befehlen relies on this when it hands the entry to laufen.
rollo_dienst::eintrag *rollo_dienst::eintrag_finden(const std::string &name) {
    for (eintrag &x : eintraege_) {
        if (x.r->name == name) {
            return &x;
        }
    }
    return nullptr;
}

// Called under m_. Fields that do not apply stay null rather than missing; only "fault" and
// "reason" come and go.
nlohmann::json rollo_dienst::rollo_json(const eintrag &x) const {
    const rollo &r = *x.r;
    nlohmann::json j = {
        {"id", r.name},
        {"name", r.anzeige},
        {"device_class", nullptr},
        {"up", SPERR_TEXT(r.hoch)},
        {"down", SPERR_TEXT(r.runter)},
        {"state", ROLLO_ZUSTAND(r, x.lage)},
        {"position", nullptr},
        {"tilt", nullptr},
        {"travel_ms", nullptr},
        {"open_time_ms", nullptr},
        {"close_time_ms", nullptr},
        {"motor_delay_ms", r.anlauf_ms},
        {"end_overrun_ms", nullptr},
        {"tilt_time_ms", nullptr},
        {"dead_time_ms", r.totzeit_ms},
        {"max_run_ms", {{"open", ROLLO_GRENZE(r, 1)}, {"close", ROLLO_GRENZE(r, -1)}}}};
    if (x.gesehen && beide_an(r)) {
        // Both on is no run and no stop: the state says so, and which.
        j["state"] = "fault";
        j["fault"] =
            "relays " + SPERR_TEXT(r.hoch) + " and " + SPERR_TEXT(r.runter) + " are on together";
    }
    if (!r.klasse.empty()) {
        j["device_class"] = r.klasse;
    }
    if (ROLLO_GEFAHREN(r)) {
        const auto jetzt = rollo_uhr::now();
        // The longer way of the two: 20000 up and 18000 down give 20000.
        j["travel_ms"] = std::max(r.auf_ms, r.zu_ms);
        j["open_time_ms"] = r.auf_ms;
        j["close_time_ms"] = r.zu_ms;
        j["end_overrun_ms"] = {{"open", ROLLO_NACHLAUF(r, 1)}, {"close", ROLLO_NACHLAUF(r, -1)}};
        if (r.kipp_ms > 0) {
            j["tilt_time_ms"] = r.kipp_ms;
        }
        if (x.lage.bekannt) {
            // Rounded for the reader only; zustand_text keeps the fraction.
            j["position"] = std::lround(ROLLO_POSITION(r, x.lage, jetzt));
            if (r.kipp_ms > 0) {
                j["tilt"] = std::lround(ROLLO_KIPPUNG(r, x.lage, jetzt));
            }
        }
    }
    if (!x.gesehen) {
        // As it was last seen: the relays may have changed since.
        std::string grund = online_ ? "its relays have not been read yet" : "the line is down";
        // The down relay comes last, so its card's reason wins if both have one. With the line
        // down neither branch is taken and the general reason stays.
        for (const relais_ort &o : {r.hoch, r.runter}) {
            auto k = karten_.find(o.first);
            if (online_ && auf_linie_.count(o.first) == 0) {
                grund = "card " + std::to_string(o.first) + " is not on the line";
            } else if (online_ && k != karten_.end() && !k->second.bekannt) {
                // The line's reasons mostly name the card already.
                const std::string karte = "card " + std::to_string(o.first);
                // For card 1, "card 1: no answer" is taken as it is, and "no answer" becomes "card
                // 1: no answer". The colon in the comparison keeps "card 12: ..." from passing as
                // card 1's.
                grund = k->second.grund.compare(0, karte.size() + 1, karte + ":") == 0
                            ? k->second.grund
                            : karte + ": " + k->second.grund;
            }
        }
        j["reason"] = grund;
    }
    return j;
}

// Under m_: the covers' state as the file keeps it; "" without a file.
std::string rollo_dienst::zustand_text() const {
    if (datei_.empty()) {
        return "";
    }
    nlohmann::json j = nlohmann::json::object();
    // All covers are written even if one changed, because the file is replaced as a whole.
    for (const eintrag &x : eintraege_) {
        const rollo_lage &l = x.lage;
        j[x.r->name] = {{"position", l.bekannt ? nlohmann::json(l.position) : nlohmann::json()},
                        {"direction", l.richtung},
                        {"since_ms", ALS_WAND(l.seit)},
                        {"until_ms", ALS_WAND(l.bis)},
                        {"target", l.ziel},
                        {"tilt", l.kippung},
                        {"tilt_target", l.ziel_kippung},
                        {"end", l.am_ende}};
    }
    return JSON_TEXT(j) + "\n";
}

// Outside m_: the file (on the line's thread alone), then the listeners.
void rollo_dienst::weitergeben(const std::string &zustand,
                               const std::vector<nlohmann::json> &meldungen) {
    std::string grund;
    // A failed write is logged and no more: the listeners below are still told.
    if (!zustand.empty() && !DATEI_ERSETZEN(datei_, zustand, grund)) {
        LOG("covers' state not kept: " + grund);
    }
    for (const nlohmann::json &m : meldungen) {
        if (melder) {
            melder(m, JSON_TEXT(m));
        }
    }
}

void rollo_dienst::karte_beachten(const karten_stand &k) {
    std::vector<nlohmann::json> meldungen;
    std::string zustand;
    {
        std::lock_guard<std::mutex> wache(m_);
        // As told before this state: a fault is told from the relays too.
        std::vector<nlohmann::json> vorher;
        for (const eintrag &x : eintraege_) {
            vorher.push_back(rollo_json(x));
        }
        // Stored between the two snapshots, as rollo_json reads karten_ for the fault and the
        // reason. Stored earlier, it would make both alike and the change would go untold.
        karten_[k.karte] = k;
        for (std::size_t i = 0; i < eintraege_.size(); ++i) {
            eintrag &x = eintraege_[i];
            const rollo &r = *x.r;
            if (r.hoch.first != k.karte && r.runter.first != k.karte) {
                continue;
            }
            if (!k.bekannt) {
                // Its relays may change unseen until it is read again.
                x.gesehen = false;
            } else if (karten_.count(r.hoch.first) != 0 && karten_.count(r.runter.first) != 0 &&
                       karten_[r.hoch.first].bekannt && karten_[r.runter.first].bekannt) {
                // Both cards must be known here, since a direction needs both relays. gesehen is
                // set only afterwards, because the call is told whether the relays went unwatched
                // before this state.
                ROLLO_SEHEN(r, x.lage, richtung(r), k.bestaetigt, !x.gesehen);
                x.gesehen = true;
            }
            const nlohmann::json nachher = rollo_json(x);
            if (nachher != vorher[i]) {
                meldungen.push_back(nachher);
            }
        }
        if (!meldungen.empty()) {
            zustand = zustand_text();
        }
    }
    weitergeben(zustand, meldungen);
}

// Up: the cards were told just before; a cover whose card the scan did not
// find says so. Down: no cover's relays are seen until it is back.
void rollo_dienst::linie_beachten(bool online) {
    std::set<int> karten;
    if (online) {
        // The line is asked before m_ is taken, so this thread does not hold m_ while it waits for
        // the line's own lock.
        for (const karten_stand &k : linie_.stand().karten) {
            karten.insert(k.karte);
        }
    }
    std::vector<nlohmann::json> meldungen;
    {
        std::lock_guard<std::mutex> wache(m_);
        std::vector<nlohmann::json> vorher;
        for (eintrag &x : eintraege_) {
            vorher.push_back(rollo_json(x));
            // Coming up does not make a cover seen; only a read of its cards in karte_beachten
            // does.
            x.gesehen = x.gesehen && online;
        }
        online_ = online;
        if (online) {
            auf_linie_ = karten;
        }
        for (std::size_t i = 0; i < eintraege_.size(); ++i) {
            const nlohmann::json nachher = rollo_json(eintraege_[i]);
            if (nachher != vorher[i]) {
                meldungen.push_back(nachher);
            }
        }
    }
    // Nothing for the file: what changed here is not among the fields it keeps.
    weitergeben("", meldungen);
}

void rollo_dienst::befehlen(const std::string &name, const std::string &aktion, int position,
                            std::function<void(const rollo_ergebnis &)> fertig,
                            const ausloeser &von) {
    // A snapshot taken outside m_. If the line fails after it, the set's own status still reaches
    // the caller through the callbacks.
    const linien_stand s = linie_.stand();
    rollo_plan plan;
    eintrag *x = nullptr;
    // A refusal, answered outside the lock.
    int nein = 0;
    std::string warum;
    {
        std::lock_guard<std::mutex> wache(m_);
        x = eintrag_finden(name);
        if (x == nullptr) {
            nein = 404;
            warum = "no such cover: " + name;
        } else if (!s.online) {
            nein = 503;
            warum = s.grund;
        } else if ((aktion == "position" || aktion == "tilt") && !ROLLO_GEFAHREN(*x->r)) {
            nein = 400;
            warum = "cover " + name + " has no travel time, so no position";
        } else if (aktion == "tilt" && x->r->kipp_ms == 0) {
            nein = 400;
            warum = "cover " + name + " has no tilt_time, so no tilt";
        } else {
            for (const relais_ort &o : {x->r->hoch, x->r->runter}) {
                const bool da =
                    std::any_of(s.karten.begin(), s.karten.end(),
                                [&](const karten_stand &k) { return k.karte == o.first; });
                // The first missing card gives the reason; a second one does not replace it.
                if (!da && nein == 0) {
                    nein = 503;
                    warum = "card " + std::to_string(o.first) + " of cover " + name +
                            " is not on the line";
                }
            }
            if (nein == 0 &&
                !ROLLO_PLANEN(*x->r, x->lage, aktion, position, rollo_uhr::now(), plan, warum)) {
                nein = 409;
            }
        }
    }
    if (nein != 0) {
        // Called without m_, so that whoever is answered may ask for the covers again.
        fertig({nein, warum, {}});
    } else if (plan.richtung == 0) {
        stoppen(name, std::move(fertig), von);
    } else {
        laufen(*x, plan, std::move(fertig), von);
    }
}

// A run: the relay of its direction on, held for the run's time and then
// off again by the line; the interlock turns the other off first and waits
// the dead time.
void rollo_dienst::laufen(eintrag &x, const rollo_plan &plan,
                          std::function<void(const rollo_ergebnis &)> fertig,
                          const ausloeser &von) {
    const relais_ort ort = plan.richtung > 0 ? x.r->hoch : x.r->runter;
    const std::string name = x.r->name;
    // The callback runs later, so it takes the name and a copy of the plan and looks the entry up
    // again under m_.
    linie_.setzen(
        static_cast<unsigned char>(ort.first), MUSTER(ort, '1'),
        [this, name, plan, fertig = std::move(fertig)](const setz_ergebnis &r) {
            if (r.status != 200) {
                fertig({r.status, r.grund, {}});
                return;
            }
            nlohmann::json j;
            std::string zustand;
            {
                std::lock_guard<std::mutex> wache(m_);
                eintrag *y = eintrag_finden(name);
                // A later command took its place: the run is that one's.
                if (!r.ueberholt && y->lage.richtung == plan.richtung) {
                    // Where the hold ends it: from the same confirmation.
                    y->lage.bis = r.karte.bestaetigt + std::chrono::milliseconds(plan.dauer_ms);
                    // End and targets are set only once the set is confirmed and the cover runs
                    // the planned way. Confirmed at T with dauer_ms 5000, the run ends at T +
                    // 5000, however long the set waited in the queue.
                    y->lage.ziel = plan.ziel;
                    y->lage.ziel_kippung = plan.ziel_kippung;
                    zustand = zustand_text();
                }
                j = rollo_json(*y);
            }
            weitergeben(zustand, {});
            // A run that was overtaken is answered with 200 as well, with the cover as it is now.
            fertig({200, "", j});
        },
        plan.dauer_ms, true, ROLLO_AUSLOESER(name, "start", von), FALTE(name));
}

// Both relays off: one frame for a cover on one card, one after the other
// for a cover on two.
void rollo_dienst::stoppen(const std::string &name,
                           std::function<void(const rollo_ergebnis &)> fertig,
                           const ausloeser &von) {
    // The name must be one that befehlen has found, as the result is used without a check.
    const rollo *r = eintrag_finden(name)->r;
    auto ende = [this, name, fertig = std::move(fertig)](const setz_ergebnis &s) {
        if (s.status != 200) {
            fertig({s.status, s.grund, {}});
            return;
        }
        nlohmann::json j;
        {
            std::lock_guard<std::mutex> wache(m_);
            j = rollo_json(*eintrag_finden(name));
        }
        fertig({200, "", j});
    };
    if (r->hoch.first == r->runter.first) {
        // The inner call clears the up relay's place and the outer one the down relay's; the other
        // six keep what MUSTER_LASSEN has there.
        linie_.setzen(static_cast<unsigned char>(r->hoch.first),
                      MUSTER(r->runter, '0', MUSTER(r->hoch, '0')), ende, 0, false,
                      ROLLO_AUSLOESER(name, "stop", von), FALTE(name));
        return;
    }
    const relais_ort runter = r->runter;
    const ausloeser wer = ROLLO_AUSLOESER(name, "stop", von);
    // The second set is queued from the first one's callback. Both carry the same folding key, so
    // queued together the second would take the first one's place and the up relay would stay on.
    linie_.setzen(
        static_cast<unsigned char>(r->hoch.first), MUSTER(r->hoch, '0'),
        [this, name, runter, ende, wer](const setz_ergebnis &s) {
            // If a later command has overtaken this stop, the second set must not follow: it would
            // work against that newer command.
            if (s.status != 200 || s.ueberholt) {
                ende(s);
                return;
            }
            linie_.setzen(static_cast<unsigned char>(runter.first), MUSTER(runter, '0'), ende, 0,
                          false, wer, FALTE(name));
        },
        0, false, wer, FALTE(name));
}

nlohmann::json rollo_dienst::liste() const {
    std::lock_guard<std::mutex> wache(m_);
    nlohmann::json j = nlohmann::json::array();
    for (const eintrag &x : eintraege_) {
        j.push_back(rollo_json(x));
    }
    return j;
}

nlohmann::json rollo_dienst::finden(const std::string &name) const {
    std::lock_guard<std::mutex> wache(m_);
    for (const eintrag &x : eintraege_) {
        if (x.r->name == name) {
            return rollo_json(x);
        }
    }
    // Becomes a JSON null, by which a caller tells an unknown name.
    return nullptr;
}

std::string rollo_dienst::anfangs_ereignisse() const {
    std::string text;
    // liste takes m_ itself, so this must not be called with it held. The blank line after the
    // data ends each server-sent event.
    for (const nlohmann::json &j : liste()) {
        text += "event: cover\ndata: " + JSON_TEXT(j) + "\n\n";
    }
    return text;
}
