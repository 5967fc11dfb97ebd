// Who switched what: every change of a card's relays with what caused it,
// kept in a bounded ring, a bounded file in the state directory and the
// journal, and counted by cause.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// What caused a set frame (or, for gefunden, a state read that differs
// from the one known).
enum class ausloeser_art { http, mqtt, lent, hold, cover, interlock, power_on, found };

constexpr std::size_t AUSLOESER_ARTEN = 8;

// Its name in the API, the journal and the metrics: "http", "mqtt", ...
const char *AUSLOESER_NAME(ausloeser_art art);

struct ausloeser {
    ausloeser_art art = ausloeser_art::found;
    std::string anfrage; // the request's id; "" for none
    // http: the peer, the token's name ("" without tokens), from the
    // service's own page.
    std::string peer;
    std::string token;
    bool seite = false;
    // mqtt: the topic.
    std::string thema;
    // lent: the peer's credentials and command line.
    long uid = -1;
    long pid = -1;
    std::string befehl;
    // hold: the request that started it; interlock: the request whose
    // relay needed its partner off.
    std::string wegen;
    // cover: its name and step (start, end, stop); interlock: the relay
    // that goes on.
    std::string rollo;
    std::string schritt;
};

// The history's file in dir for the line with this id ("" without a dir).
std::string VERLAUF_DATEI(const std::string &dir, const std::string &id);

// The cause of a hold's put-back: the hold, or the end of a cover's run,
// naming the request that started it.
ausloeser ZURUECK_AUSLOESER(const ausloeser &start);
// A cover's step (start, stop) by its name, with who asked for it (von:
// its request, peer, token or topic).
ausloeser ROLLO_AUSLOESER(const std::string &name, const char *schritt, const ausloeser &von = {});
// A client of the line's socket, by its credentials and command line.
ausloeser LEIH_AUSLOESER(long uid, long pid);

// One change: a set frame the card confirmed, or a state found.
struct aenderung {
    unsigned long long nr = 0; // counts on across restarts
    long long zeit_ms = 0;     // wall clock
    unsigned char karte = 0;
    bool vorher_bekannt = true;
    unsigned char vorher = 0;
    unsigned char nachher = 0;
    unsigned char relais = 0; // the relays asked for or changed, relay 1 in bit 0
    ausloeser wer;
};

// A text from outside, cut to max bytes and made printable for the record.
std::string VERLAUF_TEXT(const std::string &text, std::size_t max = 128);
// Every text of the cause so.
void AUSLOESER_SAEUBERN(ausloeser &w);

// The record as the API, the event stream and the file give it.
nlohmann::json AENDERUNG_JSON(const aenderung &a);
// Back from the file; false for a line that is not one.
bool AENDERUNG_LESEN(const nlohmann::json &j, aenderung &a);

// The words of the log line, the same in the journal and on stderr.
std::string AENDERUNG_WORTE(const aenderung &a);
// The journal's fields, each "NAME=value".
std::vector<std::string> AENDERUNG_FELDER(const aenderung &a);

// Whether standard error is the journal (systemd's JOURNAL_STREAM names it).
bool STDERR_IST_JOURNAL();
// The change to the journal with its fields when standard error is the
// journal, else its words to standard error.
void AENDERUNG_MELDEN(const aenderung &a);

// What GET /api/history asks for: -1 for any.
struct verlauf_filter {
    int karte = -1;
    int relais = -1;
    long long seit_ms = -1;
    std::size_t grenze = 100;
};

// Parses the query (card, relay, since, limit); false with the reason.
bool VERLAUF_FILTER_LESEN(const std::vector<std::string> &abfrage, verlauf_filter &f,
                          std::string &grund);

class verlauf {
  public:
    // groesse changes in memory, and in the file (datei, "" for none) up to
    // twice that: the file runs to groesse lines, then becomes datei.1.
    verlauf(std::size_t groesse, std::string datei);
    ~verlauf();
    verlauf(const verlauf &) = delete;
    verlauf &operator=(const verlauf &) = delete;

    // The recent past from the file; false with the reason (the ring stays
    // empty, the file is written on).
    bool laden(std::string &grund);

    // Numbers, times, cleans and keeps it; told to the journal or stderr. Returns
    // the record as kept.
    aenderung aufnehmen(aenderung a);

    // The matching changes, newest first.
    std::vector<aenderung> abfragen(const verlauf_filter &f) const;
    nlohmann::json abfragen_json(const verlauf_filter &f) const;

    // movelta_switches_total by cause, in Prometheus' text format.
    std::string metriken() const;

    // A fresh request id.
    std::string neue_anfrage();

    std::size_t groesse() const {
        return groesse_;
    }

    // Where the words go; by default the journal or stderr. For tests.
    void (*melden)(const aenderung &) = nullptr;

  private:
    void schreiben(const aenderung &a);
    void drehen();
    void synchron_halten();

    const std::size_t groesse_;
    const std::string datei_;
    mutable std::mutex m_;
    std::vector<aenderung> ring_; // up to groesse_, the oldest at kopf_ once full
    std::size_t kopf_ = 0;
    unsigned long long naechste_nr_ = 1;
    unsigned long long naechste_anfrage_ = 1;
    std::array<unsigned long long, AUSLOESER_ARTEN> zaehler_{};
    // The file: its descriptor (-1 closed) and lines; a thread syncs what
    // was written within a second, off the line's path.
    std::mutex datei_m_;
    int fd_ = -1;
    std::size_t zeilen_ = 0;
    bool schmutzig_ = false;
    bool ende_ = false;
    std::condition_variable wecker_;
    std::thread synchron_;
    std::string fehler_; // the last failure told, told once
};
