// Who switched what, end to end: every cause the service knows, each with
// the set frame the chain saw and the history's entry that names it; the
// event stream and the metrics; the history across a restart.
#include "dienstprozess.h"
#include "prozess.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

std::string config(const std::string &text) {
    const std::string path = temp_dir() + "/history.toml";
    std::ofstream(path) << text;
    return path;
}

json get(const daemon_process &d, const std::string &path) {
    return json::parse(HTTP(d.port, "GET", path).koerper, nullptr, false);
}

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
    return nullptr;
}

// The set frame that sets card 1 to the pattern, as the chain logs it.
std::string set_frame(const std::string &pattern) {
    const unsigned wert = static_cast<unsigned>(std::stoul(pattern, nullptr, 2));
    char text[16];
    std::snprintf(text, sizeof text, "03 01 %02x %02x", wert, 0x03 ^ 0x01 ^ wert);
    return text;
}

std::string read_until(int s, const std::string &text) {
    std::string got;
    char puffer[4096];
    const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < bis) {
        struct pollfd p = {s, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 100) == 1 && (n = recv(s, puffer, sizeof puffer, 0)) > 0) {
            got.append(puffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

const char *const regeln = "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"100ms\"\n"
                           "[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                           "travel = \"300ms\"\ndead_time = \"100ms\"\n";

} // namespace

// http, interlock, hold, lent, cover (start, end, stop) and found: each
// one's frame reached the chain, and its entry names it.
TEST(History, EveryCauseIsRecordedWithItsFrame) {
    sim_process sim = start_sim({});
    const std::string state = temp_dir();
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--config", config(regeln), "--state-dir", state});
    ASSERT_TRUE(d.ready()) << d.log();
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
    ASSERT_EQ(antwort["changes"].size(), 1U) << antwort;
    const std::string erste = antwort["changes"][0]["request"].get<std::string>();
    c = newest(d, "http");
    EXPECT_EQ(c, antwort["changes"][0]);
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
    c = newest(d, "interlock");
    ASSERT_TRUE(c.is_object()) << get(d, "/api/history");
    EXPECT_EQ(c["relays"], json::array({1}));
    EXPECT_EQ(c["after"], "00000000");
    const json zwei = newest(d, "http");
    EXPECT_EQ(zwei["relays"], json::array({2}));
    EXPECT_EQ(zwei["after"], "00000010");
    EXPECT_EQ(zwei["source"]["page"], false) << "curl is no page";
    EXPECT_EQ(c["source"]["cause"], zwei["request"]);
    EXPECT_EQ(c["seq"].get<int>() + 1, zwei["seq"].get<int>());

    // hold: a pulse's put-back names the request that started it.
    a = HTTP(d.port, "POST", "/api/cards/1/relays/7", R"({"state":"on","for":"200ms"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string puls = json::parse(a.koerper)["changes"][0]["request"].get<std::string>();
    ASSERT_TRUE(until([&] { return newest(d, "hold").is_object(); })) << get(d, "/api/history");
    c = newest(d, "hold");
    EXPECT_EQ(c["source"]["cause"], puls);
    EXPECT_EQ(c["relays"], json::array({7}));
    EXPECT_EQ(c["before"], "01000010");
    EXPECT_EQ(c["after"], "00000010");

    // lent: a program's run through the line's socket, by its credentials.
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-f", "81"});
    EXPECT_EQ(r.status, 0) << r.err;
    c = newest(d, "lent");
    ASSERT_TRUE(c.is_object()) << get(d, "/api/history");
    EXPECT_EQ(c["source"]["uid"], getuid());
    EXPECT_GT(c["source"]["pid"].get<long>(), 0);
    EXPECT_NE(c["source"]["command"].get<std::string>().find(" -r 1 -f 81"), std::string::npos)
        << c;
    EXPECT_EQ(c["relays"], json::array({8}));
    EXPECT_EQ(c["after"], "10000010");

    // cover: its run's start, and its end by itself naming the start.
    a = HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"open"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_TRUE(until([&] {
        const json x = newest(d, "cover");
        return x.is_object() && x["source"]["step"] == "end";
    })) << get(d, "/api/history");
    const json ende = newest(d, "cover");
    const json start = changes(d, "?relay=3&limit=2")[1];
    EXPECT_EQ(start["source"], json::parse(R"({"kind":"cover","cover":"Blind","step":"start"})"));
    EXPECT_EQ(start["after"], "10000110");
    EXPECT_EQ(ende["source"]["cause"], start["request"]);
    EXPECT_EQ(ende["after"], "10000010");
    // ... and a stop, both relays off in one frame.
    a = HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"close"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    a = HTTP(d.port, "POST", "/api/covers/Blind", R"({"action":"stop"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    c = newest(d, "cover");
    EXPECT_EQ(c["source"]["step"], "stop");
    EXPECT_EQ(c["relays"], json::array({3, 4}));
    EXPECT_EQ(c["after"], "10000010");

    // Counted by cause.
    const std::string m = HTTP(d.port, "GET", "/metrics").koerper;
    EXPECT_NE(m.find("movelta_switches_total{source=\"http\"} 3\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"hold\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"lent\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"interlock\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"found\"} 1\n"), std::string::npos) << m;

    // Every entry but the start's find was a set frame on the line.
    const json alle = changes(d);
    EXPECT_EQ(d.stop(), 0);
    close(stream);
    const std::vector<std::string> frames = stop_sim(sim);
    for (const json &x : alle) {
        if (x["source"]["kind"] != "found") {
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
    EXPECT_EQ(changes(d, "?relay=6").size(), 4U);
    EXPECT_EQ(changes(d, "?relay=6&limit=3")[2]["card"], 2);
    EXPECT_EQ(changes(d, "?card=1&limit=1")[0]["relays"], json::array({6}));
    EXPECT_EQ(changes(d, "?since=2000-01-01T00:00:00Z").size(), 5U) << "two found, three set";
    EXPECT_EQ(changes(d, "?since=9999999999999").size(), 0U);
    for (const char *falsch : {"?card=x", "?relay=9", "?limit=0", "?since=now", "?who=me"}) {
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
        for (const char *wert : {"1", "0", "1"}) {
            ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", wert).status, 200);
        }
        vorher = changes(d);
        ASSERT_EQ(vorher.size(), 4U);
        // Killed: what was written is kept all the same.
        d.kill9();
    }
    daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", state});
    ASSERT_TRUE(d.ready()) << d.log();
    const json nachher = changes(d);
    ASSERT_EQ(nachher.size(), 5U) << nachher;
    EXPECT_EQ(nachher[0]["source"]["kind"], "found") << "the start's read";
    EXPECT_EQ(nachher[0]["seq"], vorher[0]["seq"].get<int>() + 1);
    for (std::size_t i = 0; i < vorher.size(); ++i) {
        EXPECT_EQ(nachher[i + 1], vorher[i]);
    }
}
