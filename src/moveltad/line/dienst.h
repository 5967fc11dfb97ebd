// Folder line/: the line's service (the owner's thread, the queue and its
// merging, the poll, holds put back, interlocked switching, the lent
// exchange on the line, metrics, the state files and the history). May use
// settings/, rules/, common/ and the link core; never a door.
//
// The line's one owner: a thread that holds the line for the daemon's life,
// knows the cards' states and does all line work from one queue. Requests
// for one card that wait together go out as one set frame.
#pragma once

#include "link/leitung.h"
#include "moveltad/line/halte.h"
#include "moveltad/line/verlauf.h"
#include "moveltad/settings/einstellungen.h"

#include <nlohmann/json_fwd.hpp>

struct kern_antwort;

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

// A card as the service knows it. Its relays are the card's only while
// bekannt: after a failed exchange they are unknown until read again.
struct karten_stand {
    unsigned char karte = 0;
    unsigned char info = 0;
    unsigned char relais = 0;
    bool bekannt = true;
    std::string grund; // why it is not known
    std::chrono::steady_clock::time_point bestaetigt{};
    // When the exchange that confirmed it went out: the byte is no younger.
    std::chrono::steady_clock::time_point gefragt{};
    // The changes the confirmation that made this state recorded, for
    // whoever is told of it; none in the cards kept.
    std::vector<aenderung> aenderungen;
};

struct linien_stand {
    bool online = false;
    std::string grund; // why it is down, "" while up
    std::vector<karten_stand> karten;
    // What the open line adds to the receive budgets, and within a long
    // answer (a network line's server), in milliseconds.
    unsigned zusatz_ms = 0;
    unsigned stueck_ms = 0;

    // The card of that number, or null when it is not on the line.
    const karten_stand *karte_finden(int karte) const;
    karten_stand *karte_finden(int karte);
};

// An exchange lent to a client of the line's socket: what the line
// answered, as it came, and how the wait for it ended (LEIH_SCHLUSS_).
struct leih_ergebnis {
    bool online = true;
    std::string grund; // the line is down: why
    std::vector<unsigned char> antwort;
    unsigned char schluss = 0;
    bool abgelehnt = false; // not sent: it would break an interlock, or undo a change (grund)
};

// What a set request came to: 200 with the confirmed state, 404 for a card
// not on the line, 503 with the line down, 504 when the card failed. With
// 200 the card comes as the API's JSON too, made on the line's thread, so
// that whoever answers with it needs nothing of the service's: for a
// request that asked for it (auftrags_herkunft::karte_json).
struct setz_ergebnis {
    int status = 0;
    std::string grund;
    karten_stand karte;
    std::string json;
    // Answered for a later request of the same kind (auftrags_herkunft's
    // falte) that took this one's place before it was sent.
    bool ueberholt = false;
    // A put-back that may not turn its relay on yet (425): when it may.
    std::chrono::steady_clock::time_point nicht_vor{};

    setz_ergebnis() = default;
    setz_ergebnis(int s, std::string g, karten_stand k = {})
        : status(s), grund(std::move(g)), karte(std::move(k)) {}
};

// Where the line's warnings go: the log.
void LEITUNG_WARNUNG_LOGGEN(const char *grund);

// Who asks: its share of the queue and its turn go by quelle (an HTTP
// client's address, "mqtt", "" for the service's own parts); weg, if set,
// tells that the asker has gone, so that its request is never sent.
// falte, if set (a cover's name), makes the latest request of the source
// with that falte take the place of those still waiting: they are never
// sent, and answered with its result.
struct auftrags_herkunft {
    std::string quelle;
    std::function<bool()> weg;
    std::string falte = {};
    // Its answer carries the card as the API's JSON (setz_ergebnis::json);
    // else that is made after the answers, for the listeners alone.
    bool karte_json = false;
};

// Two patterns of the -s language as one: first, then danach.
std::string MUSTER_FOLGE(const std::string &erst, const std::string &danach);

class linien_dienst {
  public:
    explicit linien_dienst(const einstellungen &e);
    ~linien_dienst();
    linien_dienst(const linien_dienst &) = delete;
    linien_dienst &operator=(const linien_dienst &) = delete;

    void starten();
    // Finishes the exchange in flight; what still waits gets 503.
    void beenden();

    // The line and its cards as the service knows them: a copy, no line
    // work.
    linien_stand stand() const;

    // The pattern (the -s language, checked by the caller) applied to the
    // card's state; fertig is called once, on the line's thread.
    // With halten_ms, every relay the pattern sets goes back to its state
    // before this request after that long, unless a newer request sets it.
    // With lauf, the hold is a motor's run: only the relays the pattern
    // turns on are held, and each goes back off, whatever it was before.
    // wer: what asked for it, kept in the history with the change; without
    // a request id it gets one. Waiting requests for the card go out
    // together as the state the last of them leads to, and each is answered
    // with what the card confirmed; one source (von) takes no more than its
    // share (503 beyond it).
    void setzen(unsigned char karte, const std::string &muster,
                std::function<void(const setz_ergebnis &)> fertig, unsigned halten_ms = 0,
                bool lauf = false, ausloeser wer = {}, auftrags_herkunft von = {});

    // A source's share of the queue: turns (requests that could not be
    // folded into one) and requests waiting in all.
    static constexpr unsigned ANTEIL_RUNDEN = 64;
    static constexpr unsigned ANTEIL_ANFRAGEN = 4096;
    // Of the requests folded into one, the history records the latest
    // this many besides the first; all are counted as merged.
    static constexpr std::size_t FALT_VERLAUF = 8;

    // A frame from a client of the line's socket (sitzung: its connection,
    // from 1), sent as it is and answered with what came back, on the
    // line's thread. The answer is read as the service's own: a state it
    // confirms is the card's, a scan refreshes the cards. The client's next
    // frame, if it comes at once, goes before anyone else's: a run's
    // exchanges stay together, as on a line it holds itself.
    // wer: the client, for the history.
    void leihen(unsigned long sitzung, const std::array<unsigned char, 4> &rahmen,
                std::function<void(const leih_ergebnis &)> fertig, ausloeser wer = {});
    // The client has gone: its turn ends.
    void sitzung_ende(unsigned long sitzung);

    // The counts and times of the exchanges, in Prometheus' text format.
    std::string metriken() const;
    // The exchanges that failed since the start.
    unsigned long fehlschlaege() const;
    // Told each failed exchange, with the count; on the line's thread. Set
    // before starten().
    std::function<void(unsigned long fehlschlaege)> fehlschlag_melder;

    // Told every change once the requests are answered, as a value and as
    // the API's JSON: a card (its object), the line going up or down
    // ({"online":…,"reason":…}). Set before starten().
    std::function<void(const karten_stand &k, const std::string &json)> karte_melder;
    std::function<void(bool online, const std::string &json)> linie_melder;
    // Told the same before anyone is answered, as values: a card whose state changed
    // (or became unknown), with the time its card confirmed it, and the
    // line going up or down. Set before starten().
    std::function<void(const karten_stand &k)> karte_gesehen;
    std::function<void(bool online)> linie_gesehen;
    // Told the events of their own kind, as their type and JSON: a card's
    // relays changed by themselves ("self_change"), its power-on rule
    // applied ("power_on"). Set before starten().
    std::function<void(const std::string &art, const std::string &json)> ereignis_melder;
    // Told the node of a terminal's device each time the line holds
    // another one (the first open, a replug's new node), before the line is
    // up on it, and nullptr once it holds none (its lock given up, for a
    // node gone); on the line's thread. Set before starten().
    std::function<void(const struct stat *knoten)> knoten_melder;

    // The events a new listener starts with: every card, then the line.
    std::string anfangs_ereignisse() const;

    // Who switched what: the recent changes, and their counts.
    const verlauf &geschichte() const {
        return verlauf_;
    }

  private:
    // What a request is: a pattern to set (a put-back too), or a frame
    // from a client of the line's socket.
    enum class auftrags_art { setzen, leihe };
    struct auftrag {
        auftrags_art art = auftrags_art::setzen;
        unsigned char karte;
        std::string muster;
        std::function<void(const setz_ergebnis &)> fertig;
        // Later requests of the same source folded into this one: answered
        // with it.
        std::vector<std::function<void(const setz_ergebnis &)>> auch;
        std::vector<ausloeser> auch_wer; // theirs, for the history
        std::string quelle;
        std::function<bool()> weg;
        bool karte_json = false; // it, or one folded into it, is answered with the JSON
        std::string falte;
        std::string nein;       // refused on its own (an interlock it breaks by itself)
        bool ueberholt = false; // a later request left it nothing to set
        unsigned halten_ms = 0;
        bool lauf = false;
        // A put-back: done only while relay nur_relais still shows
        // nur_wert; 0 for any request.
        int nur_relais = 0;
        bool nur_wert = false;
        // A put-back's set goes out no earlier than its hold is due; the
        // card is read ahead of that.
        std::chrono::steady_clock::time_point nicht_vor{};
        // A lent frame: its session (from 1) and where its answer goes.
        unsigned long sitzung = 0;
        std::array<unsigned char, 4> rahmen{};
        std::function<void(const leih_ergebnis &)> leih_fertig;
        ausloeser wer;
    };
    // What caused a set, and the relays it asked for, for the history.
    struct anstoss {
        const ausloeser *wer;
        unsigned char relais;
    };

    // A card's power-on rule, planned for after the turn.
    struct einschalt_plan {
        unsigned char karte = 0;
        einschalt_regel regel = einschalt_regel::behalten;
        bool start = false; // at the start, else after a change by themselves
        bool letzt_da = false;
        unsigned char letzt = 0;    // the last state confirmed
        unsigned char gefunden = 0; // as found
        unsigned char an = 0;       // what it turns on and off
        unsigned char aus = 0;
    };

    void zuruecksetzen(bool alle);
    // A status query, and a set: each timed and counted. After a failed
    // set, the relays it asked for may be on.
    bool abfragen(unsigned char karte, kern_antwort &a);
    bool schalten(unsigned char karte, unsigned char wert, kern_antwort &a);
    // As above; a byte confirmed too long ago is read again first, and the
    // frame takes from it every relay but its own (eigen); wert is what went out.
    bool schalten(unsigned char karte, unsigned char &wert, unsigned char eigen, kern_antwort &a);
    bool veraltet(unsigned char karte);
    void laufen();
    bool verbinden();
    void lesen_schritt();
    void anlauf_fertig();
    bool einreihen(auftrag &a, std::string &grund);
    bool falten(auftrag &a);
    void ersetzen(auftrag &a);
    void umschalten_aufloesen(auftrag &a);
    void ueberholen(const auftrag &a);
    bool nehmen(std::vector<auftrag> &runde);
    void entnommen(const auftrag &a);
    bool fort(auftrag &a);
    void runde_fuehren(std::vector<auftrag> &runde);
    void beantworten(std::vector<auftrag> &gruppe, setz_ergebnis ergebnis);
    void abarbeiten(std::deque<auftrag> &auftraege);
    void sitzung_fuehren(auftrag a);
    void leih_austauschen(const auftrag &a);
    void karten_erneuern(const unsigned char (*rahmen)[4], unsigned anzahl);
    void zaehlen(bool ok, std::chrono::steady_clock::time_point anfang);
    // A card's requests as one frame, in steps (dienst_auftraege.cpp).
    struct gruppen_wert {
        unsigned char wert = 0;                      // the value to send
        std::vector<std::pair<halt, unsigned>> neue; // the holds it starts, each how long
        std::vector<int> gesetzt;                    // the relays it sets
        std::vector<anstoss> wer;                    // and who asked for which
        std::string nein;                            // why it cannot be sent
        // Cover relays a request other than the cover's own sets on while
        // they run: their runs keep their ends.
        unsigned char laufend = 0;
    };
    setz_ergebnis stand_vorher(unsigned char karte);
    gruppen_wert gruppe_rechnen(unsigned char karte, std::vector<auftrag> &gruppe,
                                unsigned char vorher);
    setz_ergebnis setzen_fuehren(unsigned char karte, gruppen_wert &f,
                                 const std::vector<auftrag> &gruppe, bool gesetzt_schon);
    setz_ergebnis gruppe_setzen(unsigned char karte, std::vector<auftrag> &gruppe);
    bool falten_verriegelt(unsigned char karte, auftrag &a, unsigned char &danach,
                           std::vector<std::pair<halt, unsigned>> &neue);
    setz_ergebnis fehlschlag(unsigned char karte, const kern_antwort &a);
    void bestaetigen(unsigned char karte, unsigned char relais);
    // wer: the causes of a set the card confirmed; none for a state read,
    // which is recorded as found when it differs from the one known.
    bool uebernehmen(unsigned char karte, unsigned char relais, karten_stand &neu,
                     const std::vector<anstoss> &wer = {});
    void aufzeichnen(const karten_stand &alt, karten_stand &neu, const std::vector<anstoss> &wer);
    // A set's interlocks, in steps (verriegeln.cpp). The check's plan: the
    // partners that go off first, on this card (aus) and on others
    // (andere), those whose dead time the frame waits for (warten), and the
    // end of the dead time of those off already (bis); or the refusal
    // (nein, its status not 0).
    struct sperr_plan {
        setz_ergebnis nein;
        unsigned char aus = 0;
        std::map<unsigned char, unsigned char> andere;
        std::vector<std::pair<relais_ort, unsigned>> warten;
        std::chrono::steady_clock::time_point bis{};
    };
    // The frame as a step leaves it: its value, whether the card shows it
    // already (confirmed), or the refusal.
    struct sperr_rahmen {
        setz_ergebnis nein;
        unsigned char wert = 0;
        bool gesetzt = false;
        bool ok() const {
            return nein.status == 0;
        }
    };
    sperr_rahmen verriegeln(unsigned char karte, const std::vector<auftrag> &gruppe,
                            unsigned char vorher, unsigned char wert);
    sperr_plan sperre_pruefen(unsigned char karte, const std::vector<auftrag> &gruppe,
                              unsigned char vorher, unsigned char wert);
    sperr_rahmen partner_abschalten(unsigned char karte, const std::vector<auftrag> &gruppe,
                                    unsigned char vorher, const sperr_plan &plan,
                                    unsigned char wert);
    sperr_rahmen totzeit_abwarten(unsigned char karte, const std::vector<auftrag> &gruppe,
                                  const sperr_plan &plan, sperr_rahmen r);
    std::string verstoss(unsigned char karte, unsigned char wert);
    std::string veraltet(unsigned long sitzung, unsigned char karte, unsigned char wert);
    void gelesen_merken(unsigned long sitzung, unsigned char karte, bool ok, unsigned char relais);
    bool partner_kennen(unsigned char karte, unsigned char &relais, std::string &grund);
    bool frisch(const karten_stand &k) const;
    bool frisch_lesen(unsigned char karte, unsigned char &relais, setz_ergebnis &nein);
    bool vertraut(unsigned char karte, unsigned char &relais);
    sperr_rahmen neu_aufbauen(unsigned char karte, unsigned char eigen, sperr_rahmen r);
    bool gesperrt(unsigned char karte, int relais) const;
    unsigned lauf_grenze(unsigned char karte, int relais, std::string *name = nullptr) const;
    void an_merken(unsigned char karte, int alt, unsigned char neu);
    void an_vielleicht(unsigned char karte, unsigned char wert,
                       std::chrono::steady_clock::time_point gesendet);
    bool lauf_begrenzen(halt &h);
    void laeufe_begrenzen();
    bool an_vormerken(unsigned char karte, unsigned char wert);
    void an_laden(const std::vector<an_zeit> &an);
    std::vector<an_zeit> an_journal() const;
    void von_selbst_pruefen(unsigned char karte, unsigned char relais);
    void letzte_laden();
    void einschalten_planen(unsigned char karte, bool letzt_da, unsigned char letzt,
                            unsigned char gefunden, bool start);
    void einschalten_gesetzt(unsigned char karte, const std::vector<anstoss> &wer);
    void einschalten_fuehren();
    void zaehlen_einschalten(einschalt_regel regel, int ergebnis);
    void ereignis_melden(const std::string &art, const nlohmann::json &daten);
    std::chrono::steady_clock::duration vorlauf() const;
    bool aus_zurueck(const halt &h) const;
    bool an_zurueck(const halt &h) const;
    std::chrono::steady_clock::time_point totzeit_ende(const relais_ort &o);
    bool an_erlaubt(const relais_ort &o, unsigned char karte, unsigned char wert,
                    std::chrono::steady_clock::time_point jetzt);
    void zwischendurch_zuruecksetzen(unsigned char karte, unsigned char beruehrt,
                                     unsigned char &wert,
                                     std::chrono::steady_clock::time_point jetzt);
    void aus_laden(bool journal, const std::vector<aus_zeit> &aus);
    long long aus_vormerken(unsigned char karte, unsigned char wert);
    void aus_nachtragen(unsigned char karte, unsigned char wert, long long bis);
    unsigned char aus_gesehen(unsigned char karte, unsigned char bekannt, unsigned char relais);
    void aus_bestaetigt(unsigned char karte, unsigned char aus);
    // After a failed exchange: the card's relays known to be on, and those a
    // set sent (none for a query), may be on.
    void vielleicht_merken(unsigned char karte, unsigned char gesendet);
    std::vector<aus_zeit> aus_journal();
    void halte_vormerken(std::vector<std::pair<halt, unsigned>> &neue,
                         std::chrono::steady_clock::time_point gesendet);
    void halte_behalten(std::vector<std::pair<halt, unsigned>> &neue,
                        std::chrono::steady_clock::time_point bis);
    // The line down: with geraet_weg its descriptor is dead and opened anew
    // (the device stays locked meanwhile); else the cards went silent on a
    // line that is still there, which stays open and the service's.
    void verloren(const std::string &warum, bool geraet_weg = true);
    void knoten_merken();
    bool anderer_knoten() const;
    void karte_melden(const karten_stand &k);
    void linie_melden();
    karten_stand *finden(unsigned char karte);
    void halte_speichern();
    void halte_erneuern(unsigned char karte, const std::vector<int> &gesetzt,
                        std::vector<std::pair<halt, unsigned>> &neue,
                        std::chrono::steady_clock::time_point bestaetigt, unsigned char laufend);

    const einstellungen &e_;
    verlauf verlauf_;
    // The line: the line's thread alone touches it.
    leitung linie_;
    mutable std::mutex m_;
    std::condition_variable wecker_;
    // Waiting requests in the order they came; per source its turns and
    // requests.
    std::deque<auftrag> warteschlange_;
    struct anteil {
        unsigned runden = 0;
        unsigned anfragen = 0;
        unsigned long nummer = 0; // which time the source came to wait
    };
    std::map<std::string, anteil> anteile_;
    // The sources in the order of their turns: one that comes to wait
    // queues at the back, one served goes to the back while it still waits.
    std::deque<std::pair<std::string, unsigned long>> reihe_;
    unsigned long anteil_nummer_ = 0;
    // Requests dropped because their asker had gone: logged once a burst.
    unsigned long verlassen_ = 0;
    bool verlassen_gemeldet_ = false;
    // The cards still to read in this poll, or at the start (anlauf_: the
    // line goes up once they are read), and how many answered.
    std::deque<unsigned char> zu_lesen_;
    bool anlauf_ = false;
    unsigned gelesen_ = 0;
    unsigned gehoert_ = 0; // answered wrongly: the line is there
    std::string lese_grund_;
    bool scan_gemeldet_ = false; // the line down for scans not whole, and told
    // The terminal's node the line holds (the line's thread's own).
    bool knoten_da_ = false;
    struct stat knoten_ {};
    // The node the device's name led to at the last try to connect.
    bool versucht_da_ = false;
    struct stat versucht_ {};
    std::vector<halt> halte_; // the line's thread alone
    // The holds a set about to go out starts, journaled with the others
    // until its answer (the line's thread alone).
    std::vector<halt> vorgemerkt_;
    // Since when a card's confirmation is fresh: this turn of the queue, up
    // to its last wait (the line's thread alone).
    std::chrono::steady_clock::time_point runde_seit_{};
    std::string halte_datei_; // "" keeps them in memory
    bool ende_ = false;
    // The lent run whose turn it is (set as its frame leaves the queue),
    // and whether its client has gone since.
    unsigned long dran_ = 0;
    bool sitzung_weg_ = false;
    // Under m_: each lent client's cards as it last read or set them.
    std::map<unsigned long, std::map<unsigned char, unsigned char>> leih_gelesen_;
    linien_stand stand_;
    // When each relay of an interlock was last seen going off.
    std::map<relais_ort, std::chrono::steady_clock::time_point> aus_seit_;
    // The same as journaled, in wall-clock ms (the line's thread alone).
    std::map<relais_ort, long long> aus_wand_;
    // Under m_: when each cover relay went on.
    std::map<relais_ort, std::chrono::steady_clock::time_point> an_seit_;
    // The same as journaled, in wall-clock ms: from before the frame that
    // turned it on (the line's thread alone).
    std::map<relais_ort, long long> an_wand_;
    // Under m_: a card's relays that may be on while its state is not known
    // (since a failed exchange, the start, or a lost line).
    std::map<unsigned char, unsigned char> vielleicht_an_;
    unsigned long austausche_ = 0;
    unsigned long fehlschlaege_ = 0;
    unsigned long zusammengelegt_ = 0;
    unsigned long von_selbst_ = 0; // reads that found the relays changed by themselves
    // The power-on rule: the cards' last states before the start (from the
    // history), the plans for after the turn (the line's thread alone), and
    // the counts by rule (off, restore) and result (switched, unchanged,
    // failed), under m_.
    std::map<unsigned char, unsigned char> letzte_;
    // The cards' relays that may have been on when the line was lost.
    std::map<unsigned char, unsigned char> vor_verlust_;
    std::vector<einschalt_plan> einschalten_;
    bool erster_anlauf_ = true;
    bool journal_ = false; // the last offs came from the holds' file
    std::array<std::array<unsigned long, 3>, 2> einschalt_zaehler_{};
    static constexpr std::array<double, 7> GRENZEN = {0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.5};
    std::array<unsigned long, GRENZEN.size()> eimer_ = {};
    double dauer_summe_ = 0;
    // The card of the latest exchange and when it went out.
    unsigned char frage_karte_ = 0;
    std::chrono::steady_clock::time_point frage_seit_{};
    std::thread faden_;
};
