// A cover's relay on is its motor running, whoever turned it on: every such
// on ends within the cover's bound (here max_run, 800 ms), and a command
// again never lengthens the run. The chain's frames and their times are the
// proof.
#include "dienstprozess.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Gate's motor on card 1 (up 1/1, down 1/2), and an interlock of 1/5 and
// 1/6 whose dead time holds the line for 400 ms where a test needs time to
// pass on the line.
const char *const CONFIG = "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                           "max_run = \"800ms\"\ndead_time = \"100ms\"\n"
                           "[[interlock]]\nrelays = [\"1/5\", \"1/6\"]\ndead_time = \"400ms\"\n";

std::string config() {
    const std::string path = temp_dir() + "/runs.toml";
    std::ofstream(path) << CONFIG;
    return path;
}

json card(const daemon_process &d) {
    return json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper, nullptr, false);
}

bool relais_1(const std::string &frame) {
    return (std::stoul(frame.substr(6, 2), nullptr, 16) & 1) != 0;
}

// Relay 1's run in card 1's set frames: its first on, its last set on,
// and its first off after that first on (-1 where there was none).
struct lauf {
    double an = -1, zweites = -1, aus = -1;
};

lauf relais_1_lauf(const std::vector<timed_frame> &sets) {
    lauf l;
    for (const timed_frame &f : sets) {
        if (f.frame.compare(0, 5, "03 01") != 0) {
            continue;
        }
        if (relais_1(f.frame)) {
            l.an = l.an < 0 ? f.at : l.an;
            l.zweites = f.at;
        } else if (l.an >= 0 && l.aus < 0) {
            l.aus = f.at;
        }
    }
    return l;
}

} // namespace

TEST(CoverRun, EveryRouteThatTurnsItsRelayOnEndsWithinItsBound) {
    struct row {
        std::string was;
        std::string relais; // the chain's relays at start
        std::function<void(const daemon_process &, const sim_process &)> an;
    };
    auto http = [](const std::string &methode, const std::string &pfad, const std::string &k) {
        return [=](const daemon_process &d, const sim_process &) {
            EXPECT_EQ(HTTP(d.port, methode, pfad, k).status, 200) << pfad << " " << k;
        };
    };
    auto lent = [](std::vector<std::string> args) {
        return [=](const daemon_process &, const sim_process &s) {
            std::vector<std::string> a = {"-d", s.device, "-r", "1"};
            a.insert(a.end(), args.begin(), args.end());
            EXPECT_EQ(run_movelta(a).status, 0);
        };
    };
    for (const row &c : std::vector<row>{
             {"the relay route", "0x20",
              http("POST", "/api/cards/1/relays/1", R"({"state":"on"})")},
             {"the value route", "0x20", http("PUT", "/api/cards/1/relays/1/value", "1")},
             {"a toggle", "0x20", http("POST", "/api/cards/1/relays/1", R"({"state":"toggle"})")},
             {"a pattern", "0x20", http("POST", "/api/cards/1", R"({"pattern":"xxxxxxx1"})")},
             {"a pulse longer than the bound", "0x20",
              http("POST", "/api/cards/1/relays/1", R"({"state":"on","for":"5s"})")},
             {"a lent -f", "0x20", lent({"-f", "11"})},
             {"a lent -s", "0x20", lent({"-s", "00100001"})},
             {"found on at start", "0x21", nullptr},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-R", c.relais, "-T"});
        // With a journal of the last offs: no dead time after the start.
        daemon_process d(
            {"-d", sim.device, "--poll", "0", "--state-dir", temp_dir(), "--config", config()});
        ASSERT_TRUE(d.ready()) << d.log();
        if (c.an) {
            c.an(d, sim);
        }
        EXPECT_TRUE(until([&] { return card(d).value("pattern", "") == "00100000"; }))
            << card(d) << d.log();
        EXPECT_EQ(d.stop(), 0);
        const std::vector<std::string> frames = stop_sim(sim);
        const std::vector<timed_frame> sets = timed_sets(frames);
        // From the frame that turned it on, or the read that found it on (a
        // loaded machine may start the service late), to the one that
        // turned it off.
        double an = -1;
        for (const timed_frame &f : timed(frames)) {
            if (!c.an && f.frame.compare(0, 5, "02 01") == 0) {
                an = f.at;
                break;
            }
        }
        double aus = -1;
        for (const timed_frame &f : sets) {
            if (relais_1(f.frame) && an < 0) {
                an = f.at;
            } else if (!relais_1(f.frame) && an >= 0 && aus < 0) {
                aus = f.at;
            }
        }
        EXPECT_GE(an, 0) << "never on";
        EXPECT_GE(aus, 0) << "never off";
        if (an < 0 || aus < 0) {
            continue;
        }
        EXPECT_GE(aus - an, c.an ? 0.79 : 0.0);
        EXPECT_LE(aus - an, 0.8 + 0.3);
    }
}

TEST(CoverRun, APutBackFromTheHoldsFileNeverTurnsItsRelayOn) {
    const std::string dir = temp_dir();
    const long long jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // Left by a pulse that turned the running motor off for a while.
    std::ofstream(dir + "/holds-g.json")
        << R"([{"card":1,"relay":1,"back":true,"held":false,"due_ms":)" << jetzt + 200 << "}]\n";
    sim_process sim = start_sim({"-T"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "g", "--config", config()});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(until([&] {
        std::ifstream in(dir + "/holds-g.json");
        const json j = json::parse(in, nullptr, false);
        return j.is_array() && j.empty();
    })) << d.log();
    EXPECT_EQ(d.stop(), 0);
    for (const timed_frame &f : timed_sets(stop_sim(sim))) {
        EXPECT_FALSE(relais_1(f.frame)) << f.frame;
    }
    std::remove((dir + "/holds-g.json").c_str());
}

TEST(CoverRun, AnOpenAgainKeepsTheRunningEnd) {
    sim_process sim = start_sim({"-R", "0x20", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config", config()});
    ASSERT_TRUE(d.ready()) << d.log();
    auto open = [&] {
        http_antwort a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"open"})");
        EXPECT_EQ(a.status, 200) << a.koerper;
    };
    open();
    // 1/5 on: 1/6 off first and the dead time, 400 ms on the line.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/5/value", "1").status, 200);
    open();
    EXPECT_TRUE(until([&] { return card(d).value("pattern", "") == "00010000"; })) << card(d);
    EXPECT_EQ(d.stop(), 0);
    const lauf l = relais_1_lauf(timed_sets(stop_sim(sim)));
    ASSERT_GE(l.aus, 0) << "never off";
    EXPECT_GE(l.zweites - l.an, 0.4) << "the second open came too soon to tell";
    EXPECT_LE(l.aus - l.an, 0.8 + 0.1);
}

TEST(CoverRun, AnOnWhoseAnswerWasLostCountsFromItsFrame) {
    // Card 2's interlock holds the line for 400 ms without reading card 1.
    const std::string path = temp_dir() + "/lost-on.toml";
    std::ofstream(path) << "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                           "max_run = \"800ms\"\ndead_time = \"100ms\"\n"
                           "[[interlock]]\nrelays = [\"2/5\", \"2/6\"]\ndead_time = \"400ms\"\n";
    // Card 1's first set is carried out, its answer lost.
    sim_process sim = start_sim(
        {"-n", "2", "-R", "0x00,0x20", "-T", "-f", "silence", "-c", "3", "-C", "1", "-N", "1"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config", path});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string open = R"({"action":"open"})";
    EXPECT_EQ(HTTP(d.port, "POST", "/api/covers/Gate", open).status, 504);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/2/relays/5/value", "1").status, 200);
    // The first read of card 1 since: the motor has run 400 ms by then.
    EXPECT_EQ(HTTP(d.port, "POST", "/api/covers/Gate", open).status, 200);
    EXPECT_TRUE(until([&] { return card(d).value("pattern", "") == "00000000"; }))
        << card(d) << d.log();
    EXPECT_EQ(d.stop(), 0);
    const lauf l = relais_1_lauf(timed_sets(stop_sim(sim)));
    ASSERT_GE(l.aus, 0) << "never off";
    EXPECT_GE(l.zweites - l.an, 0.4) << "the second open came too soon to tell";
    EXPECT_LE(l.aus - l.an, 0.8 + 0.1);
}
