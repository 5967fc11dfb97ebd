// Who switched what, end to end: every cause the service knows, each with
// the set frame the chain saw and the history's entry that names it; the
// event stream and the metrics; the history across a restart.
#include "dienstprozess.h"
#include "prozess.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// The unnamed ofstream lives only until the end of its statement, so the text is flushed and the
// file closed before a daemon is given the path.
std::string config(const std::string &text) {
    const std::string path = temp_dir() + "/history.toml";
    std::ofstream(path) << text;
    return path;
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of a throw.
// The HTTP status is not looked at here, so callers judge the shape of what they get, as changes()
// does.
json get(const daemon_process &d, const std::string &path) {
    return json::parse(HTTP(d.port, "GET", path).koerper, nullptr, false);
}

// The service lists its entries newest first, and newest() and the fixed indexes in the tests rely
// on that. An answer that is no object becomes an empty array, so a condition polled by until()
// can simply ask again. The query is appended as it stands and has to bring its own "?".
json changes(const daemon_process &d, const std::string &query = "") {
    const json h = get(d, "/api/history" + query);
    return h.is_object() && h["changes"].is_array() ? h["changes"] : json::array();
}

// The newest change of that kind, or null.
json newest(const daemon_process &d, const std::string &kind) {
    for (const json &c : changes(d)) {
        if (c["source"]["kind"] == kind) {
            return c;
        }
    }
    // This becomes a JSON null, so callers check is_object() before they read fields. On a null
    // that is not const, operator[] would quietly create the member, and the mistake would only
    // show in a later comparison.
    return nullptr;
}

// The set frame that sets card 1 to the pattern, as the chain logs it.
std::string set_frame(const std::string &pattern) {
    // The pattern is read as a binary number with relay 8 on the left and relay 1 on the right:
    // "10000010" gives 0x82, relays 8 and 2.
    const unsigned wert = static_cast<unsigned>(std::stoul(pattern, nullptr, 2));
    char text[16];
    // The last byte is the XOR of the three before it: for 0x82 it is 0x03 ^ 0x01 ^ 0x82 = 0x80,
    // so the text is "03 01 82 80". That takes 11 characters and the terminating null, which fits
    // the 16.
    std::snprintf(text, sizeof text, "03 01 %02x %02x", wert, 0x03 ^ 0x01 ^ wert);
    return text;
}

// The rules bind relays 1 to 4 of card 1 and leave 5 to 8 free. The pulse on relay 7 and the lent
// switch of relay 8 use free relays, so neither adds an entry of an interlock or a cover to the
// counts at the end.
const char *const regeln = "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"100ms\"\n"
                           "[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                           "travel = \"300ms\"\ndead_time = \"100ms\"\n";

} // namespace

// http, interlock, hold, lent, cover (start, end, stop) and found: each
// one's frame reached the chain, and its entry names it.
TEST(History, EveryCauseIsRecordedWithItsFrame) {
    // The steps of this test build on each other: each expected pattern starts from what the step
    // before left on the card, so a step put in or moved changes the patterns after it and the
    // metrics' counts.
    sim_process sim = start_sim({});
    const std::string state = temp_dir();
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--config", config(regeln), "--state-dir", state});
    ASSERT_TRUE(d.ready()) << d.log();
    // Opened before the first switch, so that the message for it falls within the stream's
    // lifetime.
    const int stream = open_stream(d.port);
    ASSERT_GE(stream, 0);

    // found: the state read at the start, not known before.
    json c = newest(d, "found");
    ASSERT_TRUE(c.is_object()) << get(d, "/api/history");
    EXPECT_EQ(c["card"], 1);
    EXPECT_TRUE(c["before"].is_null());
    EXPECT_EQ(c["after"], "00000000");

    // http, from the service's own page: the answer names its request.
    http_antwort a = HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"on"})",
                          "Sec-Fetch-Site: same-origin\r\n");
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json antwort = json::parse(a.koerper);
    // One entry only: relay 2 is still off, so the interlock has no partner to turn off first. The
    // request kept from here is looked for again in the event stream and in the log.
    ASSERT_EQ(antwort["changes"].size(), 1U) << antwort;
    const std::string erste = antwort["changes"][0]["request"].get<std::string>();
    c = newest(d, "http");
    EXPECT_EQ(c, antwort["changes"][0]);
    // The whole source is compared, so an additional field would fail as well. The page flag goes
    // with the Sec-Fetch-Site header sent above; the PUT for relay 2 sends none and expects false.
    EXPECT_EQ(c["source"], json::parse(R"({"kind":"http","peer":"127.0.0.1","page":true})"));
    EXPECT_EQ(c["relays"], json::array({1}));
    EXPECT_EQ(c["before"], "00000000");
    EXPECT_EQ(c["after"], "00000001");
    // The event stream's card message carries it too.
    const std::string events = read_until(stream, "\"request\":\"" + erste + "\"");
    EXPECT_NE(events.find("\"kind\":\"http\""), std::string::npos) << events;

    // interlock: relay 2 on turns its partner off first, naming the request.
    a = HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1");
    ASSERT_EQ(a.status, 200) << a.koerper;
    // One request made two changes: 00000001 to 00000000 for the partner, then 00000000 to
    // 00000010 for relay 2. Both are read without until(), as the answer is expected only once
    // both are done.
    c = newest(d, "interlock");
    ASSERT_TRUE(c.is_object()) << get(d, "/api/history");
    EXPECT_EQ(c["relays"], json::array({1}));
    EXPECT_EQ(c["after"], "00000000");
    const json zwei = newest(d, "http");
    EXPECT_EQ(zwei["relays"], json::array({2}));
    EXPECT_EQ(zwei["after"], "00000010");
    EXPECT_EQ(zwei["source"]["page"], false) << "curl is no page";
    EXPECT_EQ(c["source"]["cause"], zwei["request"]);
    // Consecutive numbers show that the partner's off was recorded directly before the on, with
    // nothing in between.
    EXPECT_EQ(c["seq"].get<int>() + 1, zwei["seq"].get<int>());

    // hold: a pulse's put-back names the request that started it.
    a = HTTP(d.port, "POST", "/api/cards/1/relays/7", R"({"state":"on","for":"200ms"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string puls = json::parse(a.koerper)["changes"][0]["request"].get<std::string>();
    // The put-back comes about 200 ms after the answer, so its entry has to be waited for.
    ASSERT_TRUE(until([&] { return newest(d, "hold").is_object(); })) << get(d, "/api/history");
    c = newest(d, "hold");
    EXPECT_EQ(c["source"]["cause"], puls);
    EXPECT_EQ(c["relays"], json::array({7}));
    // Relay 7 is the 0x40 bit, so the pulse made 00000010 into 01000010. The put-back must take
    // away that bit alone and leave relay 2 on.
    EXPECT_EQ(c["before"], "01000010");
    EXPECT_EQ(c["after"], "00000010");

    // lent: a program's run through the line's socket, by its credentials.
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-f", "81"});
    EXPECT_EQ(r.status, 0) << r.err;
    c = newest(d, "lent");
    ASSERT_TRUE(c.is_object()) << get(d, "/api/history");
    // The program is started by this test and so has its uid. Its pid is not known here and is
    // only checked to be positive, and of the command just the end is compared, since the device's
    // path differs between runs.
    EXPECT_EQ(c["source"]["uid"], getuid());
    EXPECT_GT(c["source"]["pid"].get<long>(), 0);
    EXPECT_NE(c["source"]["command"].get<std::string>().find(" -r 1 -f 81"), std::string::npos)
        << c;
    EXPECT_EQ(c["relays"], json::array({8}));
    EXPECT_EQ(c["after"], "10000010");

    // cover: its run's start, and its end by itself naming the start.
    a = HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"open"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    // A run's start and its end both have the kind "cover". Waiting for any such entry would be
    // satisfied by the start at once, so the step is checked too.
    ASSERT_TRUE(until([&] {
        const json x = newest(d, "cover");
        return x.is_object() && x["source"]["step"] == "end";
    })) << get(d, "/api/history");
    const json ende = newest(d, "cover");
    // Of the entries that touch relay 3, the newest is the end at index 0 and the one before it is
    // the start at index 1.
    const json start = changes(d, "?relay=3&limit=2")[1];
    // The cover's step, and who asked for it.
    EXPECT_EQ(start["source"], json::parse(R"({"kind":"cover","cover":"Blind","step":"start",
                                               "peer":"127.0.0.1"})"));
    EXPECT_EQ(start["after"], "10000110");
    EXPECT_EQ(ende["source"]["cause"], start["request"]);
    EXPECT_EQ(ende["after"], "10000010");
    // ... and a stop, both relays off in one frame.
    a = HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"close"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    // This has to arrive within the 300 ms of travel. Had the closing run ended by itself first,
    // the newest cover entry could be an end and not a stop.
    a = HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"stop"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    c = newest(d, "cover");
    EXPECT_EQ(c["source"]["step"], "stop");
    EXPECT_EQ(c["source"]["peer"], "127.0.0.1");
    EXPECT_EQ(c["relays"], json::array({3, 4}));
    EXPECT_EQ(c["after"], "10000010");

    // Counted by cause.
    const std::string m = HTTP(d.port, "GET", "/metrics").koerper;
    // The three are relay 1, relay 2 and the pulse on relay 7; the cover's requests arrive over
    // HTTP too but are not counted under this source. The newline in the searched text ends the
    // number, so that 3 does not match 30.
    EXPECT_NE(m.find("movelta_switches_total{source=\"http\"} 3\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"hold\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"lent\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"interlock\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"found\"} 1\n"), std::string::npos) << m;

    // Every entry but the start's find was a set frame on the line.
    const json alle = changes(d);
    // The history has been fetched by now, as it needs a running service. The service stops before
    // the chain does, so the chain's log holds its last frame too.
    EXPECT_EQ(d.stop(), 0);
    close(stream);
    const std::vector<std::string> frames = stop_sim(sim);
    for (const json &x : alle) {
        if (x["source"]["kind"] != "found") {
            // Only the presence of the frame is checked, not its position. The found entry is left
            // out because it comes from a read, which sends no set frame.
            EXPECT_NE(std::find(frames.begin(), frames.end(), set_frame(x["after"])), frames.end())
                << x;
        }
    }
    // The words in the log, the same as the journal's MESSAGE.
    EXPECT_NE(d.log().find("moveltad: card 1 relay 1 on (00000000 -> 00000001) by http "
                           "peer=127.0.0.1 page=1 request=" +
                           erste),
              std::string::npos)
        << d.log();
}

// Two cards give two found entries at the start, and the three PUTs bring the history to five. The
// counts and indexes below are all worked out from those five.
TEST(History, QueriesAreFilteredAndWrongOnesRefused) {
    sim_process sim = start_sim({"-n", "2"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/5/value", "1").status, 200);
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/2/relays/6/value", "1").status, 200);
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/6/value", "1").status, 200);
    // A state found at the start, not known before, is news of every relay.
    const json zwei = changes(d, "?card=2&relay=6");
    ASSERT_EQ(zwei.size(), 2U) << zwei;
    EXPECT_EQ(zwei[0]["source"]["kind"], "http");
    EXPECT_EQ(zwei[1]["source"]["kind"], "found");
    // Relay 5's switch drops out, which leaves two switches of relay 6 and the two found entries.
    EXPECT_EQ(changes(d, "?relay=6").size(), 4U);
    // Newest first, these are card 1's switch, card 2's switch and then the later of the two found
    // entries, card 2's.
    EXPECT_EQ(changes(d, "?relay=6&limit=3")[2]["card"], 2);
    EXPECT_EQ(changes(d, "?card=1&limit=1")[0]["relays"], json::array({6}));
    EXPECT_EQ(changes(d, "?since=2000-01-01T00:00:00Z").size(), 5U) << "two found, three set";
    EXPECT_EQ(changes(d, "?since=9999999999999").size(), 0U);
    // One wrong query for each rule: a card that is no number, a relay beyond 8, a limit of zero,
    // a time that cannot be read and an unknown key.
    for (const char *falsch : {"?card=x", "?relay=9", "?limit=0", "?since=now", "?who=me"}) {
        // HTTP() is called directly because changes() would turn the refusal into an empty list
        // and lose the status.
        http_antwort a = HTTP(d.port, "GET", std::string("/api/history") + falsch);
        EXPECT_EQ(a.status, 400) << falsch;
        EXPECT_NE(a.koerper.find("\"error\""), std::string::npos) << a.koerper;
    }
}

// A restart keeps the recent past, numbered on.
TEST(History, ARestartKeepsTheRecentPast) {
    sim_process sim = start_sim({});
    const std::string state = temp_dir();
    json vorher;
    {
        daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", state});
        ASSERT_TRUE(d.ready()) << d.log();
        // The values alternate so that each request really changes the relay. With the start's
        // find that makes four entries.
        for (const char *wert : {"1", "0", "1"}) {
            ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", wert).status, 200);
        }
        vorher = changes(d);
        ASSERT_EQ(vorher.size(), 4U);
        // Killed: what was written is kept all the same.
        d.kill9();
    }
    // The chain kept running with relay 4 on; only the service is new, and it gets the same state
    // directory.
    daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", state});
    ASSERT_TRUE(d.ready()) << d.log();
    const json nachher = changes(d);
    ASSERT_EQ(nachher.size(), 5U) << nachher;
    EXPECT_EQ(nachher[0]["source"]["kind"], "found") << "the start's read";
    EXPECT_EQ(nachher[0]["seq"], vorher[0]["seq"].get<int>() + 1);
    // The new find sits at index 0, so each old entry has moved on by one. They are compared
    // whole, times and requests included.
    for (std::size_t i = 0; i < vorher.size(); ++i) {
        EXPECT_EQ(nachher[i + 1], vorher[i]);
    }
}

namespace {

// A secret in a file only its owner reads.
std::string secret_file(const std::string &dir, const std::string &name,
                        const std::string &secret) {
    // The file ends in a newline that bearer() does not send, yet the tokens are accepted, so the
    // line's end is not part of the secret.
    const std::string path = dir + "/" + name;
    std::ofstream(path) << secret << "\n";
    // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
}

} // namespace

// Named tokens with rights: a read token reads everything and switches
// nothing (403 with the reason, no frame sent); a switch token switches,
// and the history names it, never its secret.
TEST(Tokens, ReadTokensReadAndSwitchTokensSwitch) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string wall = "wall-display-secret-0123";
    const std::string ci = "ci-runner-secret-4567";
    const std::string alt = "the-token-file-secret";
    const std::string conf = config("[[token]]\nname = \"wall\"\nright = \"read\"\nfile = \"" +
                                    secret_file(dir, "wall", wall) +
                                    "\"\n[[token]]\nname = \"ci\"\nright = \"switch\"\nfile = \"" +
                                    secret_file(dir, "ci", ci) + "\"\n");
    daemon_process d({"-d", sim.device, "--poll", "0", "--config", conf, "--token-file",
                      secret_file(dir, "token", alt)});
    ASSERT_TRUE(d.ready()) << d.log();
    auto bearer = [](const std::string &t) { return "Authorization: Bearer " + t + "\r\n"; };
    struct fall {
        std::string methode, pfad, koerper, kopf;
        int status;
        std::string grund; // part of the answer
    };
    const std::string nur_lesen = "the token 'wall' may only read";
    // An unknown or absent token gets 401, a known one without the right gets 403 with its name in
    // the reason. Only the rows for ci on relay 2 and for the token file on relay 3 switch
    // anything, and the checks after the loops count on exactly those two.
    for (const fall &c : std::vector<fall>{
             {"GET", "/api/cards", "", "", 401, "a token is needed"},
             {"GET", "/api/cards", "", bearer(wall), 200, "\"cards\""},
             {"GET", "/api/cards/1/relays/1/value", "", bearer(wall), 200, "0"},
             {"GET", "/api/history", "", bearer(wall), 200, "\"changes\""},
             {"GET", "/api/covers", "", bearer(wall), 200, "[]"},
             {"GET", "/metrics", "", bearer(wall), 200, "movelta_switches_total"},
             {"GET", "/", "", bearer(wall), 200, "<"},
             {"PUT", "/api/cards/1/relays/1/value", "1", bearer(wall), 403, nur_lesen},
             {"POST", "/api/cards/1/relays/1", R"({"state":"on"})", bearer(wall), 403, nur_lesen},
             {"POST", "/api/cards/1", R"({"pattern":"11111111"})", bearer(wall), 403, nur_lesen},
             {"POST", "/api/cards/1", R"({"pattern":"11111111"})",
              "Authorization: Basic " + std::string("dTp3YWxsLWRpc3BsYXktc2VjcmV0LTAxMjM=") +
                  "\r\n",
              403, nur_lesen},
             {"PUT", "/api/cards/1/relays/2/value", "1", bearer(ci), 200, "1"},
             {"PUT", "/api/cards/1/relays/3/value", "1", bearer(alt), 200, "1"},
             {"PUT", "/api/cards/1/relays/4/value", "1", bearer(ci + "x"), 401, "a token"},
             {"PUT", "/api/cards/1/relays/4/value", "1", bearer(wall + ci), 401, "a token"},
         }) {
        SCOPED_TRACE(c.methode + " " + c.pfad + " " + c.kopf);
        const http_antwort a = HTTP(d.port, c.methode, c.pfad, c.koerper, c.kopf);
        EXPECT_EQ(a.status, c.status) << a.koerper;
        EXPECT_NE(a.koerper.find(c.grund), std::string::npos) << a.koerper;
    }
    // Wrong tokens of every length around the secret's are refused alike.
    for (std::size_t n = 0; n <= ci.size() + 2; ++n) {
        // The lengths run from 0 to 23 for the 21 characters of the secret. Shorter ones are true
        // prefixes, and longer ones are the secret followed by its own beginning, such as a "c" at
        // 22.
        std::string falsch = (ci + ci).substr(0, n);
        // At the full length the text would be the valid secret, so its last character is
        // replaced.
        if (n == ci.size()) {
            falsch.back() = '!';
        }
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/5/value", "1", bearer(falsch)).status,
                  401)
            << n;
    }
    const json h = json::parse(HTTP(d.port, "GET", "/api/history", "", bearer(wall)).koerper);
    // Two accepted switches and the start's find. The read token fetches them, and index 0 is the
    // later switch, made with the token file's secret.
    ASSERT_EQ(h["changes"].size(), 3U) << h;
    EXPECT_EQ(h["changes"][0]["source"]["token"], "token-file");
    EXPECT_EQ(h["changes"][1]["source"]["token"], "ci");
    EXPECT_EQ(d.stop(), 0);
    // Two sets reached the chain, nothing for the refused ones.
    const std::vector<std::string> frames = stop_sim(sim);
    // The first byte 03 marks a set frame, as in set_frame(); the reads on the line begin
    // differently and are not counted.
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string &f) { return f.rfind("03 ", 0) == 0; }),
              2)
        << testing::PrintToString(frames);
    for (const std::string &geheim : {wall, ci, alt}) {
        EXPECT_EQ(d.log().find(geheim), std::string::npos) << d.log();
    }
}

// The [[token]] tables are read strictly, and no reason tells a secret.
TEST(Tokens, WrongTokenTablesAreRefusedAtTheStart) {
    const std::string dir = temp_dir();
    // Both files hold the same secret on purpose, for the row in which the tokens x and y collide.
    const std::string a = secret_file(dir, "a", "secret-a-1");
    const std::string b = secret_file(dir, "b", "secret-a-1");
    const std::string offen = dir + "/open";
    std::ofstream(offen) << "secret-open\n";
    // Readable by others, unlike what secret_file() makes, so that the rows using it are refused
    // with the advice to chmod.
    ASSERT_EQ(chmod(offen.c_str(), 0644), 0);
    struct fall {
        std::string toml;
        std::string grund;
    };
    auto eintrag = [](const std::string &rest) { return "[[token]]\n" + rest + "\n"; };
    for (const fall &c : std::vector<fall>{
             {eintrag("right = \"read\"\nfile = \"" + a + "\""), "needs a name"},
             {eintrag("name = \"x y\"\nright = \"read\"\nfile = \"" + a + "\""), "needs a name"},
             {eintrag("name = \"x\"\nfile = \"" + a + "\""), "needs right = \"read\" or"},
             {eintrag("name = \"x\"\nright = \"admin\"\nfile = \"" + a + "\""), "needs right"},
             {eintrag("name = \"x\"\nright = \"read\""), "needs its secret from file"},
             {eintrag("name = \"x\"\nright = \"read\"\nfile = \"" + a + "\"\ncredential = \"c\""),
              "(one of them)"},
             {eintrag("name = \"x\"\nright = \"read\"\ncredential = \"c\""),
              "needs the unit's LoadCredential="},
             {eintrag("name = \"x\"\nright = \"read\"\nfile = \"" + offen + "\""), "chmod 600"},
             {eintrag("name = \"x\"\nright = \"read\"\nfile = \"" + a + "\"\nsecret = \"s\""),
              "unknown key secret"},
             {eintrag("name = \"x\"\nright = true\nfile = \"" + a + "\""), "must be a string"},
             {"token = \"s3cret\"\n", "token must be [[token]] tables"},
             {eintrag("name = \"x\"\nright = \"read\"\nfile = \"" + a + "\"") +
                  eintrag("name = \"x\"\nright = \"switch\"\nfile = \"" + dir + "/c\""),
              "cannot read"},
             {eintrag("name = \"x\"\nright = \"read\"\nfile = \"" + a + "\"") +
                  eintrag("name = \"y\"\nright = \"switch\"\nfile = \"" + b + "\""),
              "the tokens 'x' and 'y' have the same secret"},
             {eintrag("name = \"x\"\nright = \"read\"\nfile = \"" + a + "\"") +
                  eintrag("name = \"x\"\nright = \"switch\"\nfile = \"" + offen + "\""),
              "chmod 600"},
         }) {
        SCOPED_TRACE(c.toml);
        run_result r = run_process({MOVELTAD_BIN, "--config", config(c.toml)}, 5000);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.grund), std::string::npos) << r.err;
        // The three secrets written to files above begin with "secret-", so one search covers
        // them. The hyphen keeps the word "secret" in the reasons themselves from matching.
        EXPECT_EQ(r.err.find("secret-"), std::string::npos) << r.err;
    }
}

// --history-size bounds what is kept, in memory and across a restart.
TEST(History, TheBoundHoldsAcrossARestart) {
    sim_process sim = start_sim({});
    const std::string state = temp_dir();
    for (int lauf = 0; lauf < 2; ++lauf) {
        daemon_process d(
            {"-d", sim.device, "--poll", "0", "--state-dir", state, "--history-size", "3"});
        ASSERT_TRUE(d.ready()) << d.log();
        for (const char *wert : {"1", "0", "1", "0", "1"}) {
            ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/6/value", wert).status, 200);
        }
        // The limit is far above the bound, so the three entries returned are due to
        // --history-size and not to the query.
        const json h = get(d, "/api/history?limit=100");
        EXPECT_EQ(h["kept"], 3);
        ASSERT_EQ(h["changes"].size(), 3U) << h;
        // Each run adds six entries, so the newest is number 6 after the first and 12 after the
        // second: the numbering goes on although older entries were dropped. The second run starts
        // with relay 6 still on, and its first "1" is counted all the same.
        EXPECT_EQ(h["changes"][0]["seq"], 6 + 6 * lauf) << "the start's find and five sets a run";
        EXPECT_EQ(d.stop(), 0);
    }
    // On disk at most twice the bound, in the file and its .1.
    std::size_t zeilen = 0;
    std::size_t dateien = 0;
    DIR *dir = opendir(state.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        // The state directory may hold other files as well, and readdir() also returns "." and
        // "..".
        if (name.rfind("history-", 0) == 0) {
            ++dateien;
            std::ifstream f(state + "/" + name);
            for (std::string z; std::getline(f, z);) {
                ++zeilen;
            }
        }
    }
    closedir(dir);
    EXPECT_GE(dateien, 1U);
    EXPECT_LE(dateien, 2U);
    EXPECT_LE(zeilen, 6U);
    // The lower limit matters as much as the upper: the three entries of the bound must still be
    // on disk after the last stop.
    EXPECT_GE(zeilen, 3U);
}

// A pulse that outlives a kill still names its request when it goes back.
TEST(History, APutBackAfterARestartNamesTheRequestThatStartedIt) {
    sim_process sim = start_sim({});
    const std::string state = temp_dir();
    // Declared outside the block because the request is compared after the first service is gone.
    std::string puls;
    {
        daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", state});
        ASSERT_TRUE(d.ready()) << d.log();
        const http_antwort a =
            HTTP(d.port, "POST", "/api/cards/1/relays/5", R"({"state":"on","for":"1s"})");
        ASSERT_EQ(a.status, 200) << a.koerper;
        puls = json::parse(a.koerper)["changes"][0]["request"].get<std::string>();
        // Killed right after the answer, while the pulse of one second is still running, so the
        // put-back is left to the second service.
        d.kill9();
    }
    daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", state});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(until([&] { return newest(d, "hold").is_object(); })) << get(d, "/api/history");
    const json c = newest(d, "hold");
    EXPECT_EQ(c["source"]["cause"], puls);
    EXPECT_EQ(c["relays"], json::array({5}));
    EXPECT_EQ(c["after"], "00000000");
}

// A power cut that the poll finds is recorded as found, before and after.
TEST(History, APowerCutFoundByThePollIsRecorded) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--poll", "100ms"});
    ASSERT_TRUE(d.ready()) << d.log();
    // A relay has to be on before the cut, or the poll would find nothing changed.
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    // The signal makes the simulated chain turn its relays off, as a power cut does, without the
    // service being told.
    ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
    ASSERT_TRUE(until([&] {
        const json c = newest(d, "found");
        // The start's read is a found entry too, but its before is null. Asking for a known before
        // waits for the poll's entry.
        return c.is_object() && !c["before"].is_null();
    })) << get(d, "/api/history");
    const json c = newest(d, "found");
    EXPECT_EQ(c["before"], "00000010");
    EXPECT_EQ(c["after"], "00000000");
    // Only the relay that changed is listed, whereas a first find with nothing known before counts
    // for every relay.
    EXPECT_EQ(c["relays"], json::array({2}));
}
