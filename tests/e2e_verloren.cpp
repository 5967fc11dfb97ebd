// Lost answers and restarts never lose a hold or a dead time: a set whose
// answer is lost may have been carried out, so its hold stays until a read
// shows the card, and an off counts from the latest moment it may have
// happened, across kill -9 too. The chain's frames and their times are the
// proof.
#include "dienstprozess.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

std::string config(const std::string &text) {
    const std::string path = temp_dir() + "/lost.toml";
    std::ofstream(path) << text;
    return path;
}

json card(const daemon_process &d, int n) {
    return json::parse(HTTP(d.port, "GET", "/api/cards/" + std::to_string(n)).koerper, nullptr,
                       false);
}

// Card 1 known again, with its relays off.
bool known_off(const daemon_process &d) {
    return until(
        [&] {
            const json c = card(d, 1);
            return !c.contains("reason") && c.value("pattern", "") == "00000000";
        },
        10000);
}

} // namespace

TEST(LostAnswer, AHoldItWouldStartOrEndIsKeptUntilARead) {
    struct row {
        std::string was;
        std::vector<std::string> fault; // for the chain
        std::string toml, pfad, koerper;
        int status;
        std::vector<std::string> sets;
        // From the first set to the last. A hold whose confirmation was lost
        // counts from the end of its answer's wait, never early.
        double mindestens, hoechstens;
        int sync_ms = 0; // each fsync of a state directory's; 0: none
    };
    const std::string blind = "[[cover]]\nname = \"Blind\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                              "travel = \"600ms\"\n";
    for (const row &c : std::vector<row>{
             {"a pulse carried out, its answer lost",
              {"-f", "silence", "-c", "3", "-N", "1"},
              "",
              "/api/cards/1/relays/1",
              R"({"state":"on","for":"400ms"})",
              504,
              {set_frame(1, 0x01), set_frame(1, 0x00)},
              0.39,
              1.0},
             {"a cover's run carried out, its answer lost",
              {"-f", "silence", "-c", "3", "-N", "1"},
              blind,
              "/api/covers/Blind",
              R"({"action":"open"})",
              504,
              {set_frame(1, 0x01), set_frame(1, 0x00)},
              0.59,
              1.2},
             {"a put-back that never reached the card",
              {"-f", "lost", "-c", "3", "-A", "1", "-N", "1"},
              "",
              "/api/cards/1/relays/1",
              R"({"state":"on","for":"300ms"})",
              200,
              {set_frame(1, 0x01), set_frame(1, 0x00), set_frame(1, 0x00)},
              0.3,
              1.0},
             // Journaled before its frame, on a disk slow to sync.
             {"a pulse carried out after a slow journal, its answer lost",
              {"-f", "silence", "-c", "3", "-N", "1"},
              "",
              "/api/cards/1/relays/1",
              R"({"state":"on","for":"2s"})",
              504,
              {set_frame(1, 0x01), set_frame(1, 0x00)},
              2.0,
              2.6,
              300},
         }) {
        SCOPED_TRACE(c.was);
        std::vector<std::string> args = {"-T"};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        sim_process sim = start_sim(args);
        std::vector<std::string> start = {"-d", sim.device, "--poll", "0"};
        if (!c.toml.empty()) {
            start.insert(start.end(), {"--config", config(c.toml)});
        }
        std::unique_ptr<slow_disk> langsam;
        if (c.sync_ms > 0) {
            start.insert(start.end(), {"--state-dir", temp_dir()});
            langsam = std::make_unique<slow_disk>(c.sync_ms);
        }
        daemon_process d(start);
        langsam.reset();
        ASSERT_TRUE(d.ready()) << d.log();
        http_antwort a = HTTP(d.port, "POST", c.pfad, c.koerper);
        EXPECT_EQ(a.status, c.status) << a.koerper;
        EXPECT_TRUE(known_off(d)) << card(d, 1) << d.log();
        EXPECT_EQ(d.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        EXPECT_EQ(frames_of(sets), c.sets);
        if (sets.size() >= 2) {
            const double lief = sets.back().at - sets.front().at;
            EXPECT_GE(lief, c.mindestens);
            EXPECT_LE(lief, c.hoechstens);
        }
    }
}

TEST(LostAnswer, AnOffWhoseAnswerIsLostCountsFromTheReadThatShowsIt) {
    sim_process sim = start_sim({"-R", "0x01", "-T", "-f", "silence", "-c", "3", "-N", "1"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--config",
         config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "0").status, 504);
    // The card is read first: 1/1 off, since that read only.
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> alle = timed(stop_sim(sim));
    // The off, the read that shows it, the read again at the dead time's
    // end, the on: the dead time counts from the first read.
    ASSERT_GE(alle.size(), 4u);
    const std::vector<timed_frame> ende(alle.end() - 4, alle.end());
    EXPECT_EQ(frames_of(ende), (std::vector<std::string>{set_frame(1, 0x00), "02 01 00 03",
                                                         "02 01 00 03", set_frame(1, 0x02)}));
    EXPECT_GE(ende[3].at - ende[1].at, 0.3);
}

TEST(LostAnswer, ARestartWaitsTheRestOfADeadTime) {
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "with the state directory" : "without one");
        sim_process sim = start_sim({"-R", "0x01", "-T"});
        std::vector<std::string> start = {
            "-d",       sim.device,
            "--poll",   "0",
            "--config", config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"2s\"\n")};
        if (journal) {
            start.insert(start.end(), {"--state-dir", temp_dir()});
        }
        {
            daemon_process a(start);
            ASSERT_TRUE(a.ready()) << a.log();
            EXPECT_EQ(HTTP(a.port, "PUT", "/api/cards/1/relays/1/value", "0").status, 200);
            a.kill9();
        }
        // The chain's times are the monotonic clock's, as the steady clock's.
        const double neu =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        daemon_process b(start);
        ASSERT_TRUE(b.ready()) << b.log();
        http_antwort r = HTTP(b.port, "PUT", "/api/cards/1/relays/2/value", "1");
        EXPECT_EQ(r.status, 200) << r.koerper;
        EXPECT_EQ(b.stop(), 0);
        const std::vector<std::string> log = stop_sim(sim);
        const std::vector<timed_frame> sets = timed_sets(log);
        EXPECT_EQ(frames_of(sets),
                  (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x02)}));
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_GE(sets[1].at - sets[0].at, 2.0);
        if (!journal) {
            // Not known when it went off: a whole dead time from the start.
            EXPECT_GE(sets[1].at - neu, 2.0);
        }
    }
}

// The off's frame leaves once the journal is on disk: a disk slow to sync
// must not leave a journaled off earlier than the real one.
TEST(LostAnswer, ARestartWaitsTheDeadTimeAfterASlowJournal) {
    sim_process sim = start_sim({"-R", "0x01", "-T"});
    const std::vector<std::string> start = {
        "-d",          sim.device,
        "--poll",      "0",
        "--state-dir", temp_dir(),
        "--config",    config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"2s\"\n")};
    {
        // Each of the journal's two syncs (the file, its directory) waits.
        auto langsam = std::make_unique<slow_disk>(200);
        daemon_process a(start);
        langsam.reset();
        ASSERT_TRUE(a.ready()) << a.log();
        EXPECT_EQ(HTTP(a.port, "PUT", "/api/cards/1/relays/1/value", "0").status, 200);
        a.kill9();
    }
    daemon_process b(start);
    ASSERT_TRUE(b.ready()) << b.log();
    http_antwort r = HTTP(b.port, "PUT", "/api/cards/1/relays/2/value", "1");
    EXPECT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(b.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    ASSERT_EQ(frames_of(sets), (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x02)}));
    EXPECT_GE(sets[1].at - sets[0].at, 2.0);
}

// A pulse whose frame also turns a relay of an interlock off: the off is
// journaled before the frame, and that write keeps the pulse's hold too, so
// that a kill -9 right after the frame (the hold's own write still on a
// disk slow to sync) does not leave the relay off for good.
TEST(LostAnswer, AHoldJournaledBeforeItsFrameStaysThroughTheOffsJournal) {
    sim_process sim = start_sim({"-R", "0x01", "-T"});
    const std::vector<std::string> start = {
        "-d",
        sim.device,
        "--poll",
        "0",
        "--state-dir",
        temp_dir(),
        "--config",
        config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"100ms\"\n")};
    {
        auto langsam = std::make_unique<slow_disk>(200);
        daemon_process a(start);
        langsam.reset();
        ASSERT_TRUE(a.ready()) << a.log();
        std::thread puls([&] {
            HTTP(a.port, "POST", "/api/cards/1/relays/1", R"({"state":"off","for":"3s"})");
        });
        // The card confirmed the off; the hold's own write is under way.
        const bool aus = until([&] { return card(a, 1).value("pattern", "") == "00000000"; });
        a.kill9();
        puls.join();
        ASSERT_TRUE(aus) << a.log();
    }
    daemon_process b(start);
    ASSERT_TRUE(b.ready()) << b.log();
    EXPECT_TRUE(until([&] { return card(b, 1).value("pattern", "") == "00000001"; }, 8000))
        << card(b, 1) << b.log();
    EXPECT_EQ(b.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    ASSERT_EQ(frames_of(sets), (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x01)}));
    // Its end as journaled before the writes that precede its frame (0.8 s).
    EXPECT_GE(sets[1].at - sets[0].at, 1.5) << b.log();
}

// A pulse's end is journaled before its frame, on a disk slow to sync; the
// service is killed after the card carried it out, before the write that
// follows its answer. The frame left after that first write, at a moment
// the restart cannot know: the hold counts from the restart, never ending
// before the length asked for.
TEST(LostAnswer, AHoldJournaledBeforeItsFrameNeverEndsEarlyAfterARestart) {
    struct row {
        std::string was;
        std::string relays; // the chain's at start
        std::string koerper;
        unsigned char gehalten, zurueck;
    };
    for (const row &c : std::vector<row>{
             {"on for 2 s", "0x00", R"({"state":"on","for":"2s"})", 0x10, 0x00},
             {"off for 2 s", "0x10", R"({"state":"off","for":"2s"})", 0x00, 0x10},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-R", c.relays, "-T"});
        const std::vector<std::string> start = {"-d", sim.device,    "--poll",
                                                "0",  "--state-dir", temp_dir()};
        const std::string muster = c.gehalten != 0 ? "00010000" : "00000000";
        {
            auto langsam = std::make_unique<slow_disk>(300);
            daemon_process a(start);
            langsam.reset();
            ASSERT_TRUE(a.ready()) << a.log();
            std::thread puls([&] { HTTP(a.port, "POST", "/api/cards/1/relays/5", c.koerper); });
            // The card carried it out; the write after its answer is under way.
            const bool da = until([&] { return card(a, 1).value("pattern", "") == muster; });
            a.kill9();
            puls.join();
            ASSERT_TRUE(da) << a.log();
        }
        daemon_process b(start);
        ASSERT_TRUE(b.ready()) << b.log();
        const double bereit = monotonic_now();
        EXPECT_TRUE(until([&] { return card(b, 1).value("pattern", "") != muster; }, 8000))
            << card(b, 1) << b.log();
        EXPECT_EQ(b.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        ASSERT_EQ(frames_of(sets),
                  (std::vector<std::string>{set_frame(1, c.gehalten), set_frame(1, c.zurueck)}));
        EXPECT_GE(sets[1].at - sets[0].at, 2.0 - 0.005) << b.log();
        // Counted from the restart, not later.
        EXPECT_LE(sets[1].at - bereit, 2.0 + 0.3) << b.log();
    }
}

// A power cut while the service is down turns a relay of an interlock off
// at a moment nobody saw: the dead time counts from the read at the start
// that finds it off, as it does across a restart for an off it made.
TEST(PowerCut, AnOffWhileTheServiceIsDownCountsFromTheStart) {
    sim_process sim = start_sim({"-T"});
    const std::vector<std::string> start = {
        "-d",          sim.device,
        "--poll",      "0",
        "--state-dir", temp_dir(),
        "--config",    config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1s\"\n")};
    {
        daemon_process a(start);
        ASSERT_TRUE(a.ready()) << a.log();
        EXPECT_EQ(HTTP(a.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
        a.kill9();
    }
    ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
    const double schnitt = monotonic_now();
    daemon_process b(start);
    ASSERT_TRUE(b.ready()) << b.log();
    EXPECT_EQ(HTTP(b.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    EXPECT_EQ(b.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().frame, set_frame(1, 0x02));
    EXPECT_GE(sets.back().at - schnitt, 1.0);
}

// A power cut turns a relay of an interlock off at a moment nobody saw,
// here before the service's start, whose read of the card was spoilt: the
// first read that shows the card is the latest moment it went off, and its
// partner's on waits a whole dead time from it, whichever read it is.
TEST(PowerCut, AnOffAReadFindsCountsFromThatRead) {
    struct row {
        std::string was;
        std::string poll;
        bool geliehen; // read by Sindabor.bin through the line's socket
    };
    for (const row &c : std::vector<row>{
             {"the switch's own read", "0", false},
             {"a poll", "200ms", false},
             {"a lent read", "0", true},
         }) {
        SCOPED_TRACE(c.was);
        const std::string zustand = temp_dir();
        const std::string toml =
            config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1s\"\n");
        {
            // 1/2 on, in the history, before a kill -9.
            sim_process vorher = start_sim({});
            daemon_process a({"-d", vorher.device, "--poll", "0", "--state-dir", zustand, "--id",
                              "schnitt", "--config", toml});
            ASSERT_TRUE(a.ready()) << a.log();
            ASSERT_EQ(HTTP(a.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
            a.kill9();
        }
        // The chain with 1/2 on, and the start's read of it spoilt.
        sim_process sim = start_sim({"-R", "0x02", "-T", "-f", "checksum", "-c", "2", "-N", "1"});
        ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        // Named alike: the state files go by it, not by the chain's device.
        daemon_process b({"-d", sim.device, "--poll", c.poll, "--state-dir", zustand, "--id",
                          "schnitt", "--config", toml});
        ASSERT_TRUE(b.ready()) << b.log();
        if (c.geliehen) {
            const run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // Found off by the poll or the lent read before the switch.
        if (c.geliehen || c.poll != "0") {
            EXPECT_TRUE(known_off(b)) << card(b, 1) << b.log();
        }
        http_antwort r = HTTP(b.port, "PUT", "/api/cards/1/relays/1/value", "1");
        EXPECT_EQ(r.status, 200) << r.koerper;
        EXPECT_EQ(b.stop(), 0);
        const std::vector<std::string> log = stop_sim(sim);
        const std::vector<timed_frame> alle = timed(log);
        // The start's read (spoilt), then the one that found the card.
        std::vector<double> lesen;
        for (const timed_frame &f : alle) {
            if (f.frame.compare(0, 5, "02 01") == 0) {
                lesen.push_back(f.at);
            }
        }
        ASSERT_GE(lesen.size(), 2u);
        const std::vector<timed_frame> sets = timed_sets(log);
        ASSERT_EQ(frames_of(sets), std::vector<std::string>{set_frame(1, 0x01)});
        std::string rahmen;
        for (const std::string &z : log) {
            rahmen += z + "\n";
        }
        EXPECT_GE(sets[0].at - lesen[1], 1.0) << rahmen << b.log();
    }
}

TEST(PowerCut, ASwitchAfterItNeverBringsBackWhatItTurnedOff) {
    struct row {
        std::string was;
        std::vector<std::string> mehr; // for the service
        unsigned danach;               // the second switch's frame
        bool geliehen;                 // Sindabor.bin reads the card first, through the service
    };
    for (const row &c : std::vector<row>{
             {"the default: the card is read before the switch", {}, 0x01, false},
             // The documented risk of the opt-in: the state before the cut.
             {"--trust 1h", {"--trust", "1h"}, 0xf1, false},
             {"a program's read through the line's socket finds it first", {}, 0x01, true},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-T"});
        std::vector<std::string> start = {"-d", sim.device, "--poll", "0"};
        start.insert(start.end(), c.mehr.begin(), c.mehr.end());
        daemon_process d(start);
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1", R"({"pattern":"1111xxxx"})").status, 200);
        // Every relay off, as a power cut does; pending before the next frame.
        ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        if (c.geliehen) {
            const run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
        const std::string metriken = HTTP(d.port, "GET", "/metrics").koerper;
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(frames_of(timed_sets(stop_sim(sim))),
                  (std::vector<std::string>{set_frame(1, 0xf0), set_frame(1, c.danach)}));
        if (c.danach == 0x01) {
            const std::string log = d.log();
            const std::string zeile =
                "card 1: relays changed by themselves: 0xf0 -> 0x00, power lost?";
            EXPECT_NE(log.find(zeile), std::string::npos) << log;
            EXPECT_EQ(log.find(zeile), log.rfind(zeile)) << "said once";
            EXPECT_NE(metriken.find("\nmovelta_relays_changed_by_themselves_total 1\n"),
                      std::string::npos)
                << metriken;
        }
    }
}

// A frame built on a card's byte read before a wait (a dead time) or on
// another card's byte known from long ago: a power cut meanwhile must not
// be undone by it. Relay 8 of each card is nobody's: no frame after the
// cut may turn it on again.
TEST(PowerCut, AFrameAfterAWaitIsBuiltFromAFreshRead) {
    struct row {
        std::string was;
        std::string relais;                                      // the chain's relays at its start
        std::string sperre;                                      // the interlock's relays
        std::vector<std::pair<std::string, std::string>> vorher; // POSTs before
        std::string pfad;                                        // the PUT, value 1
        std::string warten; // the cut once card 1 shows this; "" at once
    };
    for (const row &c : std::vector<row>{
             {"the on after a reversal's dead time",
              "0x81,0x80",
              "\"1/1\", \"1/2\"",
              {},
              "/api/cards/1/relays/2/value",
              "10000000"},
             {"a pulse on another card falling due during the dead time",
              "0x81,0x80",
              "\"1/1\", \"1/2\"",
              {{"/api/cards/2/relays/5", R"({"state":"on","for":"700ms"})"}},
              "/api/cards/1/relays/2/value",
              "10000000"},
             {"a pulse on the same card falling due during the dead time",
              "0x81,0x80",
              "\"1/1\", \"1/2\"",
              {{"/api/cards/1/relays/5", R"({"state":"on","for":"700ms"})"}},
              "/api/cards/1/relays/2/value",
              "10010000"},
             {"a partner on another card turned off first",
              "0x00,0x81",
              "\"1/1\", \"2/1\"",
              {},
              "/api/cards/1/relays/1/value",
              ""},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-n", "2", "-R", c.relais, "-T"});
        daemon_process d(
            {"-d", sim.device, "--poll", "0", "--config",
             config("[[interlock]]\nrelays = [" + c.sperre + "]\ndead_time = \"1500ms\"\n")});
        ASSERT_TRUE(d.ready()) << d.log();
        for (const auto &[pfad, koerper] : c.vorher) {
            EXPECT_EQ(HTTP(d.port, "POST", pfad, koerper).status, 200);
        }
        http_antwort a;
        std::thread anfrage([&] { a = HTTP(d.port, "PUT", c.pfad, "1"); });
        if (!c.warten.empty()) {
            EXPECT_TRUE(until([&] { return card(d, 1).value("pattern", "") == c.warten; }));
        }
        // Every relay off, as a power cut does.
        const double schnitt = monotonic_now();
        ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        anfrage.join();
        EXPECT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(a.koerper, "1");
        EXPECT_EQ(d.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        EXPECT_FALSE(sets.empty());
        for (const timed_frame &f : after(sets, schnitt)) {
            EXPECT_EQ(std::stoul(f.frame.substr(6, 2), nullptr, 16) & 0x80, 0u)
                << f.frame << " at " << f.at - schnitt << " s after the cut";
        }
        EXPECT_NE(d.log().find("relays changed by themselves"), std::string::npos) << d.log();
    }
}

// A frame that journals before it goes out (a pulse's hold, a cover's
// run, an interlock's off) on a disk slow to sync: a power cut during the
// write, after the read it was built on, must not be undone by it. Relay 8
// is nobody's, on every card.
TEST(PowerCut, AFrameAfterASlowJournalIsBuiltFromAFreshRead) {
    struct row {
        std::string was;
        std::string relays; // the chain's at start
        std::string toml;
        std::string pfad;
        std::string koerper;
        std::string lesen; // the request's read of the card whose frame is journaled
        int sync_ms;       // each fsync's: the interlock's steps write many times
    };
    const std::string gate =
        "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\nmax_run = \"3s\"\n"
        "dead_time = \"200ms\"\n";
    for (const row &c : std::vector<row>{
             {"a pulse", "0x80,0x80", "", "/api/cards/1/relays/1", R"({"state":"on","for":"3s"})",
              " 02 01 ", 300},
             {"a cover's run", "0x80,0x80", gate, "/api/covers/Gate", R"({"action":"close"})",
              " 02 01 ", 300},
             // The partner's off goes out before the dead time, journaled first.
             {"an interlock's partner off", "0x81,0x80",
              "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"200ms\"\n",
              "/api/cards/1/relays/2", R"({"state":"on"})", " 02 01 ", 100},
             {"a cover's reversal", "0x81,0x80", gate, "/api/covers/Gate", R"({"action":"close"})",
              " 02 01 ", 100},
             {"an interlock's partner off on another card", "0x80,0x81",
              "[[interlock]]\nrelays = [\"1/1\", \"2/1\"]\ndead_time = \"200ms\"\n",
              "/api/cards/1/relays/1", R"({"state":"on"})", " 02 02 ", 100},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-n", "2", "-R", c.relays, "-T"});
        std::vector<std::string> start = {"-d", sim.device,    "--poll",
                                          "0",  "--state-dir", temp_dir()};
        if (!c.toml.empty()) {
            start.insert(start.end(), {"--config", config(c.toml)});
        }
        auto langsam = std::make_unique<slow_disk>(c.sync_ms);
        daemon_process d(start);
        ASSERT_TRUE(d.ready()) << d.log();
        auto lesen = [&] {
            std::ifstream log(sim.log_path);
            std::string zeile;
            int n = 0;
            while (std::getline(log, zeile)) {
                n += zeile.find(c.lesen) != std::string::npos ? 1 : 0;
            }
            return n;
        };
        const int vorher = lesen();
        http_antwort a;
        std::thread anfrage([&] { a = HTTP(d.port, "POST", c.pfad, c.koerper); });
        // The request's read is in; its journal is being written.
        EXPECT_TRUE(until([&] { return lesen() > vorher; }));
        const double schnitt = monotonic_now();
        ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        anfrage.join();
        EXPECT_EQ(a.status, 200) << a.koerper << d.log();
        EXPECT_EQ(d.stop(), 0);
        langsam.reset();
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        EXPECT_FALSE(after(sets, schnitt).empty());
        for (const timed_frame &f : after(sets, schnitt)) {
            EXPECT_EQ(std::stoul(f.frame.substr(6, 2), nullptr, 16) & 0x80, 0u)
                << f.frame << " at " << f.at - schnitt << " s after the cut";
        }
    }
}

TEST(DeadTime, AHoldFallingDueMeanwhileStillEndsOnTime) {
    struct row {
        std::string was;
        int karte, relais;
        std::string relays; // the chain's at start
        std::string state;  // the pulse's
    };
    for (const row &c : std::vector<row>{
             {"an on pulse on the waiting card", 1, 5, "0x01,0x00", "on"},
             {"an on pulse on another card", 2, 5, "0x01,0x00", "on"},
             // Put back on: no interlock holds these relays.
             {"an off pulse on the waiting card", 1, 5, "0x11,0x00", "off"},
             {"an off pulse on another card", 2, 5, "0x01,0x10", "off"},
             // An interlock of its own, its partner off for long.
             {"an off pulse of another group's relay", 2, 3, "0x01,0x04", "off"},
         }) {
        SCOPED_TRACE(c.was);
        sim_process sim = start_sim({"-n", "2", "-R", c.relays, "-T"});
        daemon_process d(
            {"-d", sim.device, "--poll", "0", "--state-dir", temp_dir(), "--config",
             config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1s\"\n"
                    "[[interlock]]\nrelays = [\"2/3\", \"2/4\"]\ndead_time = \"1s\"\n")});
        ASSERT_TRUE(d.ready()) << d.log();
        const std::string relais =
            "/api/cards/" + std::to_string(c.karte) + "/relays/" + std::to_string(c.relais);
        EXPECT_EQ(
            HTTP(d.port, "POST", relais, R"({"state":")" + c.state + R"(","for":"200ms"})").status,
            200);
        // A reversal: 1/1 off, then a second's dead time on the line.
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
        EXPECT_EQ(d.stop(), 0);
        const bool vorher = c.state == "off";
        double an = -1, aus = -1;
        for (const timed_frame &f : timed_sets(stop_sim(sim))) {
            if (std::stoul(f.frame.substr(3, 2), nullptr, 16) != static_cast<unsigned>(c.karte)) {
                continue;
            }
            const bool ein =
                (std::stoul(f.frame.substr(6, 2), nullptr, 16) & (1u << (c.relais - 1))) != 0;
            an = ein != vorher && an < 0 ? f.at : an;
            aus = ein == vorher && an >= 0 && aus < 0 ? f.at : aus;
        }
        ASSERT_GE(aus, 0) << "never put back";
        EXPECT_GE(aus - an, 0.2);
        EXPECT_LE(aus - an, 0.2 + 0.15);
    }
}

TEST(DeadTime, APutBackDueMeanwhileStillWaitsItsOwnDeadTime) {
    sim_process sim = start_sim({"-n", "2", "-R", "0x01,0x04", "-T"});
    // No journal: every relay of a group may have gone off just before the
    // start, 2/4 too.
    const double neu =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1s\"\n"
                             "[[interlock]]\nrelays = [\"2/3\", \"2/4\"]\ndead_time = \"2s\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(
        HTTP(d.port, "POST", "/api/cards/2/relays/3", R"({"state":"off","for":"100ms"})").status,
        200);
    // The line waits 1/2's dead time while 2/3's put-back falls due.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    EXPECT_TRUE(until([&] { return card(d, 2).value("pattern", "") == "00000100"; }))
        << card(d, 2) << d.log();
    EXPECT_EQ(d.stop(), 0);
    double zurueck = -1;
    for (const timed_frame &f : timed_sets(stop_sim(sim))) {
        zurueck = f.frame == set_frame(2, 0x04) ? f.at : zurueck;
    }
    ASSERT_GE(zurueck, 0) << "never put back";
    EXPECT_GE(zurueck - neu, 2.0);
}

TEST(DeadTime, APutBackThatTurnsARelayOnWaitsForItsPartnersDeadTime) {
    sim_process sim = start_sim({"-R", "0x01", "-T"});
    // No journal: 1/2 may have gone off just before the start.
    const double neu =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--config",
         config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"500ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(
        HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"off","for":"100ms"})").status,
        200);
    EXPECT_TRUE(until([&] { return card(d, 1).value("pattern", "") == "00000001"; }))
        << card(d, 1) << d.log();
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    EXPECT_EQ(frames_of(sets), (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x01)}));
    ASSERT_EQ(sets.size(), 2u);
    // Not at the pulse's end: when the dead time from the start is over.
    EXPECT_GE(sets[1].at - neu, 0.5);
}

TEST(LostAnswer, APollWhoseAnswersAreAllSpoiltKeepsTheLineUp) {
    struct row {
        std::string fault;
        bool verloren; // the line taken as lost, and scanned again
    };
    for (const row &c : std::vector<row>{
             {"checksum", false},
             {"cut=2", false},
             {"address=3", false},
             // Nothing came from any card: the line itself may be gone.
             {"silence", true},
         }) {
        SCOPED_TRACE(c.fault);
        // The start's two reads are good; both cards' answers to the first
        // poll are spoilt.
        sim_process sim = start_sim({"-n", "2", "-f", c.fault, "-c", "2", "-A", "2", "-N", "2"});
        daemon_process d({"-d", sim.device, "--poll", "100ms"});
        ASSERT_TRUE(d.ready()) << d.log();
        // The next poll reads both again.
        EXPECT_TRUE(wait_for_frames(sim, 7));
        EXPECT_TRUE(until([&] {
            const json a = card(d, 1), b = card(d, 2);
            return !a.contains("reason") && !b.contains("reason") &&
                   HTTP(d.port, "GET", "/healthz").status == 200;
        })) << d.log();
        EXPECT_EQ(d.stop(), 0);
        std::size_t scans = 0;
        for (const std::string &f : stop_sim(sim)) {
            scans += f.compare(0, 2, "01") == 0 ? 1 : 0;
        }
        EXPECT_EQ(scans, c.verloren ? 2u : 1u);
        EXPECT_EQ(d.log().find("line lost") != std::string::npos, c.verloren) << d.log();
    }
}
