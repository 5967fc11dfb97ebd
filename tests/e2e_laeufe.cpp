// A cover's relay on is its motor running, whoever turned it on: every such
// on ends within the cover's bound (here max_run, 800 ms), and a command
// again never lengthens the run. The chain's frames and their times are the
// proof.
#include "dienstprozess.h"
#include "lauscher.h"
#include "makler.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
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

// A step of a row: what it does to the service or on the line.
using schritt = std::function<void(const daemon_process &, const sim_process &)>;

// A request to the service that must be answered 200.
schritt per_http(const std::string &methode, const std::string &pfad, const std::string &k) {
    return [=](const daemon_process &d, const sim_process &) {
        EXPECT_EQ(HTTP(d.port, methode, pfad, k).status, 200) << pfad << " " << k;
    };
}

// A program run through the service on card 1 that must end well.
schritt per_leihe(const std::vector<std::string> &args) {
    return [=](const daemon_process &, const sim_process &s) {
        std::vector<std::string> a = {"-d", s.device, "-r", "1"};
        a.insert(a.end(), args.begin(), args.end());
        const run_result r = run_movelta(a);
        EXPECT_EQ(r.status, 0) << r.err;
    };
}

} // namespace

TEST(CoverRun, EveryRouteThatTurnsItsRelayOnEndsWithinItsBound) {
    struct row {
        std::string was;
        std::string relais; // the chain's relays at start
        schritt an;
    };
    for (const row &c : std::vector<row>{
             {"the relay route", "0x20",
              per_http("POST", "/api/cards/1/relays/1", R"({"state":"on"})")},
             {"the value route", "0x20", per_http("PUT", "/api/cards/1/relays/1/value", "1")},
             {"a toggle", "0x20",
              per_http("POST", "/api/cards/1/relays/1", R"({"state":"toggle"})")},
             {"a pattern", "0x20", per_http("POST", "/api/cards/1", R"({"pattern":"xxxxxxx1"})")},
             {"a pulse longer than the bound", "0x20",
              per_http("POST", "/api/cards/1/relays/1", R"({"state":"on","for":"5s"})")},
             {"a lent -f", "0x20", per_leihe({"-f", "11"})},
             {"a lent -s", "0x20", per_leihe({"-s", "00100001"})},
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

namespace {

// The first run of relay 1 in the chain's set frames: from the frame that
// turned it on to the one that turned it off; -1 for what is not there.
std::pair<double, double> erster_lauf(const std::vector<timed_frame> &sets) {
    double an = -1, aus = -1;
    for (const timed_frame &f : sets) {
        if (f.frame.compare(0, 5, "03 01") != 0) {
            continue;
        }
        if (relais_1(f.frame) && an < 0) {
            an = f.at;
        } else if (!relais_1(f.frame) && an >= 0 && aus < 0) {
            aus = f.at;
        }
    }
    return {an, aus};
}

} // namespace

// A route other than the cover's own that sets its running motor's relay
// on again (a relay route, a pattern, a pulse, MQTT's relay topic, a lent
// frame) keeps the run's end: the run never lasts longer than it needs,
// also when the service was killed during the run and started again.
TEST(CoverRun, ARouteOnARunningRelayKeepsTheRunsEnd) {
    const bool mqtt = access("/usr/sbin/mosquitto", X_OK) == 0;
    // An MQTT row's own broker.
    std::unique_ptr<broker> b;
    // From a known 0 to 25 a run of 1.5 s, to 50 one of 3 s (time for a
    // restart under load), where a whole run is 6.3 s.
    const std::string path = temp_dir() + "/running.toml";
    std::ofstream(path) << "[[cover]]\nname = \"Blind\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                           "travel = \"6s\"\n";
    struct row {
        std::string was;
        bool neustart; // kill -9 during the run, then started again
        schritt wieder;
        bool mqtt = false;
    };
    auto thema = [&b](const daemon_process &d, const sim_process &) {
        {
            lauscher status(b->port, "movelta/run/status");
            ASSERT_TRUE(status.kam("movelta/run/status online", 10000)) << d.log();
        }
        senden(b->port, "movelta/run/1/1/set", "ON");
    };
    const auto value = per_http("PUT", "/api/cards/1/relays/1/value", "1");
    const auto puls = per_http("POST", "/api/cards/1/relays/1", R"({"state":"on","for":"5s"})");
    for (const row &c : std::vector<row>{
             {"the value route", false, value},
             {"the relay route", false,
              per_http("POST", "/api/cards/1/relays/1", R"({"state":"on"})")},
             {"a pattern", false, per_http("POST", "/api/cards/1", R"({"pattern":"xxxxxxx1"})")},
             {"a pulse longer than the run", false, puls},
             {"MQTT's relay topic", false, thema, true},
             {"a lent -f", false, per_leihe({"-f", "11"})},
             {"a lent --for", false, per_leihe({"-f", "11", "--for", "300ms"})},
             {"the value route after kill -9", true, value},
             {"a pulse after kill -9", true, puls},
             {"MQTT's relay topic after kill -9", true, thema, true},
         }) {
        if (c.mqtt && !mqtt) {
            continue;
        }
        SCOPED_TRACE(c.was);
        const std::string dir = temp_dir();
        std::ofstream(dir + "/covers-run.json")
            << R"({"Blind":{"direction":0,"since_ms":0,"until_ms":0,"end":-1,"position":0,)"
            << R"("target":0}})";
        sim_process sim = start_sim({"-T"});
        std::vector<std::string> start = {"-d", sim.device, "--poll", "0",        "--state-dir",
                                          dir,  "--id",     "run",    "--config", path};
        b.reset();
        if (c.mqtt) {
            b = std::make_unique<broker>();
            start.insert(start.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(b->port)});
        }
        auto d = std::make_unique<daemon_process>(start);
        ASSERT_TRUE(d->ready()) << d->log();
        const double lauf = c.neustart ? 3.0 : 1.5;
        http_antwort a = HTTP(d->port, "POST", "/api/covers/Blind",
                              c.neustart ? R"({"position":50})" : R"({"position":25})");
        ASSERT_EQ(a.status, 200) << a.koerper;
        if (c.neustart) {
            d->kill9();
            d = std::make_unique<daemon_process>(start);
            ASSERT_TRUE(d->ready()) << d->log();
        }
        const double wieder = monotonic_now();
        c.wieder(*d, sim);
        EXPECT_TRUE(until([&] { return card(*d).value("pattern", "") == "00000000"; }, 8000))
            << card(*d) << d->log();
        EXPECT_EQ(d->stop(), 0);
        const auto [an, aus] = erster_lauf(timed_sets(stop_sim(sim)));
        ASSERT_GE(an, 0) << "never on";
        ASSERT_GE(aus, 0) << "never off";
        ASSERT_LT(wieder, aus) << "the run had ended before the route came: nothing shown";
        EXPECT_GE(aus - an, lauf - 0.01);
        EXPECT_LE(aus - an, lauf + 0.2) << d->log();
    }
}

// The moment a cover's relay goes on is on disk before its frame: a kill -9
// before the run's hold is written (a disk slow to sync) leaves the service
// started again counting the run from that on, not from its own start.
TEST(CoverRun, ARestartCountsARunFromTheJournaledOn) {
    const std::string path = temp_dir() + "/journaled.toml";
    std::ofstream(path) << "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                           "max_run = \"3s\"\n";
    struct row {
        std::string was;
        schritt an;
        schritt danach = nullptr; // once started again
        bool langsam = true;      // on a disk slow to sync
    };
    auto open = [](const daemon_process &d, const sim_process &) {
        const http_antwort a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"open"})");
        EXPECT_EQ(a.status, 200) << a.koerper;
    };
    for (const row &c : std::vector<row>{
             {"the value route",
              [](const daemon_process &d, const sim_process &) {
                  EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
              }},
             {"a lent -f", per_leihe({"-f", "11"})},
             {"a lent -s", per_leihe({"-s", "xxxxxxx1"})},
             // Its hold and its cover's state are on disk: the open again
             // after the start keeps the run's end (the cover plans it so).
             {"an open again after the start", open, open, false},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-T"});
        const std::vector<std::string> start = {"-d",          sim.device, "--poll",   "0",
                                                "--state-dir", temp_dir(), "--config", path};
        {
            // Each write of the journal takes 600 ms: the run's hold, written
            // after the frame, is not on disk yet when the kill comes.
            auto langsam = c.langsam ? std::make_unique<slow_disk>(300) : nullptr;
            daemon_process a(start);
            langsam.reset();
            ASSERT_TRUE(a.ready()) << a.log();
            c.an(a, sim);
            a.kill9();
        }
        // Down for a while, as until its unit starts it again: a run counted
        // from the start again would end that much too late.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        daemon_process d(start);
        ASSERT_TRUE(d.ready()) << d.log();
        if (c.danach) {
            c.danach(d, sim);
        }
        EXPECT_TRUE(until([&] { return card(d).value("pattern", "") == "00000000"; }, 8000))
            << card(d) << d.log();
        EXPECT_EQ(d.stop(), 0);
        const auto [an, aus] = erster_lauf(timed_sets(stop_sim(sim)));
        ASSERT_GE(an, 0) << "never on";
        ASSERT_GE(aus, 0) << "never off";
        // Counted from its start, the service would end it 3 s after that
        // (the line's delay is a few ms).
        EXPECT_LE(aus - an, 3.0 + 0.2) << d.log();
    }
}

// A hold from the holds file keeps a cover's relay on no longer than a run
// (the file may be older than the config that made the relay a cover's):
// counted from the journaled on, or from the start when none is known.
TEST(CoverRun, AHoldFromTheFileEndsWithinARunFromItsOn) {
    const std::string path = temp_dir() + "/file.toml";
    std::ofstream(path) << "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                           "max_run = \"3s\"\n";
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "on journaled 1 s before the start" : "no on journaled");
        const std::string dir = temp_dir();
        // The chain first: the on is journaled 1 s before the service's start,
        // however long a loaded machine takes to start the chain.
        sim_process sim = start_sim({"-R", "0x01", "-T"});
        const long long jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        std::ofstream(dir + "/holds-f.json")
            << R"([{"card":1,"relay":1,"back":false,"held":true,"due_ms":)" << jetzt + 30000 << "}"
            << (journal ? R"(,{"card":1,"relay":1,"on_ms":)" + std::to_string(jetzt - 1000) + "}"
                        : "")
            << "]\n";
        const double start = monotonic_now();
        daemon_process d(
            {"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "f", "--config", path});
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_TRUE(until([&] { return card(d).value("pattern", "") == "00000000"; }, 6000))
            << card(d) << d.log();
        EXPECT_EQ(d.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        ASSERT_FALSE(sets.empty()) << "never off";
        EXPECT_EQ(sets.front().frame, set_frame(1, 0x00));
        EXPECT_GE(sets.front().at - start, journal ? 1.9 : 3.0);
        EXPECT_LE(sets.front().at - start, journal ? 2.5 : 3.6) << d.log();
    }
}
