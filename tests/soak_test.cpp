// The soak in the suite: its checker against small records that break each
// rule, and a short run of the service under chaos.
#include "soak.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The starting lines as the soak's chain writes them, then the given ones.
soak_lauf lauf_aus(const std::vector<std::string> &zeilen, double ende = 10) {
    soak_lauf l;
    std::vector<std::string> alle = {"0.000000 1 c0 c0 start", "0.000000 2 80 80 start"};
    alle.insert(alle.end(), zeilen.begin(), zeilen.end());
    for (const std::string &z : alle) {
        aenderung a;
        EXPECT_TRUE(aenderung_lesen(z, a)) << z;
        l.aufzeichnung.push_back(a);
    }
    l.ende = ende;
    return l;
}

soak_antwort antwort(double von, double bis, unsigned karte, unsigned maske, unsigned wert) {
    soak_antwort a;
    a.von = von;
    a.bis = bis;
    a.wer = "http";
    a.was = "POST /api/cards/1";
    a.status = 200;
    a.erfolg = true;
    a.karte = karte;
    a.maske = maske;
    a.wert = wert;
    return a;
}

} // namespace

// Each rule breaks on the record that breaks it, and on no other.
TEST(SoakCheck, EachRuleBreaksOnItsOwnFault) {
    struct row {
        const char *name;
        soak_lauf lauf;
        const char *bricht; // the rule that breaks; nullptr: none
    };
    soak_lauf down =
        lauf_aus({"1.0 2 80 81 frame 03028182 good", "3.5 2 81 80 frame 03028083 good"});
    down.aus = {{2.0, 2.5}};
    soak_lauf wahr = lauf_aus({"1.05 1 c0 c1 frame 0301c1c3 good"});
    wahr.antworten = {antwort(1.0, 1.1, 1, 0xff, 0xc1), antwort(1.06, 1.2, 1, 0x01, 0x01)};
    soak_lauf falsch = lauf_aus({"1.05 1 c0 c1 frame 0301c1c3 good"});
    falsch.antworten = {antwort(1.0, 1.04, 1, 0xff, 0xc1)};
    soak_lauf fehlschlag = lauf_aus({});
    fehlschlag.antworten = {antwort(1.0, 1.1, 1, 0xff, 0x01)};
    fehlschlag.antworten[0].erfolg = false;
    // A cut between the read and the set built on it, 1 ms apart; and one
    // during a 300 ms dead time, after which the on writes the old byte.
    soak_lauf wettlauf = lauf_aus({"1.0 1 c0 00 power", "1.0005 1 00 c4 frame 0301c4c6 good"});
    wettlauf.rahmen = {{0.9995, 1}, {1.0004, 1}};
    soak_lauf totzeit = lauf_aus(
        {"1.0 2 81 80 frame 03028081 good", "1.2 2 80 00 power", "1.3 2 00 82 frame 03028283 good"},
        2.0);
    totzeit.rahmen = {{1.0, 2}, {1.3, 2}};
    for (row &r : std::vector<row>{
             {"a reversal with its pause",
              lauf_aus({"1.0 1 c0 c1 frame 0301c1c3 good", "2.0 1 c1 c0 frame 0301c0c2 good",
                        "2.301 1 c0 c2 frame 0301c2c0 good"}),
              nullptr},
             {"two of a group on", lauf_aus({"1.0 1 c0 c3 frame 0301c3c1 good"}), "interlock"},
             {"a cover's two relays on", lauf_aus({"1.0 2 80 83 frame 03028382 good"}, 2.0),
              "interlock"},
             {"a reversal inside the dead time",
              lauf_aus({"1.0 1 c0 c1 frame 0301c1c3 good", "2.0 1 c1 c0 frame 0301c0c2 good",
                        "2.1 1 c0 c2 frame 0301c2c0 good"}),
              "dead time"},
             {"an on right after a power cut took its partner off",
              lauf_aus({"1.0 1 c0 c1 frame 0301c1c3 good", "2.0 1 c1 00 power",
                        "2.2 1 00 02 frame 03010200 good"}),
              "dead time"},
             {"a cover run too long",
              lauf_aus({"1.0 2 80 81 frame 03028182 good", "3.5 2 81 80 frame 03028083 good"}),
              "cover run"},
             {"a run lengthened by the service down", down, nullptr},
             {"a run still on at the end", lauf_aus({"1.0 2 80 84 frame 03028485 good"}, 3.3),
              "cover run"},
             {"a run ended by a power cut",
              lauf_aus({"1.0 2 80 84 frame 03028485 good", "2.0 2 84 00 power"}, 30), nullptr},
             {"a pulse too long",
              lauf_aus({"1.0 1 c0 d0 frame 0301d0d2 good", "2.5 1 d0 c0 frame 0301c0c2 good"}),
              "pulse ended"},
             {"a pulse in time",
              lauf_aus({"1.0 1 c0 e0 frame 0301e0e2 good", "1.6 1 e0 c0 frame 0301c0c2 good"}),
              nullptr},
             {"untouched relays off by a power cut", lauf_aus({"1.0 1 c0 00 power"}), nullptr},
             {"untouched relays back on by a frame",
              lauf_aus({"1.0 1 c0 00 power", "1.5 1 00 c4 frame 0301c4c6 good"}), "untouched"},
             {"a cut between a read and its set", wettlauf, nullptr},
             {"a cut during a dead time, the old byte after it", totzeit, "untouched"},
             {"an untouched relay off by a frame", lauf_aus({"1.0 2 80 00 frame 03020001 good"}),
              "untouched"},
             {"answers as the card was", wahr, nullptr},
             {"an answer the card never had", falsch, "answers true"},
             {"a failed answer claims nothing", fehlschlag, nullptr},
         }) {
        SCOPED_TRACE(r.name);
        for (const soak_regel &g : soak_pruefen(soak_standard_aufbau(), r.lauf)) {
            const bool soll = r.bricht != nullptr && g.name == r.bricht;
            EXPECT_EQ(!g.brueche.empty(), soll) << g.name;
        }
    }
}

// A short soak on the service as it is: chaos on every answer, power cuts,
// kill -9 restarts, every client at once, the interlock group reversed over
// HTTP, MQTT and the lent line.
TEST(Soak, AShortRunUnderChaosKeepsEveryRule) {
    soak_plan plan;
    plan.sekunden = 20;
    plan.seed = 20261225;
    plan.chaos_rate = 8;
    // For a look at a failed run: the record, the frames and the logs.
    if (const char *behalten = std::getenv("MOVELTA_SOAK_KEEP")) {
        plan.behalten = behalten;
    }
    const soak_lauf lauf = soak_laufen(plan);
    const std::vector<soak_regel> regeln = soak_pruefen(soak_standard_aufbau(), lauf);
    std::ostringstream bericht;
    soak_bericht(bericht, plan, lauf, regeln, 20);
    std::cout << bericht.str();
    SCOPED_TRACE(bericht.str());
    for (const soak_regel &r : regeln) {
        EXPECT_TRUE(r.brueche.empty()) << r.name;
        // Every rule was put to the test, many times.
        EXPECT_GE(r.geprueft, 10u) << r.name;
    }
    std::size_t erfolge = 0;
    for (const soak_antwort &a : lauf.antworten) {
        erfolge += a.erfolg && a.karte != 0;
    }
    EXPECT_GE(erfolge, 100u);
}
