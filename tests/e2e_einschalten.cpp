// The power-on rule, at the start and after a power cut: "keep" switches
// nothing, "off" turns every relay off, "restore" writes back the last
// confirmed state but never a cover's relay (its motor) nor one a pulse
// holds. The chain's frames are the proof; the log, the metric, the event
// and the history say what it did.
#include "dienstprozess.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// The rule's keys first (top-level keys come before the tables), then a
// cover on 1/1 and 1/2 and an interlock of 1/5 and 1/6.
std::string config(const std::string &regel) {
    const std::string path = temp_dir() + "/power-on.toml";
    std::ofstream(path) << regel
                        << "[[cover]]\nname = \"Blind\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                           "max_run = \"20s\"\n"
                           "[[interlock]]\nrelays = [\"1/5\", \"1/6\"]\ndead_time = \"300ms\"\n";
    return path;
}

json get(const daemon_process &d, const std::string &pfad) {
    return json::parse(HTTP(d.port, "GET", pfad).koerper, nullptr, false);
}

// The cover running up (1/1), a pulse on 1/3, 1/6 and 1/8 on: 0xa5.
void vorbereiten(const daemon_process &d) {
    EXPECT_EQ(HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"open"})").status, 200);
    EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/3", R"({"state":"on","for":"20s"})").status,
              200);
    EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1", R"({"pattern":"1x1xxxxx"})").status, 200);
    EXPECT_EQ(get(d, "/api/cards/1").value("pattern", ""), "10100101");
}

// The data of the first event of this type in what a stream got.
json event(const std::string &strom, const std::string &art) {
    const std::string kopf = "event: " + art + "\ndata: ";
    const std::size_t i = strom.find(kopf);
    if (i == std::string::npos) {
        return nullptr;
    }
    const std::size_t von = i + kopf.size();
    return json::parse(strom.substr(von, strom.find('\n', von) - von), nullptr, false);
}

// The history's entries made by the rule.
std::vector<json> vom_regel(const daemon_process &d) {
    std::vector<json> out;
    const json h = get(d, "/api/history?card=1");
    for (const json &c : h["changes"]) {
        if (c["source"]["kind"] == "power_on") {
            out.push_back(c);
        }
    }
    return out;
}

const std::string METRIK = "\nmovelta_power_on_total{rule=\"";

} // namespace

TEST(PowerOn, AfterAPowerCutTheCardsRuleFollows) {
    struct row {
        std::string was;
        std::string regel;             // the config's keys
        std::string name;              // the rule that applies to card 1
        std::vector<unsigned> nachher; // the set frames after the cut, the probe's last
        std::string ergebnis;          // the event's result; "" for none
        std::string zaehler;           // the metric's line (the start's rule counts too)
        // A switch of 1/8 off that finds the cut, instead of the poll: it
        // is the request's, not the rule's, to set.
        bool schalter = false;
        std::string muster = "1x1xxxxx"; // what restore switches
    };
    for (const row &c : std::vector<row>{
             {"keep, the default", "", "keep", {0x08}, "", ""},
             {"off",
              "power-on = \"off\"\n",
              "off",
              {0x08},
              "unchanged",
              "{rule=\"off\",result=\"unchanged\"} 2\n"},
             // Not the cover's relay 1 (its motor), not 1/3 (a pulse holds it).
             {"restore",
              "power-on = \"restore\"\n",
              "restore",
              {0xa0, 0xa8},
              "switched",
              "{rule=\"restore\",result=\"switched\"} 1\n"},
             {"restore for card 1, the default off",
              "power-on = \"off\"\n[[card]]\ncard = 1\npower_on = \"restore\"\n",
              "restore",
              {0xa0, 0xa8},
              "switched",
              "{rule=\"restore\",result=\"switched\"} 1\n"},
             {"restore after a switch found the cut",
              "power-on = \"restore\"\n",
              "restore",
              {0x00, 0x20, 0x28},
              "switched",
              "{rule=\"restore\",result=\"switched\"} 1\n",
              true,
              "xx1xxxxx"},
         }) {
        SCOPED_TRACE(c.was);
        // What restore leaves: the frame before the probe's.
        char zustand[9] = "00000000";
        if (c.name == "restore") {
            for (int r = 1; r <= 8; ++r) {
                zustand[8 - r] =
                    ((c.nachher[c.nachher.size() - 2] >> (r - 1)) & 1) != 0 ? '1' : '0';
            }
        }
        sim_process sim = start_sim({"-T"});
        daemon_process d({"-d", sim.device, "--poll", c.schalter ? "0" : "200ms", "--state-dir",
                          temp_dir(), "--config", config(c.regel)});
        ASSERT_TRUE(d.ready()) << d.log();
        vorbereiten(d);
        const int strom = open_stream(d.port);
        ASSERT_GE(strom, 0);
        const double schnitt = monotonic_now();
        // Every relay off, as a power cut does; the poll finds it, or the
        // read before the switch.
        ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        if (c.schalter) {
            EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/8/value", "0").koerper, "0");
        }
        const std::string ereignisse =
            read_until(strom, c.ergebnis.empty() ? "event: self_change" : "event: power_on");
        close(strom);
        EXPECT_EQ(event(ereignisse, "self_change"),
                  json::parse(R"({"card":1,"before":"10100101","after":"00000000",
                                  "power_lost":true})"))
            << ereignisse;
        if (!c.ergebnis.empty()) {
            const json e = event(ereignisse, "power_on");
            EXPECT_EQ(e.value("rule", ""), c.name) << e;
            EXPECT_EQ(e.value("when", ""), "self_change") << e;
            EXPECT_EQ(e.value("found", ""), "00000000") << e;
            EXPECT_EQ(e.value("result", ""), c.ergebnis) << e;
            EXPECT_EQ(e.value("state", ""), zustand) << e;
        }
        // Whatever the rule switches is done before the next request.
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "1").status, 200);
        const std::vector<json> regel = vom_regel(d);
        const std::string metriken = HTTP(d.port, "GET", "/metrics").koerper;
        EXPECT_EQ(d.stop(), 0);
        std::vector<std::string> soll;
        for (unsigned w : c.nachher) {
            soll.push_back(set_frame(1, w));
        }
        EXPECT_EQ(frames_of(after(timed_sets(stop_sim(sim)), schnitt)), soll);
        const std::string log = d.log();
        if (c.name == "keep") {
            EXPECT_EQ(log.find("power-on rule"), std::string::npos) << log;
            EXPECT_TRUE(regel.empty());
            continue;
        }
        const std::string zeile =
            "card 1: power-on rule " + c.name + " after its relays changed by themselves: " +
            (c.name == "off" ? "nothing to switch" : c.muster + " done, now " + zustand);
        EXPECT_NE(log.find(zeile), std::string::npos) << log;
        EXPECT_NE(metriken.find("\nmovelta_power_on_total" + c.zaehler), std::string::npos)
            << metriken;
        if (c.name == "restore") {
            ASSERT_EQ(regel.size(), 1u);
            EXPECT_EQ(regel[0]["relays"], json::parse(c.schalter ? "[6]" : "[6,8]")) << regel[0];
            EXPECT_EQ(regel[0]["after"], zustand) << regel[0];
            EXPECT_EQ(regel[0]["source"]["step"], "self_change") << regel[0];
        } else {
            EXPECT_TRUE(regel.empty());
        }
    }
}

TEST(PowerOn, AtTheStartTheCardsRuleFollows) {
    struct row {
        std::string was;
        std::string regel;
        bool schnitt;                  // a power cut while the service is down
        std::vector<unsigned> nachher; // the set frames after the start, the probe's last
        std::string zeile;             // its log line's end; "" for none
        // The holds' file spoilt meanwhile: the pulse is not known, the
        // cover's relay is still never turned on.
        bool ohne_halte = false;
    };
    for (const row &c : std::vector<row>{
             {"keep, the default", "", false, {0xad}, ""},
             {"off", "power-on = \"off\"\n", false, {0x00, 0x08}, ": 0x0xx0x0 done, now 00000000"},
             {"restore after a cut",
              "power-on = \"restore\"\n",
              true,
              {0xa0, 0xa8},
              ": 1x1xxxxx done, now 10100000"},
             {"restore, nothing changed",
              "power-on = \"restore\"\n",
              false,
              {0xad},
              ": nothing to switch"},
             {"restore after a cut, the holds lost",
              "power-on = \"restore\"\n",
              true,
              {0xa4, 0xac},
              ": 1x1xx1xx done, now 10100100",
              true},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-T"});
        const std::string dir = temp_dir();
        std::vector<std::string> start = {"-d",       sim.device,     "--poll",      "0",
                                          "--id",     "po",           "--state-dir", dir,
                                          "--config", config(c.regel)};
        {
            // The first run keeps every relay: it starts on a card all off.
            daemon_process a(start);
            ASSERT_TRUE(a.ready()) << a.log();
            vorbereiten(a);
            a.kill9();
        }
        if (c.ohne_halte) {
            std::ofstream(dir + "/holds-po.json") << "spoilt\n";
        }
        if (c.schnitt) {
            ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        }
        const double neu = monotonic_now();
        daemon_process b(start);
        ASSERT_TRUE(b.ready()) << b.log();
        EXPECT_EQ(HTTP(b.port, "PUT", "/api/cards/1/relays/4/value", "1").status, 200);
        const std::vector<json> regel = vom_regel(b);
        const std::string metriken = HTTP(b.port, "GET", "/metrics").koerper;
        EXPECT_EQ(b.stop(), 0);
        std::vector<std::string> soll;
        for (unsigned w : c.nachher) {
            soll.push_back(set_frame(1, w));
        }
        const std::vector<timed_frame> sets = after(timed_sets(stop_sim(sim)), neu);
        // The stop puts the pulse and the run back: only what came before it.
        ASSERT_GE(sets.size(), soll.size());
        EXPECT_EQ(frames_of({sets.begin(), sets.begin() + static_cast<long>(soll.size())}), soll);
        const std::string log = b.log();
        if (c.zeile.empty()) {
            EXPECT_EQ(log.find("power-on rule"), std::string::npos) << log;
            EXPECT_TRUE(regel.empty());
            continue;
        }
        const std::string name = c.regel.substr(12, c.regel.find('"', 12) - 12);
        EXPECT_NE(log.find("card 1: power-on rule " + name + " at the start" + c.zeile),
                  std::string::npos)
            << log;
        const bool geschaltet = c.nachher.size() > 1;
        EXPECT_NE(metriken.find(METRIK + name + "\",result=\"" +
                                (geschaltet ? "switched" : "unchanged") + "\"} 1\n"),
                  std::string::npos)
            << metriken;
        EXPECT_EQ(regel.size(), geschaltet ? 1u : 0u);
        if (!regel.empty()) {
            EXPECT_EQ(regel[0]["source"]["step"], "start") << regel[0];
        }
    }
}
