// moveltad, the real daemon, against the virtual chain over HTTP on
// 127.0.0.1: what it sends on the line, what it answers, what it refuses.
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

// A run of the daemon that ends at once (a wrong command line).
run_result daemon_run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {MOVELTAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, 5000);
}

} // namespace

TEST(Daemon, StartsWithQueriesOnlyAndServesTheCards) {
    sim_process sim = start_sim({"-n", "2", "-I", "0x10", "-R", "5,0"});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    http_antwort a = HTTP(d.port, "GET", "/api/cards");
    ASSERT_EQ(a.status, 200);
    json j = json::parse(a.koerper);
    EXPECT_EQ(j["device"], sim.device);
    EXPECT_EQ(j["online"], true);
    ASSERT_EQ(j["cards"].size(), 2u);
    EXPECT_EQ(j["cards"][0], json::parse(R"({"card":1,"info":16,"pattern":"00000101",
        "relays":[true,false,true,false,false,false,false,false],
        "names":[null,null,null,null,null,null,null,null]})"));
    EXPECT_EQ(j["cards"][1]["pattern"], "00000000");
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards/1/relays/3/value").koerper, "1");
    EXPECT_EQ(d.stop(), 0);
    // Starting and stopping switched nothing: the scan and one query a card.
    EXPECT_EQ(stop_sim(sim), (std::vector<std::string>{init_frame, get_card_1, "02 02 00 00"}));
}

TEST(Daemon, ASwitchIsOneExchangeAndAnsweredWithTheConfirmedState) {
    sim_process sim = start_sim({"-R", "5"});
    // Trusted for the test's whole length, however slow the machine.
    daemon_process d({"-d", sim.device, "--trust", "1h"});
    ASSERT_TRUE(d.ready()) << d.log();
    http_antwort a = HTTP(d.port, "POST", "/api/cards/1", R"({"pattern":"1111xxxx"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["pattern"], "11110101");
    a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "0");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.koerper, "0");
    EXPECT_NE(a.kopf.find("Content-Type: text/plain"), std::string::npos) << a.kopf;
    EXPECT_EQ(json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"], "11110100");
    d.stop();
    // No read before a set: the daemon knows the state, confirmed lately.
    EXPECT_EQ(stop_sim(sim),
              (std::vector<std::string>{init_frame, get_card_1, "03 01 f5 f7", "03 01 f4 f6"}));
}

TEST(Daemon, BadRequestsAreRefusedAndReachNothing) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    struct row {
        const char *methode;
        const char *pfad;
        std::string koerper;
        int status;
    };
    for (const row &c : std::vector<row>{
             {"POST", "/api/cards/1", R"({"pattern":"1111"})", 400},
             {"POST", "/api/cards/1", R"({"pattern":"1111111q"})", 400},
             {"POST", "/api/cards/1", "not json", 400},
             {"POST", "/api/cards/1", R"({"pattern":11111111})", 400},
             {"PUT", "/api/cards/1/relays/1/value", "1\n", 400},
             {"PUT", "/api/cards/1/relays/1/value", "on", 400},
             {"PUT", "/api/cards/1/relays/9/value", "1", 404},
             {"PUT", "/api/cards/1/relays/0/value", "1", 404},
             {"GET", "/api/cards/2", "", 404},
             {"GET", "/api/cards/256", "", 404},
             {"GET", "/api/cards/-1", "", 404},
             {"GET", "/nothing", "", 404},
             {"DELETE", "/api/cards/1", "", 405},
             {"POST", "/api/cards", "", 405},
             {"PUT", "/api/cards/1", R"({"pattern":"11111111"})", 405},
             {"POST", "/api/cards/1", std::string(5000, ' '), 413},
         }) {
        SCOPED_TRACE(std::string(c.methode) + " " + c.pfad);
        http_antwort a = HTTP(d.port, c.methode, c.pfad, c.koerper);
        EXPECT_EQ(a.status, c.status) << a.koerper;
        EXPECT_TRUE(json::parse(a.koerper, nullptr, false).contains("error")) << a.koerper;
    }
    d.stop();
    EXPECT_EQ(stop_sim(sim), (std::vector<std::string>{init_frame, get_card_1}));
}

TEST(Daemon, HoldsTheLineAndIsNamedAsItsHolder) {
    // A service that cannot lend the line (no runtime directory) holds it
    // as any other program would.
    sim_process sim = start_sim({});
    setenv("RUNTIME_DIRECTORY", "/dev/null/none", 1);
    daemon_process d({"-d", sim.device});
    unsetenv("RUNTIME_DIRECTORY");
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_NE(d.log().find("the line is not lent: cannot make /dev/null/none"), std::string::npos)
        << d.log();
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Sindabor.bin: " + sim.device + " is held by process " +
                         std::to_string(d.pid()) + " (moveltad)\n");
}

TEST(Daemon, AKilledDaemonRestartsWithoutSwitching) {
    sim_process sim = start_sim({"-R", "0x81"});
    {
        daemon_process d({"-d", sim.device});
        ASSERT_TRUE(d.ready()) << d.log();
        d.kill9();
    }
    daemon_process again({"-d", sim.device});
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_EQ(json::parse(HTTP(again.port, "GET", "/api/cards/1").koerper)["pattern"], "10000001");
    again.stop();
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
}

TEST(Daemon, ALineMissingAtStartIsServedAsDownUntilItComes) {
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    daemon_process d({"-d", link});
    ASSERT_TRUE(d.ready(503)) << d.log();
    http_antwort karten = HTTP(d.port, "GET", "/api/cards");
    EXPECT_EQ(karten.status, 200);
    EXPECT_EQ(json::parse(karten.koerper)["online"], false);
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards/1").status, 503);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 503);
    // The line comes: within its second of retrying, the daemon serves it.
    sim_process sim = start_sim({"--link", link, "-R", "3"});
    ASSERT_TRUE(d.ready(200)) << d.log();
    EXPECT_EQ(json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"], "00000011");
    d.stop();
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
    rmdir(dir.c_str());
}

TEST(Daemon, AScanAnswerThatComesLateIsNeverReadAsTheCardsAnswers) {
    // Twenty cards whose scan answer comes six frames at a time, with a
    // pause between the pieces: past the program's 10 ms idle limit, or
    // past the service's own, for the first answer or for every one.
    struct row {
        const char *gap_us;
        bool once;
        bool up;
    };
    for (const row &c :
         {row{"30000", false, true}, row{"150000", true, true}, row{"150000", false, false}}) {
        SCOPED_TRACE(std::string(c.gap_us) + (c.once ? " once" : " always"));
        std::vector<std::string> args = {"-n", "20", "-f", "split=24", "-c", "1", "-G", c.gap_us};
        if (c.once) {
            args.insert(args.end(), {"-N", "1"});
        }
        sim_process sim = start_sim(args);
        daemon_process d({"-d", sim.device, "--poll", "0"});
        if (c.up) {
            ASSERT_TRUE(d.ready()) << d.log();
            const json j = json::parse(HTTP(d.port, "GET", "/api/cards").koerper);
            ASSERT_EQ(j["cards"].size(), 20u) << d.log();
            for (const json &k : j["cards"]) {
                EXPECT_EQ(k["pattern"], "00000000") << k;
            }
        } else {
            // Never the whole chain: down, and it says why.
            json j;
            EXPECT_TRUE(until(
                [&] {
                    j = json::parse(HTTP(d.port, "GET", "/api/cards").koerper, nullptr, false);
                    return d.log().find(", 3 times: the line stays down") != std::string::npos &&
                           j.is_object() &&
                           j.value("reason", "").rfind(sim.device + ": scan: ", 0) == 0;
                },
                10000))
                << j << d.log();
            EXPECT_EQ(j["online"], false);
            EXPECT_EQ(HTTP(d.port, "GET", "/api/cards/1").status, 503);
        }
        EXPECT_EQ(d.stop(), 0);
        // Scans, then each card read once: none read again, or taken from
        // the scan's rest.
        std::vector<std::string> reads, want;
        for (const std::string &f : stop_sim(sim)) {
            if (f != init_frame) {
                reads.push_back(f);
            }
        }
        for (unsigned k = 1; c.up && k <= 20; ++k) {
            char text[16];
            std::snprintf(text, sizeof text, "02 %02x 00 %02x", k, 2 ^ k);
            want.push_back(text);
        }
        EXPECT_EQ(reads, want) << d.log();
        EXPECT_EQ(d.log().find("unknown code"), std::string::npos) << d.log();
    }
}

TEST(Daemon, ATokenGuardsEveryRouteButHealth) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string token = dir + "/token";
    std::ofstream(token) << "s3cret-token\n";
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    daemon_process d({"-d", sim.device, "--token-file", token});
    ASSERT_TRUE(d.ready()) << d.log();
    http_antwort ohne = HTTP(d.port, "GET", "/api/cards");
    EXPECT_EQ(ohne.status, 401);
    EXPECT_NE(ohne.kopf.find("WWW-Authenticate: Basic"), std::string::npos) << ohne.kopf;
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards", "", "Authorization: Bearer wrong\r\n").status, 401);
    EXPECT_EQ(
        HTTP(d.port, "GET", "/api/cards", "", "Authorization: Bearer s3cret-token\r\n").status,
        200);
    // Basic with the token as the password: "user:s3cret-token".
    EXPECT_EQ(
        HTTP(d.port, "GET", "/api/cards", "", "Authorization: Basic dXNlcjpzM2NyZXQtdG9rZW4=\r\n")
            .status,
        200);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 401);
    d.stop();
    EXPECT_EQ(stop_sim(sim), (std::vector<std::string>{init_frame, get_card_1}));
    std::remove(token.c_str());
    rmdir(dir.c_str());
}

TEST(Daemon, AWrongCommandLineOrConfigIsStatusTwo) {
    const std::string dir = temp_dir();
    const std::string open_token = dir + "/open-token";
    std::ofstream(open_token) << "x\n";
    ASSERT_EQ(chmod(open_token.c_str(), 0644), 0);
    const std::string group_token = dir + "/group-token";
    std::ofstream(group_token) << "x\n";
    ASSERT_EQ(chmod(group_token.c_str(), 0640), 0);
    const std::string bad_config = dir + "/bad.toml";
    std::ofstream(bad_config) << "device = 5\n";
    const std::string bad_relay = dir + "/relay.toml";
    std::ofstream(bad_relay) << "[[relay]]\ncard = 1\nrelay = 9\nname = \"pump\"\n";
    const std::string twice = dir + "/twice.toml";
    std::ofstream(twice) << "[[relay]]\ncard = 1\nrelay = 3\nname = \"pump\"\n"
                            "[[relay]]\ncard = 1\nrelay = 3\nname = \"fan\"\n";
    const std::string card256 = dir + "/card256.toml";
    std::ofstream(card256) << "[[relay]]\ncard = 256\nrelay = 1\nname = \"pump\"\n";
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = dir + "/empty";
    std::ofstream(empty) << " \r\n";
    ASSERT_EQ(chmod(empty.c_str(), 0600), 0);
    const std::string open_password = dir + "/open-password";
    std::ofstream(open_password) << "pw\n";
    ASSERT_EQ(chmod(open_password.c_str(), 0640), 0);
    const std::string mqtt = "mqtt://127.0.0.1:1";
    struct row {
        std::vector<std::string> args;
        std::string reason;
    };
    for (const row &c : std::vector<row>{
             {{"--listen", "0.0.0.0:8080"}, "an address beyond loopback needs --token-file"},
             {{"--listen", "localhost"}, "is not ADDR:PORT"},
             {{"--poll", "soon"}, "--poll: 'soon' is no duration"},
             {{"--max-streams", "0"}, "--max-streams: '0' is not a number from 1 to 4096"},
             {{"--max-streams", "4097"}, "--max-streams: '4097' is not a number from 1 to 4096"},
             {{"--token-file", open_token}, "may be read by its group or others"},
             {{"--token-file", group_token}, "may be read by its group or others"},
             {{"--config", bad_config}, "device: expected a string, got an integer"},
             {{"--config", bad_relay}, "each [[relay]] needs card"},
             {{"--config", dir + "/none.toml"},
              "--config: cannot read " + dir + "/none.toml: No such file"},
             {{"--config", dir}, "--config: " + dir + " is not a regular file"},
             {{"--config", twice}, "card 1 relay 3 is named twice"},
             {{"--config", card256}, "each [[relay]] needs card (0 to 255)"},
             {{"--token-file", dir}, dir + " is not a regular file"},
             {{"--token-file", fifo}, fifo + " is not a regular file"},
             {{"--token-file", dir + "/none"},
              "cannot read " + dir + "/none: No such file or directory"},
             {{"--token-file", empty}, "holds nothing"},
             {{"--mqtt", mqtt, "--mqtt-password-file", open_password},
              "--mqtt-password-file: " + open_password + " may be read by its group"},
             {{"--mqtt", mqtt, "--mqtt-password-file", fifo}, "is not a regular file"},
             {{"--mqtt", mqtt, "--mqtt-prefix", "a/+"},
              "--mqtt-prefix: 'a/+' must be topic levels"},
             {{"--mqtt", mqtt, "--mqtt-prefix", "#"}, "--mqtt-prefix"},
             {{"--mqtt", mqtt, "--mqtt-prefix", "a//b"}, "--mqtt-prefix"},
             {{"--mqtt", mqtt, "--mqtt-prefix", "/a"}, "--mqtt-prefix"},
             {{"--mqtt", mqtt, "--mqtt-prefix", "a/"}, "--mqtt-prefix"},
             {{"--mqtt", mqtt, "--discovery-prefix", "+"}, "--discovery-prefix: '+'"},
             {{"--mqtt", "mqtt://host/path"}, "--mqtt: 'mqtt://host/path' is not"},
             // The highest port is a port; one past it, and 0, are not.
             {{"--mqtt", "mqtt://127.0.0.1:65535", "--mqtt-prefix", "#"}, "--mqtt-prefix"},
             {{"--mqtt", "mqtt://127.0.0.1:65536"}, "--mqtt: 'mqtt://127.0.0.1:65536' is not"},
             {{"--mqtt", "mqtt://127.0.0.1:0"}, "--mqtt: 'mqtt://127.0.0.1:0' is not"},
             {{"--nothing"}, "unknown option --nothing"},
             {{"extra"}, "unexpected operand 'extra'"},
         }) {
        SCOPED_TRACE(c.args.back());
        run_result r = daemon_run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.timed_out) << "a FIFO must not hold the start";
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    for (const char *f : {"open-token", "group-token", "bad.toml", "relay.toml", "twice.toml",
                          "card256.toml", "fifo", "empty", "open-password"}) {
        std::remove((dir + "/" + f).c_str());
    }
    rmdir(dir.c_str());
}

TEST(Daemon, AnAddressInUseEndsTheStartBeforeTheLineIsTouched) {
    sim_process sim = start_sim({});
    int port = 0;
    const int s = listen_on_free_port(port);
    ASSERT_GE(s, 0);
    const std::string wo = "127.0.0.1:" + std::to_string(port);
    run_result r = daemon_run({"-d", sim.device, "--listen", wo});
    close(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "moveltad: cannot listen on " + wo + ": Address already in use\n");
    // Not even the start's queries went out.
    EXPECT_EQ(stop_sim(sim), std::vector<std::string>{});
}

TEST(Daemon, WithoutARandomSourceAPatternWithRIsRefusedAndNothingIsSent) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--poll", "0"}, "127.0.0.1", SYS_getrandom);
    if (!d.ready()) {
        if (d.stop() == 125) {
            GTEST_SKIP() << "no seccomp filter on this architecture";
        }
        FAIL() << d.log();
    }
    http_antwort a = HTTP(d.port, "POST", "/api/cards/1", R"({"pattern":"0000000r"})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(json::parse(a.koerper)["error"], "no random source for 'r'");
    // Without an 'r' nothing needs it.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(sets_only(stop_sim(sim)), std::vector<std::string>{"03 01 01 03"});
}

TEST(Daemon, ThePackagesExampleConfigIsTaken) {
    sim_process sim = start_sim({});
    daemon_process d({"--config", MOVELTA_BEISPIEL, "-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    json karte = json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper);
    EXPECT_EQ(karte["names"][2], "pump");
    EXPECT_EQ(d.stop(), 0);
}

TEST(Daemon, TheConfigFileNamesRelaysAndTheCommandLineWins) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string config = dir + "/moveltad.toml";
    std::ofstream(config) << "device = \"/dev/no-such-line\"\npoll = \"0\"\n"
                             "[[relay]]\ncard = 1\nrelay = 3\nname = \"pump\"\n";
    daemon_process d({"--config", config, "-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    json karte = json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper);
    EXPECT_EQ(karte["names"], json::parse(R"([null,null,"pump",null,null,null,null,null])"));
    d.stop();
    std::remove(config.c_str());
    rmdir(dir.c_str());
}

TEST(Daemon, ALostLineIsServedAsDownAndReadAgainWhenItIsBack) {
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    auto sim = std::make_unique<sim_process>(start_sim({"--link", link, "-R", "1"}));
    daemon_process d({"-d", link, "--poll", "100ms"});
    ASSERT_TRUE(d.ready()) << d.log();
    // The chain goes away (an adapter unplugged): a poll finds the line lost.
    stop_sim(*sim);
    sim.reset();
    ASSERT_TRUE(d.ready(503)) << d.log();
    // The reason names the device, whichever way the loss was seen.
    EXPECT_NE(HTTP(d.port, "GET", "/healthz").koerper.find(link), std::string::npos)
        << HTTP(d.port, "GET", "/healthz").koerper;
    http_antwort karten = HTTP(d.port, "GET", "/api/cards");
    EXPECT_EQ(karten.status, 200);
    json j = json::parse(karten.koerper);
    EXPECT_EQ(j["online"], false);
    EXPECT_EQ(j["cards"][0]["pattern"], "00000001") << "the cards as last known";
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 503);
    // Plugged in again under the same name, its state changed meanwhile:
    // the daemon scans and reads it anew.
    sim = std::make_unique<sim_process>(start_sim({"--link", link, "-R", "0x80"}));
    ASSERT_TRUE(d.ready(200)) << d.log();
    EXPECT_EQ(json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"], "10000000");
    d.stop();
    EXPECT_TRUE(sets_only(stop_sim(*sim)).empty());
    EXPECT_NE(d.log().find("line lost"), std::string::npos) << d.log();
    rmdir(dir.c_str());
}

TEST(Daemon, SlowClientsDoNotDelayOthers) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    // 150 clients that never finish their request or send garbage, and 150
    // more that connect and say nothing: 300 connections at once.
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        int s = connect_to(d.port);
        ASSERT_GE(s, 0);
        const char *half =
            i % 2 ? "GET /api/cards HTTP/1.1\r\nHost: 127.0.0.1\r\n" : "\x16\x03\x01garbage";
        if (i < 150) {
            ASSERT_GT(send(s, half, std::strlen(half), MSG_NOSIGNAL), 0);
        }
        slow.push_back(s);
    }
    auto start = std::chrono::steady_clock::now();
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(seconds, 1.0);
    for (int s : slow) {
        close(s);
    }
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200) << "still serving";
    EXPECT_EQ(d.stop(), 0);
}

TEST(Daemon, APulseJournaledAheadOfTheClockLastsNoLongerThanItself) {
    const std::string dir = temp_dir();
    sim_process sim = start_sim({"-R", "0"});
    const std::vector<std::string> args = {"-d",          sim.device, "--poll", "0",
                                           "--state-dir", dir,        "--id",   "p"};
    daemon_process d(args);
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/3", R"({"state":"on","for":"2s"})").status,
              200);
    d.kill9();
    // The clock is set back a day before the start again: every wall-clock
    // time in the file lies a day ahead of it.
    const std::string datei = dir + "/holds-p.json";
    json j;
    {
        std::ifstream in(datei);
        j = json::parse(in, nullptr, false);
    }
    ASSERT_TRUE(j.is_array()) << j;
    for (json &e : j) {
        for (const char *feld : {"due_ms", "from_ms"}) {
            if (e.contains(feld)) {
                e[feld] = e[feld].get<long long>() + 86400000;
            }
        }
    }
    std::ofstream(datei) << j.dump() << "\n";
    daemon_process again(args);
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_TRUE(until(
        [&] {
            const json k =
                json::parse(HTTP(again.port, "GET", "/api/cards/1").koerper, nullptr, false);
            return k.is_object() && k["pattern"] == "00000000";
        },
        6000))
        << "the pulse of 2 s still holds its relay on";
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(sets_only(stop_sim(sim)),
              (std::vector<std::string>{set_frame(1, 0x04), set_frame(1, 0x00)}));
    for (const char *name : {"/holds-p.json", "/covers-p.json", "/history-p.jsonl"}) {
        std::remove((dir + name).c_str());
    }
    rmdir(dir.c_str());
}

TEST(Daemon, APulsePutsBackAndANewerCommandCancelsIt) {
    sim_process sim = start_sim({"-R", "0x01"});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    auto pattern = [&] {
        return json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"];
    };
    // Relay 2 on for 300 ms, then back off by itself.
    auto start = std::chrono::steady_clock::now();
    http_antwort a =
        HTTP(d.port, "POST", "/api/cards/1/relays/2", R"({"state":"on","for":"300ms"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["pattern"], "00000011");
    while (pattern() != "00000001" &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(pattern(), "00000001");
    EXPECT_GE(seconds, 0.3);
    EXPECT_LT(seconds, 1.5);
    // A pulse that a newer command overtakes: relay 1 off for 300 ms, but
    // set off for good meanwhile, so nothing goes back.
    EXPECT_EQ(
        HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"toggle","for":"300ms"})").status,
        200);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "0").status, 200);
    // Past the pulse's end, nothing may happen: the waiting is the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pattern(), "00000000");
    // A pulse still running at SIGTERM is put back before the end.
    EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/8", R"({"state":"on","for":"1h"})").status,
              200);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(sets_only(stop_sim(sim)),
              (std::vector<std::string>{"03 01 03 01", "03 01 01 03", "03 01 00 02", "03 01 00 02",
                                        "03 01 80 82", "03 01 00 02"}));
}

TEST(Daemon, ARelayCommandRefusesWhatItCannotRead) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    for (const char *body : {R"({"state":"up"})", R"({"state":"on","for":"soon"})",
                             R"({"state":"on","for":"0"})", R"({"state":true})", "{}", "on"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/1", body).status, 400);
    }
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards/1/relays/1").status, 405);
    EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/1/other", "{}").status, 404);
    d.stop();
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
}

TEST(Daemon, ACardThatFailsIsAGatewayTimeoutNotALostLine) {
    // The card answers queries but not sets.
    sim_process sim = start_sim({"-f", "silence", "-c", "3"});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
    EXPECT_EQ(a.status, 504);
    EXPECT_EQ(json::parse(a.koerper)["error"], "card 1: no answer within 20 ms");
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200) << "the line is still up";
    EXPECT_NE(HTTP(d.port, "GET", "/metrics").koerper.find("\nmovelta_exchange_failures_total 1\n"),
              std::string::npos);
}

TEST(Daemon, ReadinessAndStoppingAreToldToSystemd) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string path = dir + "/notify";
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    daemon_process d({"-d", sim.device});
    unsetenv("NOTIFY_SOCKET");
    auto next = [&] {
        struct pollfd p = {s, POLLIN, 0};
        char text[256] = {};
        if (poll(&p, 1, 5000) != 1 || recv(s, text, sizeof text - 1, 0) <= 0) {
            return std::string();
        }
        return std::string(text);
    };
    // Ready once it listens: a request right after it is served.
    EXPECT_EQ(next(), "READY=1");
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards").status, 200);
    EXPECT_TRUE(d.signal(SIGTERM));
    EXPECT_EQ(next(), "STOPPING=1");
    EXPECT_EQ(d.stop(), 0);
    close(s);
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(Daemon, EventsTellEveryChangeAsItHappens) {
    sim_process sim = start_sim({"-n", "2", "-R", "0,1"});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    int s = connect_to(d.port);
    ASSERT_GE(s, 0);
    const std::string anfrage = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(s, anfrage.data(), anfrage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(anfrage.size()));
    std::string strom;
    // Reads until the stream holds piece, or ends.
    auto bis = [&](const std::string &piece) {
        char puffer[4096];
        for (int i = 0; i < 100 && strom.find(piece) == std::string::npos; ++i) {
            struct pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                ssize_t n = recv(s, puffer, sizeof puffer, 0);
                if (n <= 0) {
                    return false;
                }
                strom.append(puffer, static_cast<std::size_t>(n));
            }
        }
        return strom.find(piece) != std::string::npos;
    };
    // On connecting: every card, then the line.
    ASSERT_TRUE(bis("event: line\ndata: {\"online\":true,\"reason\":null}\n\n")) << strom;
    EXPECT_NE(strom.find("text/event-stream"), std::string::npos) << strom;
    EXPECT_NE(strom.find("retry: 2000\n\n"), std::string::npos) << strom;
    EXPECT_NE(strom.find(R"("card":1)"), std::string::npos) << strom;
    EXPECT_NE(strom.find(R"("card":2)"), std::string::npos) << strom;
    EXPECT_NE(strom.find(R"({"online":true,"reason":null})"), std::string::npos) << strom;
    // A change by another client comes within a moment.
    strom.clear();
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/2/relays/8/value", "1").status, 200);
    EXPECT_TRUE(bis(R"("pattern":"10000001")")) << strom;
    EXPECT_NE(strom.find("event: card"), std::string::npos) << strom;
    // Stopping with a listener: the stream ends, the daemon too.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    close(s);
}
