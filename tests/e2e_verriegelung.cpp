// Interlocks in the service: relays that are never on together, with a
// dead time between them, whoever asks (HTTP, a pulse's put-back, the
// program through the line's socket).
#include "dienstprozess.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// A config file with these lines.
std::string config(const std::string &text) {
    const std::string path = temp_dir() + "/interlock.toml";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is handed to a service that reads it.
    std::ofstream(path) << text;
    return path;
}

// Fetches a card's state afresh on each call, so a test compares what the service says now and not
// an earlier copy. With exceptions off, a body that is not JSON gives a discarded value instead of
// a parse error. A field missing from the object reads as null, so a comparison with a pattern
// fails and does not crash.
json card(const daemon_process &d, int n) {
    return json::parse(HTTP(d.port, "GET", "/api/cards/" + std::to_string(n)).koerper, nullptr,
                       false);
}

} // namespace

// Patterns are written with relay 8 leftmost and relay 1 rightmost, so relay n is bit n-1 of a set
// frame. Both cards start with relay 1 on (0x01 each). The first group lies within card 1 with its
// own dead time; the second spans the cards and gives none, to exercise the default.
TEST(Interlock, TurningOneOnTurnsTheOthersOffFirstAndWaitsTheDeadTime) {
    sim_process sim = start_sim({"-n", "2", "-R", "0x01,0x01", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n"
                             "[[interlock]]\nrelays = [\"2/1\", \"1/3\"]\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // Relay 2 on: relay 1 goes off first, the dead time passes, then 2.
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    // Read straight after the answer, without until(): the test relies on the PUT answering only
    // once the relay is on, with the dead time already waited out.
    EXPECT_EQ(card(d, 1)["pattern"], "00000010");
    // And back: relay 1 waits for relay 2, just switched off.
    a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(card(d, 1)["pattern"], "00000001");
    // Across cards, with the default dead time of 500 ms.
    a = HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    // 0x05 is relay 1 (0x01) still on plus relay 3 (0x04). They may be on together, since 1/1 and
    // 1/3 share no group; only 2/1 had to go off for 1/3.
    EXPECT_EQ(card(d, 1)["pattern"], "00000101");
    EXPECT_EQ(card(d, 2)["pattern"], "00000000");
    // A relay of no group, and turning off, go at once, in one frame.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/2/relays/8/value", "1").status, 200);
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    // Pairs of off and on: 1/1 off then 1/2 on, 1/2 off then 1/1 on, 2/1 off then 1/3 on. The last
    // frame, 0x80 for 2/8, has no off ahead of it because that relay is in no group.
    const std::vector<std::string> frames = frames_of(sets);
    EXPECT_EQ(frames,
              (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x02), set_frame(1, 0x00),
                                        set_frame(1, 0x01), set_frame(2, 0x00), set_frame(1, 0x05),
                                        set_frame(2, 0x80)}));
    // Fatal, unlike the comparison above, because the lines below index into the vector.
    ASSERT_EQ(sets.size(), 7u);
    // The gap is taken between the frames as the simulator saw them, from a partner's off to the
    // on that waited for it, so time spent in HTTP does not count.
    EXPECT_GE(sets[1].at - sets[0].at, 0.3);
    EXPECT_GE(sets[3].at - sets[2].at, 0.3);
    EXPECT_GE(sets[5].at - sets[4].at, 0.5);
}

TEST(Interlock, WhatWouldPutTwoOfAGroupOnIsRefusedWholeAndNothingIsSent) {
    sim_process sim = start_sim({"-R", "0x01"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // An x leaves a relay as it is; this asks for relays 7, 2 and 1. Relay 7 is in no group and
    // could go on alone, but the request is one unit and none of it is carried out. A PUT for 1/2
    // alone would instead turn 1/1 off first; a pattern that names both has no such reading.
    http_antwort a = HTTP(d.port, "POST", "/api/cards/1", R"({"pattern":"x1xxxx11"})");
    EXPECT_EQ(a.status, 409);
    EXPECT_NE(a.koerper.find("interlock: relays 1/1 and 1/2 may not be on together"),
              std::string::npos)
        << a.koerper;
    // Through the line's socket: the program's set is refused, not bent.
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "00000011"});
    // The program sees the refusal as a permission error and exits with 1. The reason with the
    // relays' names is in the service's log, so both places are checked.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_NE(d.log().find("line socket: refused a set of card 1: interlock: relays 1/1 and 1/2"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(card(d, 1)["pattern"], "00000001");
    EXPECT_EQ(d.stop(), 0);
    // The pattern alone would not show a relay that was switched and switched back. An empty list
    // of set frames shows that the refusal came before anything was sent.
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
}

// Each end of a card's relays: a request that turns on both of a group is
// refused whole, whichever relays the group holds.
TEST(Interlock, ARequestForTwoOfAGroupIsRefusedWhereverTheyAreOnTheCard) {
    // All relays start off, so each refusal comes from the request's own two relays and not from
    // one that was on already. The three groups take the lowest pair, the highest pair and two
    // relays apart, which would show a bit check that misses either end or looks only at
    // neighbours.
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n"
                             "[[interlock]]\nrelays = [\"1/7\", \"1/8\"]\n"
                             "[[interlock]]\nrelays = [\"1/3\", \"1/6\"]\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    struct row {
        const char *muster;
        const char *grund;
    };
    // Read from the left, the third pattern has its ones in places 3 and 6, which are relays 6 and
    // 3. The three rows share one service: a refused request must leave nothing behind that
    // changes the next.
    for (const row &r :
         {row{"xxxxxx11", "relays 1/1 and 1/2"}, row{"11xxxxxx", "relays 1/7 and 1/8"},
          row{"xx1xx1xx", "relays 1/3 and 1/6"}}) {
        SCOPED_TRACE(r.muster);
        const http_antwort a =
            HTTP(d.port, "POST", "/api/cards/1", std::string(R"({"pattern":")") + r.muster + "\"}");
        EXPECT_EQ(a.status, 409) << a.koerper;
        EXPECT_NE(a.koerper.find(std::string("interlock: ") + r.grund + " may not be on together"),
                  std::string::npos)
            << a.koerper;
    }
    EXPECT_EQ(card(d, 1)["pattern"], "00000000");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
}

// 0x03 has both relays of the group on before the service starts. The service reports the state in
// three places, the pattern, the card's interlock field and the log, but sends no frame of its own
// accord: it acts only when a request comes.
TEST(Interlock, ACardFoundBrokenIsReportedAndLeftAsItIs) {
    sim_process sim = start_sim({"-R", "0x03"});
    daemon_process d(
        {"-d", sim.device, "--config", config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    json c = card(d, 1);
    EXPECT_EQ(c["pattern"], "00000011");
    EXPECT_EQ(c["interlock"], "relays 1/1 and 1/2 are on together");
    EXPECT_NE(d.log().find("card 1: interlock broken: relays 1/1 and 1/2 are on together; left "
                           "as they are"),
              std::string::npos)
        << d.log();
    // Asked for one of them, on already: the other goes off, and no frame
    // has both on.
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(card(d, 1)["pattern"], "00000010");
    // The field is there only while the group is broken, so the test asks whether the key exists
    // and not whether its text is empty.
    EXPECT_FALSE(card(d, 1).contains("interlock"));
    EXPECT_EQ(d.stop(), 0);
    // A single frame, with no 0x00 and no pause: 1/2 was on all along, so it does not go on after
    // 1/1, and clearing 0x01 from 0x03 is the whole change.
    EXPECT_EQ(sets_only(stop_sim(sim)), (std::vector<std::string>{set_frame(1, 0x02)}));
}

// A relay off for a pulse while a partner goes on: its put-back would put
// two of a group on, so it is not done.
struct zurueck_fall {
    const char *name;
    // Must have the relay of the pulse on, otherwise there is nothing to put back.
    const char *start;          // the chain's relays at the start
    const char *gruppen;        // the config
    int relais;                 // off for the pulse
    const char *fuer;           // how long
    // True adds a --state-dir. Without one, the first relay of a group to go on waits a whole dead
    // time from the start, which would add to the times of a case.
    bool journal;               // the last offs kept across starts
    // In the order they are sent, as bit patterns; the test turns each into a frame. A put-back
    // done by mistake would show as an extra entry.
    std::vector<unsigned> sets; // card 1's set frames
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failures then print the case's name and not the struct's raw bytes.
void PrintTo(const zurueck_fall &f, std::ostream *os) {
    *os << f.name;
}

class PutBack : public ::testing::TestWithParam<zurueck_fall> {};

// Starts a timed off through HTTP, turns relay 2 on while it runs, and waits for the service to
// log that it gave up the put-back. Each case must keep relay 2 as the partner, since the request
// and the final pattern 00000010 are fixed here. The time in the case must be long enough for the
// second request to arrive before it ends.
TEST_P(PutBack, APutBackThatWouldBreakItIsNotDone) {
    const zurueck_fall &f = GetParam();
    sim_process sim = start_sim({"-R", f.start});
    std::vector<std::string> argv = {"-d", sim.device, "--poll",
                                     "0",  "--config", config(f.gruppen)};
    if (f.journal) {
        argv.insert(argv.end(), {"--state-dir", temp_dir()});
    }
    daemon_process d(argv);
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string r = std::to_string(f.relais);
    EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/" + r,
                   std::string(R"({"state":"off","for":")") + f.fuer + "\"}")
                  .status,
              200);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    // The put-back runs on the service's own clock and answers no request, so the log is polled
    // until it tells of it. Stopping the service earlier would leave the case untested.
    EXPECT_TRUE(until([&] {
        return d.log().find("relay " + r + " not put back") != std::string::npos;
    })) << d.log();
    EXPECT_EQ(card(d, 1)["pattern"], "00000010");
    EXPECT_EQ(d.stop(), 0);
    std::vector<std::string> sets;
    for (unsigned wert : f.sets) {
        sets.push_back(set_frame(1, wert));
    }
    // In the first case 0x01 goes to 0x00 for the pulse and to 0x02 for relay 2. In the second,
    // 0x21 is relays 1 and 6: the pulse leaves 0x01, the request for relay 2 turns 1/1 off (0x00),
    // relay 6 falls due after 200 ms within the 1 s wait and is dropped, and 0x02 follows.
    EXPECT_EQ(sets_only(stop_sim(sim)), sets);
}

// The last argument makes the case's name part of the test's name, so GoogleTest needs each name
// to be unique and made of letters and digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Interlock, PutBack,
    ::testing::Values(
        // Relay 1's own partner goes on meanwhile.
        zurueck_fall{"OfItsOwnGroup",
                     "0x01",
                     "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"50ms\"\n",
                     1,
                     "300ms",
                     false,
                     {0x00, 0x02}},
        // 1/6's put-back falls due while 1/2, its partner in another group,
        // waits its dead time after 1/1.
        zurueck_fall{"OfAPartnerThatWaitsItsDeadTime",
                     "0x21",
                     "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1s\"\n"
                     "[[interlock]]\nrelays = [\"1/2\", \"1/6\"]\ndead_time = \"1s\"\n",
                     6,
                     "200ms",
                     true,
                     {0x01, 0x00, 0x02}}),
    [](const ::testing::TestParamInfo<zurueck_fall> &i) { return std::string(i.param.name); });

// Each row breaks one rule of a group and expects the service to exit with 2 and name the fault on
// stderr. The reasons are matched as parts of the output, so a row may give only the start of a
// message, as the one for 256/1 does.
TEST(Interlock, BadGroupsAreRefusedAtStart) {
    struct row {
        std::string toml, reason;
    };
    // The duration rows lie on both sides of the permitted range: zero and a negative value below
    // it, and 2m, which is 120 s, above the limit of 60 s. A misspelt key is an error too, so a
    // dead time written as delay cannot silently become the default.
    for (const row &c : std::vector<row>{
             {"[[interlock]]\nrelays = [\"1/9\", \"1/1\"]\n",
              "'1/9' is not CARD/RELAY with a card from 0 to 255 and a relay from 1 to 8"},
             {"[[interlock]]\nrelays = [\"256/1\", \"1/1\"]\n", "'256/1' is not CARD/RELAY"},
             {"[[interlock]]\nrelays = [\"1/1\"]\n", "needs two relays or more"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/1\"]\n", "names 1/1 twice"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"0\"\n",
              "dead_time '0' is no duration above 0"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"-5ms\"\n",
              "dead_time '-5ms' is no duration above 0"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"2m\"\n",
              "dead_time '2m' is no duration above 0 and up to 60s"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndelay = \"5ms\"\n", "unknown key delay"},
             {"[[interlock]]\nrelays = \"1/1\"\n", "needs relays = [\"CARD/RELAY\", ...]"},
             {"interlock = 5\n", "interlock must be [[interlock]] tables"},
         }) {
        SCOPED_TRACE(c.toml);
        // No simulator is started for these rows; /dev/null only fills the place of the device.
        run_result r = run_process({MOVELTAD_BIN, "-d", "/dev/null", "--config", config(c.toml)});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(Interlock, APartnerWhoseCardIsNotKnownIsReadFirst) {
    // Card 2's first read is lost: its 2/1, on, is not known at start.
    sim_process sim = start_sim(
        {"-n", "2", "-R", "0x00,0x01", "-T", "-f", "silence", "-C", "2", "-c", "2", "-N", "1"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--config",
         config("[[interlock]]\nrelays = [\"1/1\", \"2/1\"]\ndead_time = \"300ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // Makes sure the case is really set up: had the service learnt card 2's state at the start,
    // the request below would pass without the extra read this test is about.
    ASSERT_TRUE(card(d, 2)["reason"].is_string()) << card(d, 2);
    // Read, found on: off first, the dead time, then 1/1.
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(card(d, 2)["pattern"], "00000000");
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> log = stop_sim(sim);
    const std::vector<timed_frame> alle = timed(log);
    // The last frames: card 2 read (its answer good now), its off, card 1
    // read again at the dead time's end, and its on.
    ASSERT_GE(alle.size(), 4u);
    // Only the tail is compared, because the frames of the start come before it in the log. The
    // order is the point: card 2 is read before anything is switched, and card 1 is read again
    // after the pause, so its on is built from a fresh state.
    EXPECT_EQ(frames_of({alle.end() - 4, alle.end()}),
              (std::vector<std::string>{"02 02 00 00", set_frame(2, 0x00), "02 01 00 03",
                                        set_frame(1, 0x01)}));
    const std::vector<timed_frame> sets = timed_sets(log);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_GE(sets[1].at - sets[0].at, 0.3);
}

// Unlike the test before, no -N limits the silence, so card 2 stays unknown however often it is
// read. An unknown partner counts as one that may be on, and here it is on. The answer is 503 and
// not 409: the request is permitted as such, but cannot be carried out while the card does not
// answer.
TEST(Interlock, APartnerThatCannotBeReadStopsTheRequestAndNothingIsSent) {
    sim_process sim =
        start_sim({"-n", "2", "-R", "0x00,0x01", "-f", "silence", "-C", "2", "-c", "2"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"2/1\"]\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
    EXPECT_EQ(a.status, 503) << a.koerper;
    EXPECT_NE(a.koerper.find("interlock: 1/1 waits for 2/1, whose card's state is not known"),
              std::string::npos)
        << a.koerper;
    // The same through the line's socket.
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "00000001"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_NE(d.log().find("refused a set of card 1: interlock: 1/1 may not go on while 2/1 is "
                           "not known"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
}

// Both groups hold 1/1 and 1/2, in opposite order, with dead times of 100 ms and 600 ms. The relay
// must meet both, so the longer one counts, and neither the order in a group nor the order of the
// groups may change that.
TEST(Interlock, ARelayInTwoGroupsWaitsTheLongerDeadTime) {
    sim_process sim = start_sim({"-R", "0x01", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"100ms\"\n"
                             "[[interlock]]\nrelays = [\"1/2\", \"1/1\", \"1/3\"]\n"
                             "dead_time = \"600ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    EXPECT_EQ(frames_of(sets), (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x02)}));
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_GE(sets[1].at - sets[0].at, 0.6);
}

// Over the line's socket the service does not split a set into off, pause and on as it does for an
// HTTP request; it lets the frame pass or refuses it. The program must therefore send the off
// itself and try the on again later.
TEST(Interlock, ALentSetIsRefusedWithinTheDeadTimeAndAsAReversalInOneFrame) {
    sim_process sim = start_sim({"-R", "0x01", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1s\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // 1/1 off and 1/2 on in one frame: a reversal without its pause.
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "00000010"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_NE(d.log().find("interlock: 1/2 may not go on in the frame that turns 1/1 off"),
              std::string::npos)
        << d.log();
    // Off, then on at once: refused until the dead time has passed.
    EXPECT_EQ(run_movelta({"-d", sim.device, "-r", "1", "-s", "00000000"}).status, 0);
    // Has to start within the 1 s after the off, or it would be allowed and the test would fail;
    // the dead time is that long to leave room for starting another process.
    r = run_movelta({"-d", sim.device, "-r", "1", "-s", "00000010"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(d.log().find("interlock: 1/2 waits for the dead time of 1/1"), std::string::npos)
        << d.log();
    // Each try that comes too early is refused and puts no set frame on the line, so however many
    // tries it takes, the log below holds just two.
    EXPECT_TRUE(until([&] {
        return run_movelta({"-d", sim.device, "-r", "1", "-s", "00000010"}).status == 0;
    }));
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    EXPECT_EQ(frames_of(sets), (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x02)}));
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_GE(sets[1].at - sets[0].at, 1.0);
}

// The program turns 1/1 off with the service's leave and means to put it back itself after 1.5 s.
// By then the service that kept the groups is gone, so the program has to refuse on its own,
// knowing only that the line was lent to it.
TEST(Interlock, AProgramsHoldWhoseServiceStoppedPutsNoRelayBackOnPastItsPartner) {
    sim_process sim = start_sim({"-R", "0x01"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--config",
         config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // 1/1 off for a while, through the service.
    run_result r;
    // The thread writes r, so r may be read only after join(). Up to the join the checks are
    // EXPECTs on purpose of flow: an ASSERT would return with the thread still joinable, and its
    // destructor would end the whole test program.
    std::thread run([&] {
        r = run_movelta({"-d", sim.device, "-r", "1", "-f", "10", "--for", "1500ms"});
    });
    // The service's scan and read, then the run's read and set.
    EXPECT_TRUE(wait_for_frames(sim, 4));
    // Meanwhile another client turns its partner on, and the service stops:
    // the put-back finds the line free and 1/2 on.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    // The request above waits 300 ms for the dead time and the stop follows; both must be over
    // before the program's 1.5 s end, or the service would still be there for the put-back.
    EXPECT_EQ(d.stop(), 0);
    run.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("card 1: relay 1 not put back on for --for: moveltad lent the line for "
                         "the set and has stopped since"),
              std::string::npos)
        << r.err;
    const std::vector<std::string> frames = stop_sim(sim);
    // A put-back on top of 1/2 would be the frame 0x03. The last frame is checked as well, so that
    // a 0x01, which swaps the relays without a pause, would not go unnoticed.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), set_frame(1, 0x03)), 0)
        << "both relays of the group on";
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), set_frame(1, 0x02));
}

TEST(Interlock, AnOffJournaledAheadOfTheClockHoldsItsPartnerNoLongerThanADeadTime) {
    // The clock was set back a day since 1/1 went off.
    const std::string dir = temp_dir();
    // Milliseconds of the system clock since the epoch, the unit of off_ms in the journal. Adding
    // 86400000, which is 24 * 3600 * 1000, puts the off one day ahead.
    const long long jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // The j in the file name is the --id passed below; with another id the service would not take
    // up this journal and the test would prove nothing.
    std::ofstream(dir + "/holds-j.json")
        << R"([{"card":1,"relay":1,"off_ms":)" << jetzt + 86400000 << "}]";
    sim_process sim = start_sim({"-R", "0", "-T"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "j", "--config",
         config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    const auto start = std::chrono::steady_clock::now();
    const http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1");
    const double sekunden =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.status, 200) << a.koerper;
    // Taken at its word, the entry would hold 1/2 back for a day. The limit lies far above the 300
    // ms that are allowed, so a slow machine does not fail the test.
    EXPECT_LT(sekunden, 3.0);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(frames_of(timed_sets(stop_sim(sim))), (std::vector<std::string>{set_frame(1, 0x02)}));
    // rmdir removes only an empty directory, so the files with this id go first. The results are
    // ignored, as a file may never have been written.
    std::remove((dir + "/holds-j.json").c_str());
    std::remove((dir + "/covers-j.json").c_str());
    std::remove((dir + "/history-j.jsonl").c_str());
    rmdir(dir.c_str());
}

TEST(Interlock, WithoutAJournalOfTheLastOffsTheFirstRelayToGoOnWaitsAWholeDeadTime) {
    // A relay may have gone off just before the start: with no state
    // directory the service cannot know, says so, and waits.
    struct row {
        bool interlock, state_dir, says_so, waits;
    };
    // The second row has a state directory with no journal from an earlier run, and the relay
    // still goes on at once. The third has no group and so nothing to wait for or to log.
    for (const row &c : {row{true, false, true, true}, row{true, true, false, false},
                         row{false, false, false, false}}) {
        SCOPED_TRACE(std::string(c.interlock ? "interlock" : "none") +
                     (c.state_dir ? ", state dir" : ""));
        sim_process sim = start_sim({"-T"});
        std::vector<std::string> args = {
            "-d",
            sim.device,
            "--poll",
            "0",
            "--config",
            config(c.interlock ? "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"2s\"\n"
                               : "")};
        if (c.state_dir) {
            args.insert(args.end(), {"--state-dir", temp_dir()});
        }
        daemon_process d(args);
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
        // Compares two truth values, so the rows that expect no message also fail if it appears.
        EXPECT_EQ(d.log().find("no journal of the interlocks' last offs: the first relay of a "
                               "group to go on waits a whole dead time") != std::string::npos,
                  c.says_so)
            << d.log();
        EXPECT_EQ(d.stop(), 0);
        const std::vector<std::string> log = stop_sim(sim);
        const std::vector<timed_frame> alle = timed(log);
        const std::vector<timed_frame> sets = timed_sets(log);
        ASSERT_FALSE(alle.empty());
        ASSERT_EQ(frames_of(sets), std::vector<std::string>{set_frame(1, 0x01)});
        // From the scan, the service's first frame: a whole dead time, or
        // at once.
        const double nach = sets[0].at - alle[0].at;
        // The bound is 1.5 s and not the full 2 s, since the wait need not begin exactly with the
        // first frame. The same bound serves the rows without a wait, which leaves them ample time
        // for a slow start.
        if (c.waits) {
            EXPECT_GE(nach, 1.5);
        } else {
            EXPECT_LT(nach, 1.5);
        }
    }
}

TEST(Interlock, EveryRelayOfACardTurnsItsPartnerOffFirst) {
    // The first and the last relays of a card, each with its neighbour on.
    struct row {
        int an, partner;
    };
    // For 8 with 7 on, p is 1 << 6 = 0x40 and a is 1 << 7 = 0x80, the highest bit of the card's
    // byte. The third row swaps the two, so relay 8 is also tried as the partner that goes off.
    for (const row &c : {row{1, 2}, row{8, 7}, row{7, 8}}) {
        SCOPED_TRACE(std::to_string(c.an) + " with " + std::to_string(c.partner) + " on");
        const unsigned p = 1u << (c.partner - 1);
        const unsigned a = 1u << (c.an - 1);
        sim_process sim = start_sim({"-T", "-R", std::to_string(p)});
        daemon_process d(
            {"-d", sim.device, "--poll", "0", "--state-dir", temp_dir(), "--config",
             config("[[interlock]]\nrelays = [\"1/" + std::to_string(c.an) + "\", \"1/" +
                    std::to_string(c.partner) + "\"]\ndead_time = \"300ms\"\n")});
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/" + std::to_string(c.an) + "/value", "1")
                      .status,
                  200);
        EXPECT_EQ(d.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        // The first frame is 0 since the partner was the only relay on; the second holds the
        // requested relay alone.
        EXPECT_EQ(frames_of(sets), (std::vector<std::string>{set_frame(1, 0), set_frame(1, a)}));
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_GE(sets[1].at - sets[0].at, 0.3);
    }
}

// 0x05 is relays 1 and 3. The frames trace the run: 0x01 with 3 off for its pulse, 0x00 with 1 off
// for relay 2, 0x04 when 3 comes back, 0x06 when 2 goes on.
TEST(Interlock, APutBackDueWhileAnotherRequestWaitsItsDeadTimeGoesAtItsTime) {
    // 1/3 is off for 200 ms; meanwhile 1/2 waits 1.5 s after 1/1. 1/3's
    // partner 1/4 is off and its dead time long over: the put-back goes
    // during the wait, not after it. With a journal 1/4 never went off.
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "with a journal" : "without a journal");
        sim_process sim = start_sim({"-T", "-R", "0x05"});
        std::vector<std::string> argv = {
            "-d",
            sim.device,
            "--poll",
            "0",
            "--config",
            config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"1500ms\"\n"
                   "[[interlock]]\nrelays = [\"1/3\", \"1/4\"]\ndead_time = \"50ms\"\n")};
        if (journal) {
            argv.insert(argv.end(), {"--state-dir", temp_dir()});
        }
        daemon_process d(argv);
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/3", R"({"state":"off","for":"200ms"})")
                      .status,
                  200);
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
        EXPECT_TRUE(until([&] { return card(d, 1)["pattern"] == "00000110"; })) << d.log();
        EXPECT_EQ(d.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        // The order shows that the put-back was not held up: had it waited for the other request,
        // 0x02 would stand in place of 0x04.
        EXPECT_EQ(frames_of(sets),
                  (std::vector<std::string>{set_frame(1, 0x01), set_frame(1, 0x00),
                                            set_frame(1, 0x04), set_frame(1, 0x06)}));
        ASSERT_EQ(sets.size(), 4u);
        // Each wait is measured from its own off: relay 3's 200 ms from frame 0, relay 2's 1.5 s
        // from frame 1. The put-back in between must not shorten the second.
        EXPECT_GE(sets[2].at - sets[0].at, 0.2);
        EXPECT_GE(sets[3].at - sets[1].at, 1.5);
    }
}
