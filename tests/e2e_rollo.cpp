// Covers in the service: runs that end by themselves, a position reckoned
// from run time, reversals through the interlock's dead time, and all of
// it across a crash.
#include "dienstprozess.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The temporary stream closes at the end of its statement, so the text is written out before a
// service is given the path.
std::string config(const std::string &text) {
    const std::string path = temp_dir() + "/covers.toml";
    std::ofstream(path) << text;
    return path;
}

// Relay 3 is bit 0x04 and relay 4 bit 0x08 in the frames checked below. The text ends with a
// newline, so another table can be appended to it.
const char *const blind = "[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                          "travel = \"1s\"\ndead_time = \"200ms\"\n";

// Parsing without exceptions turns a malformed body into a discarded value instead of a throw. The
// HTTP status is not looked at here.
json get(const daemon_process &d, const std::string &path) {
    return json::parse(HTTP(d.port, "GET", path).koerper, nullptr, false);
}

// A wrong status is recorded, but the test goes on and still gets the body, so callers can check
// the state or the error in the same answer. The path is fixed to Blind; tests of other covers
// call HTTP themselves.
json post(const daemon_process &d, const std::string &body, int status = 200) {
    http_antwort a = HTTP(d.port, "POST", "/api/covers/Blind", body);
    EXPECT_EQ(a.status, status) << body << ": " << a.koerper;
    return json::parse(a.koerper, nullptr, false);
}

// Until the cover stands in state, at position (-1: any known one).
bool stands(const daemon_process &d, const std::string &state, int position, int ms = 5000) {
    // The position is null until a run has made it known, so it must be a number even when the
    // caller passes -1. The default 5 s is well above the longest run waited for here, 1.5 s of
    // travel and its overrun.
    return until(
        [&] {
            const json c = get(d, "/api/covers/Blind");
            return c["state"] == state && c["position"].is_number() &&
                   (position < 0 || c["position"] == position);
        },
        ms);
}

} // namespace

// One service is taken through a whole life of a cover, and the frames are compared only at the
// end, in the order sent. Each step therefore depends on the one before it, and an added command
// changes the frame list and its indexes below. As in the other tests that compare frame times,
// the simulator is started with -T.
TEST(Cover, OpensClosesStopsAndKnowsWhereItStands) {
    sim_process sim = start_sim({"-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config", config(blind)});
    ASSERT_TRUE(d.ready()) << d.log();
    json c = get(d, "/api/covers/Blind");
    // travel is both times; the overrun at an end is 5 % of the way.
    EXPECT_EQ(c, json::parse(R"({"id":"Blind","name":"Blind","device_class":null,"up":"1/3",
                                  "down":"1/4","state":"stopped","position":null,"tilt":null,
                                  "travel_ms":1000,"open_time_ms":1000,"close_time_ms":1000,
                                  "motor_delay_ms":0,"end_overrun_ms":{"open":50,"close":50},
                                  "tilt_time_ms":null,"dead_time_ms":200,
                                  "max_run_ms":{"open":1050,"close":1050}})"));
    EXPECT_EQ(get(d, "/api/covers"), json::array({c}));
    // The list starts at relay 1, so the cover's relays 3 and 4 are its third and fourth entries,
    // named after the cover and the direction.
    EXPECT_EQ(get(d, "/api/cards/1")["names"],
              json::parse(R"([null,null,"Blind up","Blind down",null,null,null,null])"));
    // Where it stands is not known yet: nowhere to go to.
    EXPECT_NE(post(d, R"({"position":50})", 409)["error"].get<std::string>().find("not known"),
              std::string::npos);
    // Opened before the run is started, so that the event for "opening" is in the stream too.
    const int stream = open_stream(d.port);
    ASSERT_GE(stream, 0);
    // A whole run from anywhere, ended by itself: then it is known.
    c = post(d, R"({"action":"open"})");
    EXPECT_EQ(c["state"], "opening");
    // Relay 1 is the rightmost digit, so relay 3 is the third from the right.
    EXPECT_EQ(get(d, "/api/cards/1")["pattern"], "00000100");
    ASSERT_TRUE(stands(d, "open", 100)) << get(d, "/api/covers/Blind");
    EXPECT_EQ(get(d, "/api/cards/1")["pattern"], "00000000");
    // The closing quote matters: without it the wait would already end at "opening".
    const std::string events = read_until(stream, "\"state\":\"open\"");
    // The keys come in alphabetical order, which is why the text can be matched from close_time_ms
    // on, and why position stands directly before state in the two checks that follow.
    EXPECT_NE(events.find("event: cover\ndata: {\"close_time_ms\":1000,\"dead_time_ms\":200,"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"position\":null,\"state\":\"opening\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"position\":100,\"state\":\"open\""), std::string::npos) << events;
    close(stream);
    // Its share of the travel time to a position.
    EXPECT_EQ(post(d, R"({"position":30})")["state"], "closing");
    ASSERT_TRUE(stands(d, "stopped", -1)) << get(d, "/api/covers/Blind");
    // 30 when its relay went off on time; a busy machine's late off counts.
    const int bei = get(d, "/api/covers/Blind")["position"].get<int>();
    // With 1 s for the whole way a point is 10 ms, so the lower bound of 25 allows an off that
    // comes 50 ms late.
    EXPECT_TRUE(bei <= 30 && bei >= 25) << bei;
    // A reversal: off, the dead time, then the other way; a stop.
    EXPECT_EQ(post(d, R"({"action":"close"})")["state"], "closing");
    // Sent while the down relay is still on. The frame list below wants an off, then the up
    // relay's on, before the stop's off.
    c = post(d, R"({"action":"open"})");
    EXPECT_EQ(c["state"], "opening");
    c = post(d, R"({"action":"stop"})");
    EXPECT_EQ(c["state"], "stopped");
    ASSERT_TRUE(c["position"].is_number()) << c;
    EXPECT_GE(c["position"].get<int>(), 0);
    // The run up began at 30 or lower and was cut short, so it cannot have reached the end.
    EXPECT_LT(c["position"].get<int>(), 100);
    EXPECT_EQ(get(d, "/api/cards/1")["pattern"], "00000000");
    // The relays' own routes keep the cover's interlock.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "1").status, 200);
    // A relay switched by its own route counts as a run of the cover just as a command to the
    // cover does.
    EXPECT_EQ(get(d, "/api/covers/Blind")["state"], "closing");
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", "1").status, 200);
    // Switching relay 3 on has taken relay 4 off; both on would read "00001100".
    EXPECT_EQ(get(d, "/api/cards/1")["pattern"], "00000100");
    EXPECT_EQ(get(d, "/api/covers/Blind")["state"], "opening");
    EXPECT_EQ(post(d, R"({"action":"stop"})")["state"], "stopped");
    EXPECT_EQ(d.stop(), 0);

    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    const std::vector<std::string> frames = frames_of(sets);
    const std::string auf = set_frame(1, 0x04), ab = set_frame(1, 0x08), aus = set_frame(1, 0);
    // In pairs of on and off: the whole opening, the way to 30, the close that is reversed, the
    // open that is stopped, then relay 4 and relay 3 by their own routes. Stopping the service
    // adds no frame, as the cover already stands.
    ASSERT_EQ(frames,
              (std::vector<std::string>{auf, aus, ab, aus, ab, aus, auf, aus, ab, aus, auf, aus}));
    EXPECT_GE(sets[1].at - sets[0].at, 1.0) << "a whole run";
    // 70 % of a 1 s travel. 30 is not an end, so no overrun is added.
    EXPECT_GE(sets[3].at - sets[2].at, 0.7) << "from 100 to 30";
    EXPECT_GE(sets[6].at - sets[5].at, 0.2) << "the dead time of a reversal";
    // The dead time also counts from a plain stop, and also for a relay switched by its own route.
    EXPECT_GE(sets[8].at - sets[7].at, 0.2) << "the dead time after the stop";
    EXPECT_GE(sets[10].at - sets[9].at, 0.2);
}

// The run takes 1200 ms and 5 % overrun, 1260 ms in all. That is longer than a second, so a tick
// must fall inside it however the two are aligned. One second after leaving 100 the cover is at
// about 17.
TEST(Cover, WhileItRunsItsPositionIsToldEverySecond) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                             "travel = \"1200ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    post(d, R"({"action":"open"})");
    ASSERT_TRUE(stands(d, "open", 100));
    // Opened after the first run has ended, so that the stream is followed for the closing run.
    const int stream = open_stream(d.port);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(post(d, R"({"action":"close"})")["state"], "closing");
    const std::string events = read_until(stream, "\"state\":\"closed\"");
    close(stream);
    // A second's tick falls within the run: a position on the way.
    bool unterwegs = false;
    // Each search starts one character after the last match, so the loop goes through all data
    // lines. The payload begins six characters on, after "data: ", and ends at the newline.
    for (std::size_t at = events.find("data: "); at != std::string::npos;
         at = events.find("data: ", at + 1)) {
        const json c =
            json::parse(events.substr(at + 6, events.find('\n', at) - at - 6), nullptr, false);
        // The ends do not count: 100 at the start of the run or 0 at its end would not show that a
        // position was told on the way.
        unterwegs = unterwegs || (c.value("state", "") == "closing" && c["position"].is_number() &&
                                  c["position"] > 0 && c["position"] < 100);
    }
    EXPECT_TRUE(unterwegs) << events;
    EXPECT_EQ(d.stop(), 0);
}

TEST(Cover, WhatItCannotDoIsRefusedAndNothingIsSent) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config(std::string(blind) +
                             "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    struct row {
        const char *pfad;
        std::string koerper;
        std::string kopf;
        int status;
        const char *grund;
        // Last and with a default, so that rows can leave it out; one row sets GET.
        const char *methode = "POST";
    };
    // The rows separate the stages of a refusal. An encoded slash makes the path unknown, not the
    // cover; 101 fails as a body, while 50 is a valid body that Gate cannot carry out. Gate has
    // neither travel nor tilt time, and a tilt is refused there for the travel time. The last
    // row's body is valid, and its header alone brings the 403.
    for (const row &c : std::vector<row>{
             {"/api/covers/Shade", R"({"action":"open"})", "", 404, "no such cover: Shade"},
             {"/api/covers/Shade", "", "", 404, "no such cover: Shade", "GET"},
             {"/api/covers/a%2Fb", R"({"action":"open"})", "", 404, "no such path"},
             {"/api/covers/Blind", R"({"action":"up"})", "", 400, "the body must be"},
             {"/api/covers/Blind", R"({"position":101})", "", 400, "the body must be"},
             {"/api/covers/Gate", R"({"position":50})", "", 400, "has no travel time"},
             {"/api/covers/Gate", R"({"tilt":50})", "", 400, "has no travel time"},
             {"/api/covers/Blind", R"({"tilt":50})", "", 400, "has no tilt_time, so no tilt"},
             {"/api/covers/Blind", R"({"tilt":101})", "", 400, "the body must be"},
             {"/api/covers/Blind", R"({"action":"open"})", "Sec-Fetch-Site: cross-site\r\n", 403,
              "another site"},
         }) {
        // The inner parentheses make a std::string first; a const char * plus a string literal
        // would not compile.
        SCOPED_TRACE(c.methode + (" " + std::string(c.pfad)) + " " + c.koerper);
        http_antwort a = HTTP(d.port, c.methode, c.pfad, c.koerper, c.kopf);
        EXPECT_EQ(a.status, c.status) << a.koerper;
        EXPECT_NE(json::parse(a.koerper, nullptr, false).value("error", "").find(c.grund),
                  std::string::npos)
            << a.koerper;
    }
    // A cover without a travel time has no position, and runs until a stop.
    json gate = get(d, "/api/covers/Gate");
    EXPECT_TRUE(gate["travel_ms"].is_null());
    EXPECT_TRUE(gate["position"].is_null());
    EXPECT_EQ(d.stop(), 0);
    // Filtered to set frames, so the service may have asked the card; it must not have switched a
    // relay.
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
}

// Four services follow one another on the same simulator, state directory and config. The
// simulator keeps running throughout, so a relay left on stays on while no service is there.
TEST(Cover, ARunEndsOnTimeAcrossACrashAndWhereItStandsIsKept) {
    sim_process sim = start_sim({"-T"});
    const std::string state = temp_dir();
    const std::string cfg = config("[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                                   "travel = \"1500ms\"\ndead_time = \"200ms\"\n");
    const std::vector<std::string> start = {"-d",          sim.device, "--poll",   "0",
                                            "--state-dir", state,      "--config", cfg};
    {
        daemon_process a(start);
        ASSERT_TRUE(a.ready()) << a.log();
        EXPECT_EQ(post(a, R"({"action":"close"})")["state"], "closing");
        // Killed in mid-run, so the service can neither switch the relay off nor save anything
        // more. What the next one knows of the run must have been on disk by now.
        a.kill9();
    }
    // The run goes on, as its relay does, and ends on time.
    {
        daemon_process b(start);
        ASSERT_TRUE(b.ready()) << b.log();
        // Still running, unless the machine was slow to start it again.
        const json lauf = get(b, "/api/covers/Blind");
        EXPECT_TRUE(lauf["state"] == "closing" || lauf["state"] == "closed") << lauf;
        ASSERT_TRUE(stands(b, "closed", 0)) << get(b, "/api/covers/Blind") << b.log();
        EXPECT_EQ(b.stop(), 0);
    }
    daemon_process c(start);
    ASSERT_TRUE(c.ready()) << c.log();
    // No run has taken place in this service, so the 0 can only come from the state that the
    // previous one left.
    EXPECT_EQ(get(c, "/api/covers/Blind")["position"], 0);
    // 60 % of 1500 ms is a run of 900 ms. Position 20 is reached after 300 ms, which leaves about
    // 600 ms to stop the service while the cover still moves.
    EXPECT_EQ(post(c, R"({"position":60})")["state"], "opening");
    // The position while it runs is as far as it has come.
    ASSERT_TRUE(until([&] { return get(c, "/api/covers/Blind")["position"] >= 20; }));
    EXPECT_EQ(c.stop(), 0);
    // A clean stop ends the run at once, and keeps as far as it came.
    daemon_process e(start);
    ASSERT_TRUE(e.ready()) << e.log();
    const json stand = get(e, "/api/covers/Blind");
    EXPECT_EQ(stand["state"], "stopped");
    ASSERT_TRUE(stand["position"].is_number()) << stand;
    // At least what was seen before the stop, and at most the target, which a slow machine may
    // reach before the stop takes effect.
    EXPECT_GE(stand["position"].get<int>(), 20);
    EXPECT_LE(stand["position"].get<int>(), 60);
    EXPECT_EQ(e.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    // Only the first pair is compared: its on was sent by the killed service and its off by the
    // one after it.
    ASSERT_GE(sets.size(), 2u);
    EXPECT_EQ(sets[0].frame, set_frame(1, 0x08));
    EXPECT_EQ(sets[1].frame, set_frame(1, 0x00));
    // To the millisecond that the holds' file keeps.
    EXPECT_GE(sets[1].at - sets[0].at, 1.498) << "the whole run, though its service died";
}

// 0x04 is relay 3, the up relay. The travel of 5 s keeps the run going while the log and then the
// file are waited for; with a short one the run could be over before the file is read.
TEST(Cover, ARelayFoundOnAtTheStartIsARunThatTheHoldsFileKeeps) {
    // Up is on when the service starts: a run whose bound counts from now,
    // kept on disk so that a crash does not begin it again.
    sim_process sim = start_sim({"-R", "0x04"});
    const std::string state = temp_dir();
    daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", state, "--config",
                      config("[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                             "travel = \"5s\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(until([&] {
        return d.log().find("cover Blind up relay 1/3 is on: a run") != std::string::npos;
    })) << d.log();
    // The file is written after the line is logged: waited for, not raced.
    const auto gehalten_im_file = [&] {
        // True once some holds file has an entry for relay 3 of card 1 that is held. A directory
        // that cannot be opened counts as not yet, and the caller tries again.
        bool gehalten = false;
        DIR *dir = opendir(state.c_str());
        if (dir == nullptr) {
            return false;
        }
        for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("holds-", 0) != 0) {
                continue;
            }
            std::ifstream in(state + "/" + name);
            const json halte = json::parse(in, nullptr, false);
            // A file caught half written parses to a discarded value, which is no array. The loop
            // then has nothing to go through, and the next try reads the file anew.
            for (const json &h : halte.is_array() ? halte : json::array()) {
                // The defaults of -1 and false keep an entry that lacks a field from matching.
                gehalten = gehalten || (h.value("card", -1) == 1 && h.value("relay", -1) == 3 &&
                                        h.value("held", false));
            }
        }
        closedir(dir);
        return gehalten;
    };
    const bool gehalten = until(gehalten_im_file);
    EXPECT_TRUE(gehalten) << "the run's bound is not in the holds file";
    d.kill9();
}

// Up is on card 1 and down on card 2, so the interlock has to hold between two cards. There is no
// travel time, so the close and the open are each ended by the command that follows.
TEST(Cover, ACoverOnTwoCardsReversesAndStopsAcrossThem) {
    sim_process sim = start_sim({"-n", "2", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"2/1\"\n"
                             "dead_time = \"150ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    http_antwort a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"close"})");
    EXPECT_EQ(json::parse(a.koerper)["state"], "closing") << a.koerper;
    a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"open"})");
    EXPECT_EQ(json::parse(a.koerper)["state"], "opening") << a.koerper;
    a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"stop"})");
    EXPECT_EQ(json::parse(a.koerper)["state"], "stopped") << a.koerper;
    EXPECT_EQ(get(d, "/api/cards/1")["pattern"], "00000000");
    EXPECT_EQ(get(d, "/api/cards/2")["pattern"], "00000000");
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    const std::vector<std::string> frames = frames_of(sets);
    // Close switches card 2 on. Open switches it off and, after the dead time, card 1 on. Stop
    // sends an off to both cards, although card 2 is off already, hence the fifth frame.
    ASSERT_EQ(frames, (std::vector<std::string>{set_frame(2, 1), set_frame(2, 0), set_frame(1, 1),
                                                set_frame(1, 0), set_frame(2, 0)}));
    EXPECT_GE(sets[2].at - sets[1].at, 0.15) << "the dead time across cards";
}

TEST(Cover, ALostLineOrAMissingCardIsItsReason) {
    // The service is given this path and not the simulator's own device, so each new simulator
    // started with the same link is found by the service that is already running.
    const std::string link = temp_dir() + "/relays";
    auto sim = std::make_unique<sim_process>(start_sim({"--link", link, "-n", "2"}));
    daemon_process d({"-d", link, "--poll", "100ms", "--config",
                      config("[[cover]]\nname = \"Gate\"\nup = \"2/1\"\ndown = \"2/2\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // An absent reason reads as an empty string, so "" means that the cover reports none.
    auto grund = [&] { return get(d, "/api/covers/Gate").value("reason", ""); };
    EXPECT_EQ(grund(), "");
    EXPECT_FALSE(get(d, "/api/cards").contains("reason"));
    stop_sim(*sim);
    sim.reset();
    // The service's overall answer must turn to 503 first; the cover's own reason is then waited
    // for separately.
    ASSERT_TRUE(d.ready(503)) << d.log();
    EXPECT_TRUE(until([&] { return grund() == "the line is down"; })) << grund();
    // The line says why, to a page opened now too.
    EXPECT_NE(get(d, "/api/cards").value("reason", "").find(link), std::string::npos)
        << get(d, "/api/cards");
    // Back with card 1 alone.
    sim = std::make_unique<sim_process>(start_sim({"--link", link, "-n", "1"}));
    // The service is ready again with one card, although the cover's relays are both on card 2. So
    // readiness does not tell whether a cover can move; its reason does.
    ASSERT_TRUE(d.ready(200)) << d.log();
    EXPECT_TRUE(until([&] { return grund() == "card 2 is not on the line"; })) << grund();
    http_antwort a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"open"})");
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(a.koerper.find("card 2 of cover Gate is not on the line"), std::string::npos)
        << a.koerper;
    // Card 2 back but silent: the line's reason, which names the card, once.
    stop_sim(*sim);
    sim = std::make_unique<sim_process>(
        start_sim({"--link", link, "-n", "2", "-f", "silence", "-c", "2", "-C", "2"}));
    // rfind from position 0 matches only at the start of the text. The rest of the reason, with
    // the time in it, is left open.
    EXPECT_TRUE(until([&] { return grund().rfind("card 2: no answer within ", 0) == 0; }))
        << grund();
    // The search starts at 1 and so passes over the mention at the very start; any later one would
    // be a repeat.
    EXPECT_EQ(grund().find("card 2", 1), std::string::npos) << grund();
    EXPECT_EQ(d.stop(), 0);
    // The frames are those of the last simulator, started after the refused open.
    EXPECT_TRUE(sets_only(stop_sim(*sim)).empty());
}

// 0x03 is relays 1 and 2, the cover's up and down. Relay 2 is also in the first group with relay
// 5, which is off, so the cover's group alone has two relays on.
TEST(Cover, BothRelaysFoundOnAreAFaultThatItsStopEnds) {
    // No travel time: the run found on would last max_run; only the stop ends it soon.
    sim_process sim = start_sim({"-R", "0x03"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config",
                      config("[[interlock]]\nrelays = [\"1/5\", \"1/2\"]\n"
                             "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    json c = get(d, "/api/covers/Gate");
    EXPECT_EQ(c["state"], "fault") << c;
    EXPECT_EQ(c["fault"], "relays 1/1 and 1/2 are on together") << c;
    // The card names its groups as the config lists them, the cover's last,
    // and only that one as the cover's, though the first ends in its down relay.
    EXPECT_EQ(get(d, "/api/cards/1")["interlocks"], json::parse(R"([
        {"group": 1, "relays": ["1/5", "1/2"]},
        {"group": 2, "relays": ["1/1", "1/2"], "cover": "Gate"}])"));
    http_antwort a = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"stop"})");
    EXPECT_EQ(a.status, 200) << a.koerper;
    // The stop's own answer must already be without the fault; the key is gone, not just empty.
    c = json::parse(a.koerper);
    EXPECT_EQ(c["state"], "stopped") << c;
    EXPECT_FALSE(c.contains("fault")) << c;
    EXPECT_EQ(get(d, "/api/cards/1")["pattern"], "00000000");
    EXPECT_EQ(d.stop(), 0);
}

TEST(Cover, BadCoversAreRefusedAtStart) {
    // A complete cover without travel times. Since it ends inside its table, a key appended to it
    // belongs to A, while an appended [[cover]] begins a second cover.
    const std::string a = "[[cover]]\nname = \"A\"\nup = \"1/1\"\ndown = \"1/2\"\n";
    struct row {
        std::string toml, reason;
    };
    // Each row is wrong in one way, and its reason is a part of the message. In the max_run row,
    // the 1 s delay and 20 s of travel make 21000 ms, more than the 20000 ms allowed; the overrun
    // is not in that sum. An integer is taken as seconds, so 0 is refused like "0", and a
    // device_class that is no string is reported as an empty one.
    for (const row &c : std::vector<row>{
             {"[[cover]]\nname = \"A\"\nup = \"1/9\"\ndown = \"1/2\"\n",
              "[[cover]] A: up '1/9' is not CARD/RELAY with a card from 0 to 255 and a relay "
              "from 1 to 8"},
             {"[[cover]]\nname = \"A\"\nup = \"1/1\"\ndown = \"256/2\"\n", "down '256/2' is not"},
             {"[[cover]]\nname = \"A\"\nup = \"1/1\"\n", "down '' is not CARD/RELAY"},
             {"[[cover]]\nname = \"A\"\nup = \"2/3\"\ndown = \"2/3\"\n",
              "[[cover]] A: up and down are the same relay 2/3"},
             {a + "[[cover]]\nname = \"B\"\nup = \"1/3\"\ndown = \"1/1\"\n",
              "[[cover]] B: relay 1/1 is in cover A too"},
             {a + "[[cover]]\nname = \"A\"\nup = \"1/3\"\ndown = \"1/4\"\n",
              "two covers are named A"},
             {a + "travel = \"0\"\n", "[[cover]] A: travel '0' is no duration above 0"},
             {a + "travel = \"-20s\"\n", "travel '-20s' is no duration above 0 and up to 1h"},
             {a + "travel = 0\n", "[[cover]] A: travel '0' is no duration above 0"},
             {a + "travel = true\n",
              "[[cover]] A: travel: expected a duration (a string such as \"30s\", or an "
              "integer of seconds), got a boolean"},
             {a + "dead_time = \"0ms\"\n", "dead_time '0ms' is no duration above 0 and up to 60s"},
             {a + "max_run = \"2h\"\n", "max_run '2h' is no duration above 0 and up to 1h"},
             {a + "speed = \"fast\"\n", "[[cover]]: unknown key speed"},
             {"[[cover]]\nname = \"Living room\"\nup = \"1/1\"\ndown = \"1/2\"\n",
              "name 'Living room' must be 1 to 64 of A-Z, a-z, 0-9, _ and -"},
             {"[[cover]]\nname = \"a/b\"\nup = \"1/1\"\ndown = \"1/2\"\n", "name 'a/b' must be"},
             {"[[cover]]\nname = \"+\"\nup = \"1/1\"\ndown = \"1/2\"\n", "name '+' must be"},
             {"[[cover]]\nup = \"1/1\"\ndown = \"1/2\"\n", "name '' must be"},
             {"cover = \"Blind\"\n", "cover must be [[cover]] tables"},
             {a + "open_time = \"20s\"\n",
              "[[cover]] A: open_time and close_time go together (or travel for both)"},
             {a + "tilt_time = \"1s\"\n", "[[cover]] A: tilt_time needs travel times"},
             {a + "motor_delay = \"1s\"\n", "[[cover]] A: motor_delay needs travel times"},
             {a + "end_overrun = 0\n", "[[cover]] A: end_overrun needs travel times"},
             {a + "travel = \"20s\"\nmotor_delay = \"61s\"\n",
              "motor_delay '61s' is no duration from 0 and up to 60s"},
             {a + "travel = \"20s\"\ntilt_time = \"0\"\n", "tilt_time '0' is no duration above 0"},
             {a + "travel = \"20s\"\nmotor_delay = \"1s\"\nmax_run = \"20s\"\n",
              "[[cover]] A: max_run 20000 ms is shorter than a whole run up (motor_delay, "
              "tilt_time and open_time: 21000 ms)"},
             {a + "device_class = \"door bell\"\n",
              "[[cover]] A: device_class 'door bell' is not one of awning, blind, curtain, damper, "
              "door, garage, gate, shade, shutter, window"},
             {a + "device_class = 3\n", "device_class '' is not one of"},
             {"[[cover]]\nid = \"a b\"\nup = \"1/1\"\ndown = \"1/2\"\n",
              "[[cover]]: id 'a b' must be 1 to 64 of A-Z"},
             {"[[cover]]\nid = \"A\"\nname = \"\"\nup = \"1/1\"\ndown = \"1/2\"\n",
              "[[cover]] A: name '' must be 1 to 64 bytes of text without control characters"},
             {"[[cover]]\nid = \"A\"\nname = \"a\\tb\"\nup = \"1/1\"\ndown = \"1/2\"\n",
              "must be 1 to 64 bytes of text"},
             {a + "[[cover]]\nid = \"A\"\nname = \"Blind 1\"\nup = \"1/3\"\ndown = \"1/4\"\n",
              "two covers have the id A"},
             {"cover = [\"Blind\", 5]\n", "cover must be [[cover]] tables"},
         }) {
        SCOPED_TRACE(c.toml);
        run_result r = run_process({MOVELTAD_BIN, "-d", "/dev/null", "--config", config(c.toml)});
        // The exit status alone would not tell which check refused the config, so the message is
        // compared too.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A first service leaves a valid state file with a known position. It is then the pattern for the
// spoilt ones, each given to a service of its own.
TEST(Cover, AStateFileWithAWrongFieldLeavesThePositionUnknown) {
    sim_process sim = start_sim({});
    const std::string state = temp_dir();
    const std::string cfg = config("[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                                   "travel = \"300ms\"\n");
    const std::vector<std::string> start = {"-d", sim.device, "--poll", "0",           "--id",
                                            "w",  "--config", cfg,      "--state-dir", state};
    {
        daemon_process a(start);
        ASSERT_TRUE(a.ready()) << a.log();
        EXPECT_EQ(post(a, R"({"action":"close"})")["state"], "closing");
        ASSERT_TRUE(stands(a, "closed", 0)) << a.log();
        EXPECT_EQ(a.stop(), 0);
    }
    // Each field of the kept state spoilt in turn, as a bad disk or a hand
    // might: the service starts, says so, and does not know the position.
    const std::string datei = state + "/covers-w.json";
    std::ifstream in(datei);
    const json gut = json::parse(in, nullptr, false);
    // Without the entry, the assignment in the loop would create one with a single field, and the
    // test would no longer be about one wrong field.
    ASSERT_TRUE(gut.contains("Blind")) << gut;
    for (const char *feld : {"direction", "since_ms", "until_ms", "end"}) {
        SCOPED_TRACE(feld);
        // Copied from the good state each time, so that just one field is wrong and nothing
        // written by the service of the previous round is carried over.
        json schlecht = gut;
        schlecht["Blind"][feld] = "soon";
        // The temporary stream is closed at the end of this statement, before the service reads
        // the file.
        std::ofstream(datei) << schlecht.dump();
        daemon_process b(start);
        ASSERT_TRUE(b.ready()) << b.log();
        EXPECT_NE(b.log().find("cover Blind is not a cover's state; not known"), std::string::npos)
            << b.log();
        EXPECT_TRUE(get(b, "/api/covers/Blind")["position"].is_null());
        EXPECT_EQ(b.stop(), 0);
    }
    std::remove(datei.c_str());
    rmdir(state.c_str());
}

// The chain's frame times: each run, from its relay's on to its off, lasts
// what the cover's times reckon (delay, slats, way, overrun), and the
// position and slats it reports are where those times bring it. The card
// is trusted, so that the off goes out when the run ends, not after a read
// of the card first: that read starts an average exchange ahead, and a
// loaded machine makes it slower than that, the off later by as much.
TEST(Cover, EachRunLastsWhatItsTimesReckon) {
    sim_process sim = start_sim({"-T"});
    // Open and close times differ, so that a run reckoned with the wrong one misses its time: half
    // the way is 400 ms up but 300 ms down.
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--trust", "1h", "--config",
         config("[[cover]]\nid = \"blind1\"\nname = \"Blind 1\"\ndevice_class = \"blind\"\n"
                "up = \"1/3\"\ndown = \"1/4\"\nopen_time = \"800ms\"\nclose_time = \"600ms\"\n"
                "motor_delay = \"150ms\"\ntilt_time = \"300ms\"\nend_overrun = \"100ms\"\n"
                "dead_time = \"100ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    json c = get(d, "/api/covers/blind1");
    EXPECT_EQ(c["id"], "blind1");
    EXPECT_EQ(c["name"], "Blind 1");
    EXPECT_EQ(c["device_class"], "blind");
    EXPECT_EQ(c["open_time_ms"], 800);
    EXPECT_EQ(c["close_time_ms"], 600);
    // With two different times, the travel reported is the open time here, 800 and not 600.
    EXPECT_EQ(c["travel_ms"], 800);
    EXPECT_EQ(c["motor_delay_ms"], 150);
    EXPECT_EQ(c["tilt_time_ms"], 300);
    EXPECT_EQ(c["end_overrun_ms"], json::parse(R"({"open":100,"close":100})"));
    // Delay, slats, way and overrun added up: 150 + 300 + 800 + 100 = 1350 to open, and 150 + 300
    // + 600 + 100 = 1150 to close.
    EXPECT_EQ(c["max_run_ms"], json::parse(R"({"open":1350,"close":1150})"));
    EXPECT_EQ(get(d, "/api/cards/1")["names"][2], "Blind 1 up");
    // The path takes the id; the display name, with its space encoded, finds no cover.
    EXPECT_EQ(HTTP(d.port, "POST", "/api/covers/Blind%201", R"({"action":"open"})").status, 404);
    struct lauf {
        std::string koerper;
        // 1 for up and -1 for down; it selects both the state expected at the start and the relay
        // expected in the on frame.
        int richtung;
        double ms; // reckoned
        std::string zustand;
        int position, kippung;
    };
    // Each run starts where the last one ended, so the order matters. The slats turn before the
    // cover moves: to 50 costs the delay, a full turn of 300 ms and half of 800 ms. Tilt 40 then
    // turns back 60 % of 300 ms, 180 ms, and leaves the position at 50. Opening needs those 180 ms
    // again, the other 400 ms and the overrun, as it goes to an end.
    const std::vector<lauf> laeufe = {
        {R"({"action":"close"})", -1, 150 + 300 + 600 + 100, "closed", 0, 0},
        {R"({"position":50})", 1, 150 + 300 + 400, "stopped", 50, 100},
        {R"({"tilt":40})", -1, 150 + 180, "stopped", 50, 40},
        {R"({"action":"open"})", 1, 150 + 180 + 400 + 100, "open", 100, 100},
        {R"({"tilt":0})", -1, 150 + 300, "open", 100, 0},
    };
    for (const lauf &l : laeufe) {
        SCOPED_TRACE(l.koerper);
        http_antwort a = HTTP(d.port, "POST", "/api/covers/blind1", l.koerper);
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(json::parse(a.koerper)["state"], l.richtung > 0 ? "opening" : "closing");
        // The state alone is not enough: the relay must be off as well, so that the next command
        // starts from rest and does not become a reversal with a dead time in it.
        ASSERT_TRUE(until([&] {
            const json j = get(d, "/api/covers/blind1");
            return j["state"] == l.zustand && get(d, "/api/cards/1")["pattern"] == "00000000";
        })) << get(d, "/api/covers/blind1");
        c = get(d, "/api/covers/blind1");
        EXPECT_EQ(c["position"], l.position) << c;
        EXPECT_EQ(c["tilt"], l.kippung) << c;
    }
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    // Exactly one on and one off for each run, so run i has its frames at 2i and 2i + 1. A surplus
    // frame would shift all later pairs, hence the assertion before the loop.
    ASSERT_EQ(sets.size(), 2 * laeufe.size()) << ::testing::PrintToString(frames_of(sets));
    for (std::size_t i = 0; i < laeufe.size(); ++i) {
        const lauf &l = laeufe[i];
        EXPECT_EQ(sets[2 * i].frame, set_frame(1, l.richtung > 0 ? 0x04 : 0x08)) << l.koerper;
        EXPECT_EQ(sets[2 * i + 1].frame, set_frame(1, 0)) << l.koerper;
        const double ms = (sets[2 * i + 1].at - sets[2 * i].at) * 1000;
        std::printf("run %s: reckoned %.0f ms, ran %.1f ms\n", l.koerper.c_str(), l.ms, ms);
        // The limit holds both ways: a run 20 ms too short is as wrong as one too long, since
        // either puts the cover elsewhere than reported.
        EXPECT_NEAR(ms, l.ms, 20) << l.koerper;
    }
}
