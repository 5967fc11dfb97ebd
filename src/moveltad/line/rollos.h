// The covers while the service runs: where each stands, as its relays have
// shown it, kept in the state directory across a restart; a command is a
// run (a hold that ends by itself) or a stop, in the line's queue.
#pragma once

#include "moveltad/line/dienst.h"
#include "moveltad/rules/rollo.h"
#include "moveltad/settings/einstellungen.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What a command came to: 200 with the cover, else the status and reason.
struct rollo_ergebnis {
    int status = 0;
    std::string grund;
    nlohmann::json rollo;
};

class rollo_dienst {
  public:
    rollo_dienst(const einstellungen &e, linien_dienst &linie);
    rollo_dienst(const rollo_dienst &) = delete;
    rollo_dienst &operator=(const rollo_dienst &) = delete;

    ~rollo_dienst();

    // Where the covers stood before the start; before the line starts.
    void laden();
    // While a cover with a travel time runs, its position is told every
    // second; from once everything it tells to is there, until beenden().
    void starten();
    void beenden();

    // From the line's thread: a card's state (each read, and each set before
    // its requests are answered), the line going up or down.
    void karte_beachten(const karten_stand &k);
    void linie_beachten(bool online);

    // "open", "close", "stop", or "position" with position (0 to 100);
    // fertig once, on the line's thread or at once for a refusal.
    // von: who asked, named in the history with the cover's step.
    void befehlen(const std::string &name, const std::string &aktion, int position,
                  std::function<void(const rollo_ergebnis &)> fertig, const ausloeser &von = {});

    // Every cover's object; one cover's, null for a name there is not.
    nlohmann::json liste() const;
    nlohmann::json finden(const std::string &name) const;
    // Each cover as an event, for a new listener.
    std::string anfangs_ereignisse() const;

    // Told every change: the cover's object, and as JSON text.
    std::function<void(const nlohmann::json &rollo, const std::string &json)> melder;

  private:
    struct eintrag {
        const rollo *r;
        rollo_lage lage;
        bool gesehen = false; // its relays seen since the start or the line's return
    };

    nlohmann::json rollo_json(const eintrag &x) const;
    eintrag *eintrag_finden(const std::string &name);
    int richtung(const rollo &r) const;
    bool beide_an(const rollo &r) const;
    std::string zustand_text() const;
    void weitergeben(const std::string &zustand, const std::vector<nlohmann::json> &meldungen);
    void laufen(eintrag &x, const rollo_plan &plan,
                std::function<void(const rollo_ergebnis &)> fertig, const ausloeser &von);
    void stoppen(const std::string &name, std::function<void(const rollo_ergebnis &)> fertig,
                 const ausloeser &von);

    const einstellungen &e_;
    linien_dienst &linie_;
    std::string datei_; // "" keeps them in memory
    mutable std::mutex m_;
    std::vector<eintrag> eintraege_;
    std::map<int, karten_stand> karten_; // the last state of each cover's card
    bool online_ = false;                // the line, as last told
    std::set<int> auf_linie_;            // the cards its last scan found
    std::condition_variable wecker_;
    bool ende_ = false;
    std::thread faden_;
};
