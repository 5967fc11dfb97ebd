// --json end to end, read back with a real JSON parser: one object on one
// line, the keys of the jobs that ran, and failures with their messages.
#include "faelle.h"
#include "prozess.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The whole of standard output must be one JSON object and a newline.
json parse_only_line(const std::string &out) {
    // Needed beside the next check: on an empty string size() - 1 wraps round to npos, which is
    // also what find returns, so that check alone would pass.
    EXPECT_FALSE(out.empty());
    // The first newline must be the last character, which rules out both a second line and a
    // missing end of line: "{}\n" has it at index 2 of 3.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    json j = json::parse(out); // throws on invalid JSON or UTF-8
    EXPECT_TRUE(j.is_object()) << out;
    return j;
}

// nlohmann's json keeps an object's keys sorted, so the lists compared with this are alphabetical
// and say nothing about the order in which the program wrote them.
std::vector<std::string> keys(const json &j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) {
        k.push_back(it.key());
    }
    return k;
}

using keyset = std::vector<std::string>;

} // namespace

TEST(Json, StatusWithRelaysAndAPatternThatFeedsBackToSet) {
    sim_process sim = start_sim({"-R", "0x05"});
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g", "--json"});
    json j = parse_only_line(r.out);
    EXPECT_EQ(r.status, 0);
    // The whole list is compared, so a new key in the output fails here. It also proves that
    // "reason" is there: j["reason"] on a missing key would insert null and pass the last check on
    // j.
    EXPECT_EQ(keys(j), (keyset{"device", "exit", "ok", "reason", "status"}));
    EXPECT_EQ(j["device"], sim.device);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["exit"], 0);
    EXPECT_EQ(j["status"]["card"], 1);
    // 0x05 has bits 0 and 2 set, so relays 1 and 3 are on. The array starts with relay 1, while
    // the pattern below starts with relay 8.
    EXPECT_EQ(j["status"]["relays"],
              json::parse("[true,false,true,false,false,false,false,false]"));
    EXPECT_EQ(j["status"]["pattern"], "00000101");
    EXPECT_EQ(j["reason"], nullptr);

    // The pattern, given to -s, sets the same state again.
    run_result set =
        run_movelta({"-d", sim.device, "-r", "1", "-s", j["status"]["pattern"], "--json"});
    // Read as binary, 00000101 is 4 + 1 = 5, the value found at the start.
    EXPECT_EQ(parse_only_line(set.out)["sets"], json::parse(R"([{"card":1,"value":5,"job":"s"}])"));
}

TEST(Json, TwoScansOfTwoCards) {
    sim_process sim = start_sim({"-n", "2", "-I", "0x10"});
    run_result r = run_movelta({"-d", sim.device, "-i", "--json"});
    json j = parse_only_line(r.out);
    EXPECT_EQ(keys(j), (keyset{"device", "exit", "ok", "reason", "scans"}));
    const json scan = json::parse(R"({"cards":[{"position":1,"address":1,"info":16},
        {"position":2,"address":2,"info":16}],"closing":{"count":3,"ok":true},"unknown":0})");
    // One -i gives two entries, and with nothing changing on the chain they must be equal. Each
    // closing count is 3: two cards and the closing frame itself. The info 16 is the 0x10 given to
    // the chain.
    EXPECT_EQ(j["scans"], json::array({scan, scan}));
    EXPECT_EQ(j["ok"], true);
}

TEST(Json, AFullChainsClosingFrameCountsInOneByte) {
    // 255 cards and the closing frame are 256 frames: the count byte says 0.
    sim_process sim = start_sim({"-n", "255"});
    run_result r = run_movelta({"-d", sim.device, "-i", "--json"});
    json j = parse_only_line(r.out);
    EXPECT_EQ(j["ok"], true) << r.err;
    // Fatal, because the checks below index the second scan, and operator[] on a json array that
    // is too short would fill it with nulls instead of failing.
    ASSERT_EQ(j["scans"].size(), 2u);
    EXPECT_EQ(j["scans"][1]["closing"], json::parse(R"({"count":0,"ok":true})"));
    // The list must hold all 255 cards although the count byte has wrapped to 0, so its length
    // cannot be taken from that byte.
    EXPECT_EQ(j["scans"][1]["cards"].size(), 255u);
    EXPECT_EQ(j["scans"][1]["unknown"], 0);
}

TEST(Json, AnOperandThatReadsLikeTheOptionIsAnOperand) {
    sim_process sim = start_sim({});
    struct row {
        std::vector<std::string> args;
        bool posixly_correct;
    };
    // Two ways to end the options early: "--" does it in any environment, while under
    // POSIXLY_CORRECT the first operand, here "extra", does it too.
    for (const row &c : {row{{"-r", "1", "-g", "--", "--json"}, false},
                         row{{"-r", "1", "-g", "extra", "--json"}, true}}) {
        SCOPED_TRACE(c.args.back() + (c.posixly_correct ? " with POSIXLY_CORRECT" : ""));
        if (c.posixly_correct) {
            setenv("POSIXLY_CORRECT", "1", 1);
        }
        // The device goes in front of the row's arguments, since behind "--" or "extra" the -d
        // would be an operand as well.
        std::vector<std::string> args = {"-d", sim.device};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_movelta(args);
        // The variable sits in the test program's own environment, so it is removed straight after
        // the run, or the next runs would parse their options differently.
        unsetenv("POSIXLY_CORRECT");
        // Plain text here shows that --json had no effect, and that -g was still carried out
        // although the run ends with status 2.
        EXPECT_EQ(r.out, com_line(sim.device) + relay_lines(0));
        EXPECT_EQ(r.status, 2);
        // Searched for rather than compared whole, since the second row has "extra" as a surplus
        // operand too.
        EXPECT_NE(r.err.find("unexpected operand '--json'"), std::string::npos) << r.err;
    }
}

TEST(Json, SetsOfEveryJobInOrder) {
    sim_process sim = start_sim({"-R", "0x05"});
    run_result r = run_movelta(
        {"-d", sim.device, "-r", "1", "-s", "0000000t", "-f", "21", "--for", "1ms", "--json"});
    json j = parse_only_line(r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    // 0000000t on 0x05 gives 0x00, 21 then 0x02, and the put-back 0x05.
    EXPECT_EQ(j["sets"], json::parse(R"([{"card":1,"value":0,"job":"s"},
        {"card":1,"value":2,"job":"f"},{"card":1,"value":5,"job":"restore"}])"));
}

TEST(Json, FailuresCarryTheirMessagesWithoutTheClosingLines) {
    struct row {
        const char *name;
        std::vector<std::string> sim;
        std::vector<std::string> args;
        int status;
        std::string error;
        std::string reason; // the first line on standard error, in English
        keyset keys;
    };
    // The first two rows fail while talking to the chain and end with 1, the last two over their
    // arguments and end with 2. In bad_relay the -s is valid, yet no "sets" key is expected: the
    // bad -f must stop the run before any job sets a relay.
    const std::vector<row> rows = {
        {"timeout",
         {"-f", "silence"},
         {"-r", "1", "-g"},
         1,
         "Timeout\n" + length_message(0),
         "card 1: no answer within 20 ms",
         {"device", "error", "exit", "ok", "reason"}},
        // The scan's listing is not the -g job's failure.
        {"after_a_scan",
         {"-f", "silence", "-c", "2"},
         {"-i", "-r", "1", "-f", "1t"},
         1,
         "Timeout\n" + status_failed,
         "card 1: no answer within 20 ms",
         {"device", "error", "exit", "ok", "reason", "scans"}},
        {"bad_card_number",
         {},
         {"-r", "12a", "-g"},
         2,
         "Bitte nur Zahlen eingeben!\n",
         "card number '12a': digits only",
         {"device", "error", "exit", "ok", "reason"}},
        {"bad_relay",
         {},
         {"-r", "1", "-s", "11111111", "-f", "9t"},
         2,
         "Give a number between 1 and 8\n",
         "-f: relay '9' is not one of 1 to 8",
         {"device", "error", "exit", "ok", "reason"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        sim_process sim = start_sim(c.sim);
        // Here --json stands before the jobs, in the tests above behind them; both places must
        // work.
        std::vector<std::string> args = {"-d", sim.device, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_movelta(args);
        json j = parse_only_line(r.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(j["exit"], c.status);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["error"], c.error);
        EXPECT_EQ(j["reason"], c.reason);
        // Ties the JSON to standard error: the same reason must stand there as the first line,
        // behind the program's name.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Sindabor.bin: " + c.reason);
        // A failed -g leaves no "status" key, not even an empty one, whereas a scan that ran
        // before the failure keeps its "scans".
        EXPECT_EQ(keys(j), c.keys);
    }
}

TEST(Json, HintsAndTheTextOfHelpAndVersion) {
    run_result r = run_movelta({"--json", "-x", "-v"});
    const std::string version = version_line;
    // Fatal, because the substr below throws when the output is shorter than the version text.
    ASSERT_EQ(r.out.substr(0, version.size()), version);
    // The version text comes out as plain text ahead of the object, so it is cut off before the
    // rest is held to the one-line rule.
    json j = parse_only_line(r.out.substr(version.size()));
    EXPECT_EQ(j["exit"], 2);
    EXPECT_EQ(j["hints"], "Mit \"-h\" kann man sich die Hilfe anzeigen lassen.\n"
                          "You can show the help with the \"-h\" switch.\n");
    // No -d was given, so this is the default device.
    EXPECT_EQ(j["device"], "/dev/ttyS0");
}

TEST(Json, AnyDevicePathStaysValidJson) {
    // Invalid UTF-8, a control character, quotes and a backslash.
    const std::string path = "/nonexistent/\xff\xc3(\x01\"q\"\\x\xe2\x82\xac";
    // \xc3 opens a two-byte sequence, but "(" cannot continue it, so only the \xc3 is invalid and
    // the "(" must survive. The last three bytes are a valid euro sign and must stay as they are.
    run_result r = run_movelta({"-d", path, "-r", "1", "-g", "--json"});
    json j = parse_only_line(r.out);
    // Each byte outside valid UTF-8 becomes U+FFFD; the rest is kept.
    const std::string kept = "/nonexistent/\xef\xbf\xbd\xef\xbf\xbd(\x01\"q\"\\x\xe2\x82\xac";
    EXPECT_EQ(j["device"], kept);
    // The message quotes the path, so it needs the same replacement as "device".
    EXPECT_EQ(j["error"], "Fehler beim oeffnen von \"" + kept + "\"!\n");
    EXPECT_EQ(j["exit"], 1);
}
