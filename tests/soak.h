// The chaos soak: moveltad on a chain that loses, spoils and delays its
// answers and loses power now and then, with every kind of client at once
// and kill -9 restarts; afterwards the chain's own record of its relays is
// checked against the rules that keep motors, pumps and heaters safe.
#pragma once

#include "aufzeichnung.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

// What a soak runs.
struct soak_plan {
    double sekunden = 20;
    unsigned long seed = 1;
    unsigned chaos_rate = 8;     // percent of the chain's answers spoilt; 0: none
    std::string chaos_kinds;     // empty: the chain's mix (lost, silence, checksum, cut, late)
    unsigned chaos_cmd = 0;      // only the answers to this command (1 scan, 2 read, 3 set); 0 all
    std::string poll = "2s";     // the service's --poll
    bool stromausfall = true;    // power cuts
    bool neustart = true;        // kill -9 and a start again
    bool http = true;            // the interlock group, a free relay and patterns over HTTP
    bool mqtt = true;            // the same, covers and pulses over MQTT
    bool mqtt_gruppe = true;     // MQTT switches the interlock group too
    bool rollos = true;          // cover commands over HTTP
    bool rollo_relais = true;    // a cover's relays switched by the relay routes
    bool wiederholen = true;     // cover commands while a cover runs (repeats, positions, MQTT)
    bool pulse = true;           // pulses over HTTP
    bool leihe = true;           // Sindabor.bin through the lent line
    bool gruppe_lent_auf = true; // the lent line switches the interlock group too
    bool fortschritt = false;    // a line on standard error for each restart and cut
    std::string behalten;        // a directory for the record, the frames and the service's logs
};

// One client's request and what its answer said of a card: on success,
// (byte & maske) == wert held at some moment between von and bis.
struct soak_antwort {
    double von = 0;
    double bis = 0;
    std::string wer; // http, mqtt, lent
    std::string was;
    int status = 0; // HTTP status or exit status
    bool erfolg = false;
    unsigned karte = 0; // 0: the answer says nothing of a card
    unsigned maske = 0;
    unsigned wert = 0;
};

struct soak_lauf {
    std::vector<aenderung> aufzeichnung;
    std::vector<soak_antwort> antworten;
    std::vector<std::pair<double, double>> aus;      // the service down (killed until ready again)
    std::vector<std::pair<double, unsigned>> rahmen; // each read or set frame's time and card
    double anfang = 0;
    double ende = 0; // when the record was taken
    unsigned neustarts = 0;
    unsigned stromausfaelle = 0;
    std::string log; // every start's log of the service, one after another
};

// The layout the soak sets up, as the checker needs it.
struct soak_relais {
    unsigned karte;
    unsigned relais; // 1 to 8
};

struct soak_gruppe {
    std::string name;
    std::vector<soak_relais> relais;
    double totzeit; // seconds
};

// A relay whose every on must end within grenze (a cover's run, a pulse).
struct soak_grenze {
    std::string regel; // the rule it belongs to: "cover run" or "pulse ended"
    std::string name;
    soak_relais relais;
    double grenze; // seconds
};

struct soak_aufbau {
    std::vector<soak_gruppe> gruppen;
    std::vector<soak_grenze> grenzen;
    std::vector<std::pair<unsigned, unsigned>> unberuehrt; // card, mask of relays nobody switches
    double toleranz = 0.7; // seconds a run or pulse may end late under load
};

// One rule, how often it was put to the test, and every break with the
// record lines that show it.
struct soak_regel {
    std::string name;
    std::size_t geprueft = 0;
    std::vector<std::string> brueche;
    double spielraum = 1e9; // seconds: the closest a timed rule came to breaking (< 0: broken)
};

// The soak's own layout: the config it writes and the checker's view of it.
soak_aufbau soak_standard_aufbau();
std::string soak_config_toml();

// Runs the plan; the record and what the clients saw.
soak_lauf soak_laufen(const soak_plan &plan);

// Every rule against the record, in a fixed order: interlock, dead time,
// cover run, pulse ended, untouched, answers true.
std::vector<soak_regel> soak_pruefen(const soak_aufbau &aufbau, const soak_lauf &lauf);

// What was run and checked, rule by rule, with up to zeigen breaks each.
void soak_bericht(std::ostream &out, const soak_plan &plan, const soak_lauf &lauf,
                  const std::vector<soak_regel> &regeln, std::size_t zeigen = 5);
