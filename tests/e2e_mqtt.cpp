// moveltad's MQTT side against Debian's real mosquitto on 127.0.0.1, used
// as Home Assistant would: discovery, command and state topics, the last
// will, a broker that restarts.
#include "dienstprozess.h"
#include "lauscher.h"
#include "makler.h"
#include "netzserver.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

std::size_t log_count(const std::string &log, const std::string &was) {
    std::size_t n = 0;
    for (std::size_t i = log.find(was); i != std::string::npos; i = log.find(was, i + 1)) {
        ++n;
    }
    return n;
}

std::size_t set_frames(const std::vector<std::string> &frames) {
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [](const std::string &f) { return f.rfind("03 ", 0) == 0; }));
}

// Messages published as fast as the broker takes them (QoS 1, in order,
// retained with behalten), as a chatty automation does; true once the
// broker has acknowledged all.
bool fluten(int port, const std::vector<std::pair<std::string, std::string>> &nachrichten,
            bool behalten = false) {
    mosquitto_lib_init();
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    std::atomic<std::size_t> bestaetigt{0};
    mosquitto_user_data_set(m, &bestaetigt);
    mosquitto_publish_callback_set(
        m, [](mosquitto *, void *cls, int) { ++*static_cast<std::atomic<std::size_t> *>(cls); });
    bool gut = mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
    for (const auto &[thema, text] : nachrichten) {
        gut = gut && mosquitto_publish(m, nullptr, thema.c_str(), static_cast<int>(text.size()),
                                       text.data(), 1, behalten) == MOSQ_ERR_SUCCESS;
    }
    gut = gut && until([&] { return bestaetigt == nachrichten.size(); }, 30000);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return gut;
}

// ON for relays 1 and 2 of card 1 in turn, n times, relay 2 last.
std::vector<std::pair<std::string, std::string>> wechsel(const std::string &base, int n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(base + "/1/" + std::to_string(1 + i % 2) + "/set", "ON");
    }
    return out;
}

std::string sperre_1_2(const std::string &totzeit = "300ms") {
    const std::string path = temp_dir() + "/interlock.toml";
    std::ofstream(path) << "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"" << totzeit
                        << "\"\n";
    return path;
}

} // namespace

// Most tests here begin alike: a broker, a chain and the service on both.
// A test that needs another broker or service makes its own.
class Mqtt : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_BROKER();
    }
    // The chain with its options, then the service on it and on the broker
    // (this test's own, unless it has one) as id with more of its options,
    // until it serves (or, with bedient false, until it is ready).
    void starten(const std::vector<std::string> &kette, const std::string &id,
                 const std::vector<std::string> &mehr = {}, bool bedient = true) {
        if (!b) {
            b.emplace();
        }
        sim.emplace(start_sim(kette));
        std::vector<std::string> args = {
            "-d", sim->device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(b->port), "--id", id};
        args.insert(args.end(), mehr.begin(), mehr.end());
        d.emplace(args);
        ASSERT_TRUE(d->ready()) << d->log();
        if (bedient) {
            // The service by the name SERVING tells the log of.
            const daemon_process &d = *this->d;
            SERVING(b->port, "movelta/" + id);
        }
    }
    std::optional<broker> b;
    std::optional<sim_process> sim;
    std::optional<daemon_process> d;
};

TEST_F(Mqtt, AFloodOfSwitchesEndsAsTheLastWantsAndLetsAnotherRelayThrough) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "flood", {"--poll", "0", "--config", sperre_1_2()}));
    // A thousand switches of two partners, each turning the other off with
    // a dead time, then a switch of another relay behind them.
    ASSERT_TRUE(fluten(b->port, wechsel("movelta/flood", 1000)));
    const http_antwort a = HTTP(d->port, "PUT", "/api/cards/1/relays/3/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(d->port, "GET", "/api/cards/1").koerper)["pattern"] == "00000110";
    })) << "the last switch wins: "
        << HTTP(d->port, "GET", "/api/cards/1").koerper;
    EXPECT_EQ(d->stop(), 0);
    std::vector<std::string> sets;
    for (const std::string &f : stop_sim(*sim)) {
        if (f.rfind("03 ", 0) == 0) {
            sets.push_back(f);
        }
    }
    for (const std::string &f : sets) {
        const unsigned wert = std::stoul(f.substr(6, 2), nullptr, 16);
        EXPECT_NE(wert & 0x03, 0x03u) << f << ": both partners on";
    }
    // A turn per relay and burst, not one per message.
    EXPECT_LE(sets.size(), 40u);
    EXPECT_GE(sets.size(), 2u);
}

TEST_F(Mqtt, AStopIsAStopWhateverIsQueued) {
    ASSERT_NO_FATAL_FAILURE(
        starten({"-T"}, "stop", {"--poll", "0", "--trust", "1h", "--config", sperre_1_2("3s")}));
    // 1/1 on (after the start's scan and read), then 1/2: it turns 1/1 off
    // and waits the dead time (3 s), which holds the line meanwhile.
    ASSERT_TRUE(fluten(b->port, {{"movelta/stop/1/1/set", "ON"}}));
    ASSERT_TRUE(wait_for_frames(*sim, 2 + 1));
    ASSERT_TRUE(fluten(b->port, {{"movelta/stop/1/2/set", "ON"}}));
    ASSERT_TRUE(wait_for_frames(*sim, 2 + 1 + 1));
    auto wartend = [&] {
        const std::string m = HTTP(d->port, "GET", "/metrics").koerper;
        const std::size_t i = m.find("\nmovelta_requests_waiting ");
        return i != std::string::npos ? std::strtoul(m.c_str() + i + 26, nullptr, 10) : 0;
    };
    // Twenty HTTP clients waiting, then five thousand switches behind them.
    std::vector<http_antwort> antworten(20);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < antworten.size(); ++i) {
        clients.emplace_back([&, i] {
            antworten[i] = HTTP(d->port, "PUT",
                                "/api/cards/1/relays/" + std::to_string(1 + i % 2) + "/value", "1");
        });
    }
    EXPECT_TRUE(until([&] { return wartend() >= 20; }));
    std::thread flut([&] { fluten(b->port, wechsel("movelta/stop", 5000)); });
    EXPECT_TRUE(until([&] { return wartend() > 20; }));
    const double signal = monotonic_now();
    EXPECT_TRUE(d->signal(SIGTERM));
    for (std::thread &t : clients) {
        t.join();
    }
    // Each is answered: done before the stop, or 503 at once.
    std::size_t gestoppt = 0;
    for (const http_antwort &a : antworten) {
        EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status << " " << a.koerper;
        gestoppt +=
            a.status == 503 && a.koerper.find("the service is stopping") != std::string::npos;
    }
    EXPECT_GT(gestoppt, 0u);
    // Ended by itself, not killed after 10 s.
    EXPECT_EQ(d->stop(), 0) << d->log();
    flut.join();
    // The dead time under way is cut short: its relay never goes on. At
    // most the frame in flight, and a turn begun before the signal reached
    // the service.
    const std::vector<timed_frame> danach = after(timed_sets(stop_sim(*sim)), signal);
    EXPECT_LE(danach.size(), 2u) << "set frames after SIGTERM";
}

TEST_F(Mqtt, HomeAssistantFindsSwitchesAndSwitchesThem) {
    ASSERT_NO_FATAL_FAILURE(starten({"-R", "0x01"}, "bench"));
    {
        // The card's pattern is told last: once it is there, all is.
        lauscher karte(b->port, "movelta/bench/1/state");
        ASSERT_TRUE(karte.kam("movelta/bench/1/state 00000001"));
    }
    lauscher alles(b->port, "#");
    // The retained messages come in the broker's order, not the sender's.
    ASSERT_TRUE(alles.warten([](const std::vector<std::string> &z) {
        int da = 0;
        for (const std::string &x : z) {
            da += x == "1 movelta/bench/1/state 00000001" ||
                  x == "1 movelta/bench/1/availability online" ||
                  x.rfind("1 homeassistant/switch/movelta_bench_1_2/config {", 0) == 0;
        }
        return da == 3;
    }));
    const std::vector<std::string> retained = alles.zeilen();
    auto hat = [&](const std::string &zeile) {
        return std::find(retained.begin(), retained.end(), zeile) != retained.end();
    };
    EXPECT_TRUE(hat("1 movelta/bench/status online")) << d->log();
    EXPECT_TRUE(hat("1 movelta/bench/1/1/state ON"));
    EXPECT_TRUE(hat("1 movelta/bench/1/2/state OFF"));
    // The discovery config of relay 2, used as Home Assistant uses it.
    json config;
    for (const std::string &z : retained) {
        const std::string vor = "1 homeassistant/switch/movelta_bench_1_2/config ";
        if (z.rfind(vor, 0) == 0) {
            config = json::parse(z.substr(vor.size()));
        }
    }
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["name"], "Relay 2");
    EXPECT_EQ(config["unique_id"], "movelta_bench_1_2");
    // Available while the service holds the line and card 1 answers.
    EXPECT_EQ(config["availability"], json::parse(R"([
        {"topic":"movelta/bench/status","payload_available":"online",
         "payload_not_available":"offline"},
        {"topic":"movelta/bench/1/availability","payload_available":"online",
         "payload_not_available":"offline"}])"));
    EXPECT_EQ(config["availability_mode"], "all");
    EXPECT_TRUE(hat("1 movelta/bench/1/availability online"));
    EXPECT_EQ(config["device"]["identifiers"][0], "movelta_bench_1");
    // As docs/mqtt.md promises: QoS 1, and names that read well together.
    EXPECT_EQ(config["qos"], 1);
    EXPECT_EQ(config["origin"]["name"], "moveltad");
    EXPECT_EQ(config["device"]["name"], "bench card 1");
    EXPECT_FALSE(config["device"].contains("configuration_url")) << "a loopback page is no use";
    lauscher state(b->port, config["state_topic"].get<std::string>());
    ASSERT_TRUE(state.hat("1 movelta/bench/1/2/state OFF"));
    senden(b->port, config["command_topic"], config["payload_on"]);
    EXPECT_TRUE(state.hat("0 movelta/bench/1/2/state ON")) << d->log();
    // Seen on HTTP too, and HTTP's change on MQTT.
    EXPECT_EQ(json::parse(HTTP(d->port, "GET", "/api/cards/1").koerper)["pattern"], "00000011");
    lauscher live(b->port, "movelta/bench/1/8/state");
    ASSERT_TRUE(live.hat("1 movelta/bench/1/8/state OFF"));
    HTTP(d->port, "PUT", "/api/cards/1/relays/8/value", "1");
    EXPECT_TRUE(live.hat("0 movelta/bench/1/8/state ON")) << d->log();
    lauscher status(b->port, "movelta/bench/status");
    ASSERT_TRUE(status.kam("movelta/bench/status online"));
    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(status.hat("0 movelta/bench/status offline"));
}

TEST_F(Mqtt, GarbageSwitchesNothingAndEndsNothing) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench"));
    const std::vector<std::pair<std::string, std::string>> muell = {
        {"movelta/bench/1/1/set", "maybe"},
        {"movelta/bench/1/9/set", "ON"},
        {"movelta/bench/1/1/pulse", "soon"},
        {"movelta/bench/1/1/pulse", "0"},
        {"movelta/bench/1/set", "1111"},
        {"movelta/bench/1/set", "11111111x"},
        // Bytes that are not UTF-8 on every command topic.
        {"movelta/bench/1/1/set", "\xcc\xff"},
        {"movelta/bench/1/1/pulse", "\xcc"},
        {"movelta/bench/1/set", "\xcc\xff\xcc\xff\xcc\xff\xcc\xff"},
        // Numbers that would alias another card or relay.
        {"movelta/bench/01/6/set", "ON"},
        {"movelta/bench/ 1/4/set", "ON"},
        {"movelta/bench/4294967297/3/set", "ON"},
        {"movelta/bench/256/1/set", "ON"},
        {"movelta/bench/1/06/set", "ON"},
        {"movelta/bench/-1/set", "11111111"},
    };
    for (const auto &[thema, text] : muell) {
        senden(b->port, thema, text);
    }
    // A payload of a megabyte, with a line end in it.
    const std::string gross = temp_dir() + "/gross";
    std::ofstream(gross) << "ON\n" << std::string(1000000, 'A');
    run_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b->port), "-t",
                 "movelta/bench/1/1/set", "-f", gross});
    // Each message is one log line.
    auto ignoriert = [&] {
        const std::string log = d->log();
        std::size_t n = 0;
        for (std::size_t i = log.find("ignored "); i != std::string::npos;
             i = log.find("ignored ", i + 1)) {
            ++n;
        }
        return n;
    };
    until([&] { return ignoriert() >= muell.size() + 1; });
    const std::string log = d->log();
    EXPECT_EQ(ignoriert(), muell.size() + 1) << log;
    EXPECT_NE(log.find("ignored movelta/bench/1/1/set: 'maybe'"), std::string::npos) << log;
    EXPECT_NE(log.find("ignored movelta/bench/1/1/set: '\\xcc\\xff'"), std::string::npos) << log;
    EXPECT_NE(log.find("ignored movelta/bench/1/1/set: 'ON\\x0a" + std::string(61, 'A') +
                       "... (1000003 bytes)'"),
              std::string::npos)
        << log.substr(0, 4000);
    EXPECT_LT(log.size(), 8000u) << "payloads are cut in the log";
    EXPECT_EQ(HTTP(d->port, "GET", "/healthz").status, 200) << "still serving";
    EXPECT_EQ(d->stop(), 0);
    EXPECT_EQ(set_frames(stop_sim(*sim)), 0u);
    std::remove(gross.c_str());
    rmdir(gross.substr(0, gross.rfind('/')).c_str());
}

TEST_F(Mqtt, APulseAndAPatternOverMqtt) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench"));
    lauscher karte(b->port, "movelta/bench/1/state");
    senden(b->port, "movelta/bench/1/set", "1111xxxx");
    senden(b->port, "movelta/bench/1/1/pulse", "300ms");
    // On for the pulse, then back: 11110001, and 11110000 after it.
    EXPECT_TRUE(karte.warten([](const std::vector<std::string> &z) {
        auto an = std::find(z.begin(), z.end(), "0 movelta/bench/1/state 11110001");
        return an != z.end() &&
               std::find(an, z.end(), "0 movelta/bench/1/state 11110000") != z.end();
    })) << karte.zeilen().size();
    EXPECT_EQ(json::parse(HTTP(d->port, "GET", "/api/cards/1").koerper)["pattern"], "11110000");
    d->stop();
    std::vector<std::string> frames = stop_sim(*sim);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "03 01 f0 f2"), frames.end());
    EXPECT_NE(std::find(frames.begin(), frames.end(), "03 01 f1 f3"), frames.end()) << "pulse on";
}

TEST_F(Mqtt, APulseOfARelayThatIsOnTurnsItOffForItsTime) {
    ASSERT_NO_FATAL_FAILURE(starten({"-R", "0x80"}, "bench"));
    lauscher karte(b->port, "movelta/bench/1/state");
    senden(b->port, "movelta/bench/1/8/pulse", "300ms");
    // A pulse inverts: off for its time, then on again.
    EXPECT_TRUE(karte.warten([](const std::vector<std::string> &z) {
        auto aus = std::find(z.begin(), z.end(), "0 movelta/bench/1/state 00000000");
        return aus != z.end() &&
               std::find(aus, z.end(), "0 movelta/bench/1/state 10000000") != z.end();
    })) << karte.zeilen().size();
    d->stop();
    EXPECT_EQ(sets_only(stop_sim(*sim)), (std::vector<std::string>{"03 01 00 02", "03 01 80 82"}));
}

TEST_F(Mqtt, AKilledDaemonIsSeenOffline) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench", {}, false));
    lauscher status(b->port, "movelta/bench/status");
    ASSERT_TRUE(status.kam("movelta/bench/status online", 10000)) << d->log();
    lauscher anspruch(b->port, "movelta/bench/claim");
    ASSERT_TRUE(anspruch.warten([](const std::vector<std::string> &z) { return !z.empty(); }));
    d->kill9();
    // The broker tells the will once it notices the lost client; the claim
    // is cleared by its own.
    EXPECT_TRUE(status.hat("0 movelta/bench/status offline"));
    EXPECT_TRUE(anspruch.hat("0 movelta/bench/claim "));
}

TEST_F(Mqtt, DiscoveryAgainWhenHomeAssistantComesOnline) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench"));
    lauscher configs(b->port, "homeassistant/switch/+/config");
    ASSERT_TRUE(configs.bereit());
    // Sent live (retain flag 0) to a subscriber already there.
    senden(b->port, "homeassistant/status", "online");
    auto live = [](const std::vector<std::string> &z) {
        return std::count_if(z.begin(), z.end(),
                             [](const std::string &x) { return x.rfind("0 ", 0) == 0; });
    };
    EXPECT_TRUE(configs.warten([&](const std::vector<std::string> &z) { return live(z) >= 8; }))
        << configs.zeilen().size();
    d->stop();
}

// A round whose probe the broker never brings back (here its acl) holds
// the next one back for a few seconds, not for the connection's life.
TEST_F(Mqtt, DiscoveryAgainWhenARoundsProbeNeverComesBack) {
    const std::string dir = temp_dir();
    const std::string acl = dir + "/acl";
    std::ofstream(acl) << "topic deny movelta/bench/discovery/probe/#\ntopic readwrite #\n";
    // mosquitto reads it as its own user once it has dropped root's.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(acl.c_str(), 0644), 0);
    b.emplace(0, "", "allow_anonymous true\nacl_file " + acl + "\n");
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench"));
    lauscher configs(b->port, "homeassistant/switch/+/config");
    ASSERT_TRUE(configs.bereit());
    senden(b->port, "homeassistant/status", "online");
    auto live = [](const std::vector<std::string> &z) {
        return std::count_if(z.begin(), z.end(),
                             [](const std::string &x) { return x.rfind("0 ", 0) == 0; });
    };
    EXPECT_TRUE(
        configs.warten([&](const std::vector<std::string> &z) { return live(z) >= 8; }, 15000))
        << configs.zeilen().size() << "\n"
        << d->log();
    EXPECT_EQ(d->stop(), 0);
    std::remove(acl.c_str());
    rmdir(dir.c_str());
}

TEST_F(Mqtt, AFloodOfHomeAssistantOnlineSendsTheConfigsAFewTimesNotOnceAMessage) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench", {"--poll", "0"}));
    lauscher configs(b->port, "homeassistant/switch/+/config");
    ASSERT_TRUE(configs.bereit());
    auto live = [](const std::vector<std::string> &z) {
        return std::count_if(z.begin(), z.end(),
                             [](const std::string &x) { return x.rfind("0 ", 0) == 0; });
    };
    // Anyone who may publish there: each "online" would be a whole round of
    // configs queued in the service (255 cards: some 2 MB a round).
    ASSERT_TRUE(fluten(b->port, std::vector<std::pair<std::string, std::string>>(
                                    500, {"homeassistant/status", "online"})));
    // Answered: the configs come again, live.
    EXPECT_TRUE(configs.warten([&](const std::vector<std::string> &z) { return live(z) >= 8; }))
        << configs.zeilen().size();
    // But rounds a second apart at most, each once the last has gone out:
    // a few, not 500.
    EXPECT_FALSE(
        configs.warten([&](const std::vector<std::string> &z) { return live(z) > 8 * 8; }, 3000))
        << live(configs.zeilen()) << " configs sent live";
    EXPECT_EQ(HTTP(d->port, "GET", "/healthz").status, 200);
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(Mqtt, NoDiscoveryMeansNoneEvenWhenHomeAssistantAsks) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench", {"--no-discovery"}));
    lauscher alles(b->port, "#");
    ASSERT_TRUE(alles.bereit());
    senden(b->port, "homeassistant/status", "online");
    // A command after it: once its state is back, the answer to "online"
    // would have come before it.
    senden(b->port, "movelta/bench/1/1/set", "ON");
    ASSERT_TRUE(alles.hat("0 movelta/bench/1/1/state ON"));
    for (const std::string &z : alles.zeilen()) {
        EXPECT_EQ(z.find("/config"), std::string::npos) << z;
    }
    d->stop();
}

TEST_F(Mqtt, ABrokerThatRestartsGetsEverythingAgain) {
    auto b = std::make_unique<broker>();
    const int port = b->port;
    sim_process sim = start_sim({"-R", "0x81"});
    daemon_process d(
        {"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    SERVING(port, "movelta/bench");
    // A broker without persistence forgets every retained message.
    b->stop();
    b.reset();
    b = std::make_unique<broker>(port);
    lauscher again(port, "movelta/bench/1/8/state");
    ASSERT_TRUE(again.bereit());
    EXPECT_TRUE(again.kam("movelta/bench/1/8/state ON", 40000)) << d.log();
    SERVING(port, "movelta/bench");
}

TEST_F(Mqtt, RetainedCommandsAreNeverCarriedOut) {
    const std::string bleibend = temp_dir();
    auto b = std::make_unique<broker>(0, bleibend);
    const int port = b->port;
    // Left retained by someone's mistake, before the service starts.
    senden(port, "movelta/bench/1/5/set", "ON", true);
    senden(port, "movelta/bench/1/set", "11111111", true);
    senden(port, "movelta/bench/1/2/pulse", "2s", true);
    sim_process sim = start_sim({});
    daemon_process d(
        {"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(until([&] { return log_count(d.log(), "ignored a retained command") == 3; }))
        << d.log();
    EXPECT_NE(d.log().find("ignored a retained command on movelta/bench/1/5/set: commands are "
                           "not retained"),
              std::string::npos)
        << d.log();
    // A live command is carried out: the retained ones came before it.
    senden(port, "movelta/bench/1/1/set", "ON");
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"] == "00000001";
    }));
    // The broker restarts with its retained messages: the reconnect gets
    // them again, and carries out nothing of them either.
    b->stop();
    b = std::make_unique<broker>(port, bleibend);
    EXPECT_TRUE(until([&] { return log_count(d.log(), "mqtt: connected") >= 2; }, 40000))
        << d.log();
    SERVING(port, "movelta/bench");
    senden(port, "movelta/bench/1/8/set", "ON");
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"] == "10000001";
    }));
    EXPECT_EQ(log_count(d.log(), "ignored a retained command"), 3u) << "once a topic";
    d.stop();
    EXPECT_EQ(set_frames(stop_sim(sim)), 2u);
}

TEST_F(Mqtt, RetainedCommandsOnManyTopicsAreToldForAFewAndKeptForNone) {
    // A broker left full of retained commands, on more topics than are
    // told by name (16): none is carried out, the first are told once
    // each and the others in one line, also when they come again.
    const std::string bleibend = temp_dir();
    b.emplace(0, bleibend);
    const int port = b->port;
    std::vector<std::pair<std::string, std::string>> alt = {{"movelta/bench/1/set", "11111111"}};
    for (int r = 2; r <= 8; ++r) {
        alt.emplace_back("movelta/bench/1/" + std::to_string(r) + "/set", "ON");
        alt.emplace_back("movelta/bench/1/" + std::to_string(r) + "/pulse", "1s");
    }
    for (int k = 2; k <= 6; ++k) {
        alt.emplace_back("movelta/bench/" + std::to_string(k) + "/1/set", "ON");
    }
    ASSERT_EQ(alt.size(), 20u);
    ASSERT_TRUE(fluten(port, alt, true));
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench"));
    auto gezaehlt = [this] {
        return std::make_pair(log_count(d->log(), "ignored a retained command on"),
                              log_count(d->log(), "ignored without a line"));
    };
    EXPECT_TRUE(until([&] { return gezaehlt().second == 1; })) << d->log();
    EXPECT_EQ(gezaehlt().first, 16u) << d->log();
    // A live command comes after them, and is the only one carried out.
    senden(port, "movelta/bench/1/1/set", "ON");
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(d->port, "GET", "/api/cards/1").koerper)["pattern"] == "00000001";
    })) << HTTP(d->port, "GET", "/api/cards/1").koerper;
    // The broker again with them: the reconnect gets them all again.
    b.reset();
    b.emplace(port, bleibend);
    EXPECT_TRUE(until([&] { return log_count(d->log(), "mqtt: connected") >= 2; }, 40000))
        << d->log();
    senden(port, "movelta/bench/1/1/set", "OFF");
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(d->port, "GET", "/api/cards/1").koerper)["pattern"] == "00000000";
    })) << HTTP(d->port, "GET", "/api/cards/1").koerper;
    EXPECT_EQ(gezaehlt(), std::make_pair(std::size_t{16}, std::size_t{1})) << d->log();
    d->stop();
    EXPECT_EQ(set_frames(stop_sim(*sim)), 2u);
}

TEST_F(Mqtt, ABrokerThatComesAfterTheServiceIsConnectedTo) {
    const int port = free_port();
    sim_process sim = start_sim({});
    daemon_process d(
        {"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(until([&] { return d.log().find("broker not reached") != std::string::npos; }))
        << d.log();
    // As at boot: the broker comes later.
    broker b(port);
    SERVING(port, "movelta/bench");
    d.stop();
}

TEST_F(Mqtt, TwoServicesWithOneIdLetTheFirstServeIt) {
    broker b;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(b.port);
    sim_process erste_kette = start_sim({});
    sim_process zweite_kette = start_sim({});
    auto erster = std::make_unique<daemon_process>(
        std::vector<std::string>{"-d", erste_kette.device, "--mqtt", url, "--id", "bench"});
    ASSERT_TRUE(erster->ready()) << erster->log();
    {
        daemon_process &d = *erster;
        SERVING(b.port, "movelta/bench");
    }
    daemon_process zweiter({"-d", zweite_kette.device, "--mqtt", url, "--id", "bench"});
    ASSERT_TRUE(zweiter.ready()) << zweiter.log();
    EXPECT_TRUE(until([&] {
        return zweiter.log().find("not serving MQTT for bench: it is served by ") !=
               std::string::npos;
    })) << zweiter.log();
    EXPECT_NE(zweiter.log().find("(pid " + std::to_string(erster->pid()) + ")"), std::string::npos)
        << zweiter.log();
    // One command, carried out by the first alone.
    lauscher state(b.port, "movelta/bench/1/3/state");
    ASSERT_TRUE(state.hat("1 movelta/bench/1/3/state OFF"));
    senden(b.port, "movelta/bench/1/3/set", "ON");
    ASSERT_TRUE(state.hat("0 movelta/bench/1/3/state ON"));
    EXPECT_EQ(log_count(erster->log(), "mqtt: connected"), 1u) << "never thrown off";
    // The first killed: its claim goes with it, and the second takes over.
    erster->kill9();
    EXPECT_TRUE(until([&] {
        return zweiter.log().find("was given up: serving MQTT for it") != std::string::npos;
    })) << zweiter.log();
    senden(b.port, "movelta/bench/1/4/set", "ON");
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(zweiter.port, "GET", "/api/cards/1").koerper)["pattern"] ==
               "00001000";
    })) << zweiter.log();
    zweiter.stop();
    EXPECT_EQ(set_frames(stop_sim(erste_kette)), 1u);
    EXPECT_EQ(set_frames(stop_sim(zweite_kette)), 1u);
}

TEST_F(Mqtt, ACoverIsOneEntityOfItsCardAndTakesItsCommands) {
    broker b;
    // What the service left before the relays were a cover, and commands
    // someone left retained: none may be taken.
    senden(b.port, "homeassistant/switch/movelta_bench_1_3/config", R"({"name":"Relay 3"})", true);
    senden(b.port, "movelta/bench/cover/Blind/set", "OPEN", true);
    senden(b.port, "movelta/bench/cover/Blind/set_position", "40", true);
    lauscher alt(b.port, "homeassistant/switch/movelta_bench_1_3/config");
    ASSERT_TRUE(alt.kam(R"(homeassistant/switch/movelta_bench_1_3/config {"name":"Relay 3"})"));
    const std::string cfg = temp_dir() + "/cover.toml";
    std::ofstream(cfg) << "[[cover]]\nname = \"Blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                          "travel = \"600ms\"\ndead_time = \"100ms\"\n";
    sim_process sim = start_sim({});
    lauscher zustand(b.port, "movelta/bench/cover/Blind/+");
    daemon_process d({"-d", sim.device, "--poll", "0", "--mqtt",
                      "mqtt://127.0.0.1:" + std::to_string(b.port), "--id", "bench", "--config",
                      cfg});
    ASSERT_TRUE(d.ready()) << d.log();
    SERVING(b.port, "movelta/bench");
    EXPECT_TRUE(alt.hat("0 homeassistant/switch/movelta_bench_1_3/config ")) << "cleared";
    for (const std::string &z : alt.zeilen()) {
        EXPECT_NE(z.rfind("0 homeassistant/switch/movelta_bench_1_3/config {", 0), 0u)
            << "never told as a switch: " << z;
    }
    EXPECT_TRUE(until([&] { return log_count(d.log(), "ignored a retained command") == 2; }))
        << d.log();
    lauscher konfig(b.port, "homeassistant/+/+/config");
    ASSERT_TRUE(konfig.warten([](const std::vector<std::string> &z) {
        int da = 0;
        for (const std::string &x : z) {
            da += x.rfind("1 homeassistant/cover/movelta_bench_cover_Blind/config {", 0) == 0 ||
                  x.rfind("1 homeassistant/switch/movelta_bench_1_8/config {", 0) == 0;
        }
        return da == 2;
    }));
    json c;
    for (const std::string &z : konfig.zeilen()) {
        // The cover's relays are no switches of their own.
        EXPECT_EQ(z.find("movelta_bench_1_3/"), std::string::npos) << z;
        EXPECT_EQ(z.find("movelta_bench_1_4/"), std::string::npos) << z;
        const std::string vor = "1 homeassistant/cover/movelta_bench_cover_Blind/config ";
        if (z.rfind(vor, 0) == 0) {
            c = json::parse(z.substr(vor.size()));
        }
    }
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c["name"], "Blind");
    EXPECT_EQ(c["unique_id"], "movelta_bench_cover_Blind");
    EXPECT_EQ(c["command_topic"], "movelta/bench/cover/Blind/set");
    EXPECT_EQ(c["state_topic"], "movelta/bench/cover/Blind/state");
    EXPECT_EQ(c["position_topic"], "movelta/bench/cover/Blind/position");
    EXPECT_EQ(c["set_position_topic"], "movelta/bench/cover/Blind/set_position");
    EXPECT_EQ(c["availability"][1]["topic"], "movelta/bench/1/availability");
    EXPECT_EQ(c["availability"].size(), 2u) << "both relays on card 1";
    EXPECT_EQ(c["device"]["identifiers"][0], "movelta_bench_1");
    EXPECT_EQ(c["device"]["name"], "bench card 1");
    ASSERT_TRUE(zustand.kam("movelta/bench/cover/Blind/state stopped"));
    // Driven as Home Assistant drives it.
    senden(b.port, c["command_topic"], c["payload_open"]);
    EXPECT_TRUE(
        zustand.kam("movelta/bench/cover/Blind/state " + c["state_opening"].get<std::string>()))
        << d.log();
    EXPECT_TRUE(
        zustand.kam("movelta/bench/cover/Blind/state " + c["state_open"].get<std::string>()));
    EXPECT_TRUE(zustand.kam("movelta/bench/cover/Blind/position 100"));
    zustand.leeren();
    senden(b.port, c["set_position_topic"], "25");
    EXPECT_TRUE(zustand.kam("movelta/bench/cover/Blind/state closing"));
    EXPECT_TRUE(zustand.kam("movelta/bench/cover/Blind/state stopped"));
    // 25 when its relay went off on time, a little less on a busy machine;
    // the topic tells what the API says.
    const json stand = json::parse(HTTP(d.port, "GET", "/api/covers/Blind").koerper);
    ASSERT_TRUE(stand["position"].is_number()) << stand;
    const int bei = stand["position"].get<int>();
    EXPECT_TRUE(bei <= 25 && bei >= 20) << bei;
    EXPECT_TRUE(zustand.kam("movelta/bench/cover/Blind/position " + std::to_string(bei)));
    // Garbage is one log line each and switches nothing.
    const std::vector<std::pair<std::string, std::string>> muell = {
        {"movelta/bench/cover/Blind/set", "UP"},
        {"movelta/bench/cover/Blind/set", "\xcc\xff"},
        {"movelta/bench/cover/Blind/set_position", "150"},
        {"movelta/bench/cover/Blind/set_position", "025"},
        {"movelta/bench/cover/Shade/set", "OPEN"},
    };
    for (const auto &[thema, text] : muell) {
        senden(b.port, thema, text);
    }
    EXPECT_TRUE(until([&] { return log_count(d.log(), "ignored movelta/bench/cover/") == 5; }))
        << d.log();
    EXPECT_NE(d.log().find("ignored movelta/bench/cover/Blind/set: 'UP'"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(set_frames(stop_sim(sim)), 4u) << "two runs, each on and back off";
}

// Who switched it over MQTT: the history names the topic, and the change
// is told on the card's change topic, not retained.
TEST_F(Mqtt, ACoverWithBothRelaysOnIsUnknownToHomeAssistantUntilItsStop) {
    broker b;
    const std::string cfg = temp_dir() + "/cover.toml";
    std::ofstream(cfg) << "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n";
    sim_process sim = start_sim({"-R", "0x03"});
    lauscher zustand(b.port, "movelta/bench/cover/Gate/state");
    daemon_process d({"-d", sim.device, "--poll", "0", "--mqtt",
                      "mqtt://127.0.0.1:" + std::to_string(b.port), "--id", "bench", "--config",
                      cfg});
    ASSERT_TRUE(d.ready()) << d.log();
    SERVING(b.port, "movelta/bench");
    // Neither open, closed nor stopped: Home Assistant's word for unknown.
    EXPECT_TRUE(zustand.kam("movelta/bench/cover/Gate/state None")) << d.log();
    EXPECT_EQ(HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"stop"})").status, 200);
    EXPECT_TRUE(zustand.kam("movelta/bench/cover/Gate/state stopped")) << d.log();
    EXPECT_EQ(d.stop(), 0);
    stop_sim(sim);
}

TEST_F(Mqtt, AChangeNamesItsTopicInTheHistoryAndOnTheChangeTopic) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench", {"--poll", "0"}));
    lauscher wechsel(b->port, "movelta/bench/1/change");
    senden(b->port, "movelta/bench/1/3/set", "ON");
    ASSERT_TRUE(wechsel.warten([](const std::vector<std::string> &z) { return !z.empty(); }));
    const std::string zeile = wechsel.zeilen()[0];
    const std::string vorne = "0 movelta/bench/1/change ";
    ASSERT_EQ(zeile.rfind(vorne, 0), 0U) << zeile;
    const json c = json::parse(zeile.substr(vorne.size()));
    EXPECT_EQ(c["source"], json::parse(R"({"kind":"mqtt","topic":"movelta/bench/1/3/set"})"));
    EXPECT_EQ(c["relays"], json::array({3}));
    EXPECT_EQ(c["after"], "00000100");
    const json h = json::parse(HTTP(d->port, "GET", "/api/history?limit=1").koerper);
    EXPECT_EQ(h["changes"][0], c);
    d->stop();
    std::vector<std::string> frames = stop_sim(*sim);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "03 01 04 06"), frames.end());
}

TEST_F(Mqtt, AClaimCountsOnlyWhileTheBrokerKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(starten({}, "bench"));
    lauscher status(b->port, "movelta/bench/status");
    lauscher state(b->port, "movelta/bench/1/3/state");
    ASSERT_TRUE(state.hat("1 movelta/bench/1/3/state OFF"));
    const std::string forged = R"({"host":"x","pid":1,"since":0})";
    const std::string ignored =
        "ignored a claim on bench by x (pid 1) that the broker does not keep";
    // Claims that are not kept: ignored, logged once, and the service
    // goes on serving.
    senden(b->port, "movelta/bench/claim", forged);
    senden(b->port, "movelta/bench/claim", forged);
    EXPECT_TRUE(until([&] { return log_count(d->log(), ignored) == 1; })) << d->log();
    senden(b->port, "movelta/bench/1/3/set", "ON");
    EXPECT_TRUE(state.hat("0 movelta/bench/1/3/state ON")) << d->log();
    EXPECT_EQ(d->log().find("not serving MQTT"), std::string::npos) << d->log();
    EXPECT_EQ(log_count(d->log(), ignored), 1u) << d->log();

    // A kept one is yielded to, and the status no longer says online.
    senden(b->port, "movelta/bench/claim", forged, true);
    EXPECT_TRUE(until([&] {
        return d->log().find("not serving MQTT for bench: it is served by x (pid 1)") !=
               std::string::npos;
    })) << d->log();
    EXPECT_TRUE(status.hat("0 movelta/bench/status offline")) << d->log();
    {
        lauscher kept(b->port, "movelta/bench/status");
        EXPECT_TRUE(kept.hat("1 movelta/bench/status offline"));
    }
    // Cleared: the service serves again.
    senden(b->port, "movelta/bench/claim", "", true);
    EXPECT_TRUE(until([&] {
        return d->log().find("was given up: serving MQTT for it") != std::string::npos;
    })) << d->log();
    EXPECT_TRUE(status.hat("0 movelta/bench/status online")) << d->log();
    d->stop();
    EXPECT_EQ(set_frames(stop_sim(*sim)), 1u);
}

TEST_F(Mqtt, TheExampleAclLeavesTheClaimAndTheCommandsToWhomTheyBelong) {
    if (access("/usr/bin/mosquitto_passwd", X_OK) != 0) {
        GTEST_SKIP() << "mosquitto_passwd is not installed";
    }
    const std::string dir = temp_dir();
    const std::string passwd = dir + "/passwd";
    for (const char *user : {"moveltad-bench", "homeassistant", "intruder"}) {
        std::vector<std::string> argv = {"/usr/bin/mosquitto_passwd", "-b", passwd, user,
                                         std::string(user) + "-secret"};
        if (access(passwd.c_str(), F_OK) != 0) {
            argv.insert(argv.begin() + 1, "-c");
        }
        ASSERT_EQ(run_process(argv).status, 0);
    }
    // mosquitto reads them as its own user once it has dropped root's.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(passwd.c_str(), 0644), 0);
    const std::string secret = dir + "/secret";
    std::ofstream(secret) << "moveltad-bench-secret\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    broker b(0, "",
             "allow_anonymous false\npassword_file " + passwd + "\nacl_file " + MOVELTA_TEST_DATA +
                 "/../packaging/mosquitto-acl.example\n");
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--mqtt",
                      "mqtt://moveltad-bench@127.0.0.1:" + std::to_string(b.port),
                      "--mqtt-password-file", secret, "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    auto as = [&](const std::string &user, std::vector<std::string> args) {
        std::vector<std::string> argv = {"-h", "127.0.0.1", "-p", std::to_string(b.port),
                                         "-u", user,        "-P", user + "-secret"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    auto read_one = [&](const std::string &topic) {
        std::vector<std::string> argv = as("homeassistant", {"-t", topic, "-C", "1", "-W", "10"});
        argv.insert(argv.begin(), "/usr/bin/mosquitto_sub");
        return run_process(argv, 15000).out;
    };
    auto publish = [&](const std::string &user, const std::string &topic, const std::string &text,
                       bool retain) {
        std::vector<std::string> argv = as(user, {"-q", "1", "-t", topic, "-m", text});
        argv.insert(argv.begin(), "/usr/bin/mosquitto_pub");
        if (retain) {
            argv.push_back("-r");
        }
        return run_process(argv).status;
    };
    // The service holds its claim and serves; Home Assistant reads it. The
    // line's "online" follows its start, which the ready check saw first.
    ASSERT_TRUE(until([&] { return read_one("movelta/bench/status") == "online\n"; }, 10000))
        << d.log();
    EXPECT_NE(read_one("movelta/bench/claim").find("\"pid\":" + std::to_string(d.pid())),
              std::string::npos);
    // Neither another user nor Home Assistant can claim the id or switch
    // through the service's own topics; Home Assistant's command is taken.
    const std::string forged = R"({"host":"x","pid":1,"since":0})";
    EXPECT_EQ(publish("intruder", "movelta/bench/claim", forged, true), 0);
    EXPECT_EQ(publish("homeassistant", "movelta/bench/claim", forged, true), 0);
    EXPECT_EQ(publish("intruder", "movelta/bench/1/4/set", "ON", false), 0);
    EXPECT_EQ(publish("homeassistant", "movelta/bench/1/3/set", "ON", false), 0);
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"] == "00000100";
    })) << d.log();
    EXPECT_EQ(read_one("movelta/bench/claim").find("\"host\":\"x\""), std::string::npos);
    EXPECT_EQ(d.log().find("not serving MQTT"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("ignored a claim"), std::string::npos) << d.log();
    d.stop();
    EXPECT_EQ(set_frames(stop_sim(sim)), 1u);
}

TEST_F(Mqtt, ACoverRelaySwitchedOnByItsTopicIsARunThatEnds) {
    const std::string cfg = temp_dir() + "/gate.toml";
    std::ofstream(cfg) << "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/2\"\n"
                          "max_run = \"800ms\"\n";
    ASSERT_NO_FATAL_FAILURE(starten({"-T"}, "bench", {"--poll", "0", "--config", cfg}));
    senden(b->port, "movelta/bench/1/1/set", "ON");
    // On, then off by the line within the cover's max_run. The run is seen
    // begun before the card is read off: read the other way round, the off
    // from before the on would pass, and the stop would end the run.
    EXPECT_TRUE(until([&] {
        return d->log().find("is on: a run") != std::string::npos &&
               json::parse(HTTP(d->port, "GET", "/api/cards/1").koerper, nullptr, false)
                       .value("pattern", "") == "00000000";
    })) << d->log();
    d->stop();
    std::vector<double> an, aus;
    for (const std::string &zeile : stop_sim(*sim)) {
        const std::size_t leer = zeile.find(' ');
        const std::string f = zeile.substr(leer + 1);
        if (f == "03 01 01 03") {
            an.push_back(std::stod(zeile.substr(0, leer)));
        } else if (f == "03 01 00 02") {
            aus.push_back(std::stod(zeile.substr(0, leer)));
        }
    }
    ASSERT_EQ(an.size(), 1u);
    ASSERT_EQ(aus.size(), 1u);
    EXPECT_GE(aus[0] - an[0], 0.79) << d->log();
    EXPECT_LE(aus[0] - an[0], 0.8 + 0.3) << d->log();
}

namespace {

// Home Assistant's MQTT discovery schemas, as its documentation gives them
// for the platforms the service announces: the keys each accepts (beside
// those every entity accepts), the keys it needs, and the values of its
// enumerations.
struct ha_plattform {
    std::set<std::string> schluessel;
    std::set<std::string> noetig;
    std::set<std::string> klassen; // device_class values
    std::set<std::string> kategorien = {"diagnostic", "config"};
};

const std::set<std::string> &HA_ALLE() {
    static const std::set<std::string> alle = {"availability",
                                               "availability_mode",
                                               "availability_template",
                                               "availability_topic",
                                               "device",
                                               "enabled_by_default",
                                               "encoding",
                                               "entity_category",
                                               "entity_picture",
                                               "icon",
                                               "json_attributes_template",
                                               "json_attributes_topic",
                                               "name",
                                               "object_id",
                                               "default_entity_id",
                                               "origin",
                                               "payload_available",
                                               "payload_not_available",
                                               "qos",
                                               "unique_id"};
    return alle;
}

const std::map<std::string, ha_plattform> &HA_PLATTFORMEN() {
    static const std::map<std::string, ha_plattform> p = {
        {"switch",
         {{"command_template", "command_topic", "device_class", "optimistic", "payload_off",
           "payload_on", "retain", "state_off", "state_on", "state_topic", "value_template"},
          {"command_topic"},
          {"outlet", "switch"}}},
        {"cover",
         {{"command_topic",
           "device_class",
           "optimistic",
           "payload_close",
           "payload_open",
           "payload_stop",
           "payload_stop_tilt",
           "position_closed",
           "position_open",
           "position_template",
           "position_topic",
           "retain",
           "set_position_template",
           "set_position_topic",
           "state_closed",
           "state_closing",
           "state_open",
           "state_opening",
           "state_stopped",
           "state_topic",
           "tilt_closed_value",
           "tilt_command_template",
           "tilt_command_topic",
           "tilt_max",
           "tilt_min",
           "tilt_opened_value",
           "tilt_optimistic",
           "tilt_status_template",
           "tilt_status_topic",
           "value_template"},
          {},
          {"awning", "blind", "curtain", "damper", "door", "garage", "gate", "shade", "shutter",
           "window"}}},
        {"binary_sensor",
         {{"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on",
           "state_topic", "value_template"},
          {"state_topic"},
          {"battery",
           "battery_charging",
           "carbon_monoxide",
           "cold",
           "connectivity",
           "door",
           "garage_door",
           "gas",
           "heat",
           "light",
           "lock",
           "moisture",
           "motion",
           "moving",
           "occupancy",
           "opening",
           "plug",
           "power",
           "presence",
           "problem",
           "running",
           "safety",
           "smoke",
           "sound",
           "tamper",
           "update",
           "vibration",
           "window"},
          {"diagnostic"}}},
        {"sensor",
         {{"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
           "state_class", "state_topic", "suggested_display_precision", "unit_of_measurement",
           "value_template"},
          {"state_topic"},
          {"apparent_power", "aqi",         "battery",
           "carbon_dioxide", "current",     "data_rate",
           "data_size",      "date",        "duration",
           "energy",         "enum",        "frequency",
           "humidity",       "illuminance", "power",
           "power_factor",   "pressure",    "signal_strength",
           "temperature",    "timestamp",   "voltage"},
          {"diagnostic"}}},
    };
    return p;
}

const std::set<std::string> HA_GERAET = {"configuration_url", "connections",  "hw_version",
                                         "identifiers",       "manufacturer", "model",
                                         "model_id",          "name",         "serial_number",
                                         "suggested_area",    "sw_version",   "via_device"};

// Every finding of one config against its platform's schema; none: fine.
std::vector<std::string> HA_PRUEFEN(const std::string &plattform, const json &c) {
    std::vector<std::string> fehler;
    auto nein = [&](const std::string &was) { fehler.push_back(plattform + ": " + was); };
    auto it = HA_PLATTFORMEN().find(plattform);
    if (it == HA_PLATTFORMEN().end()) {
        nein("not a platform the schema table knows");
        return fehler;
    }
    const ha_plattform &p = it->second;
    for (const auto &[k, v] : c.items()) {
        if (HA_ALLE().count(k) == 0 && p.schluessel.count(k) == 0) {
            nein("unknown key " + k);
        }
        const bool thema = k.size() > 6 && k.compare(k.size() - 6, 6, "_topic") == 0;
        if (thema && (!v.is_string() || v.get<std::string>().empty() ||
                      v.get<std::string>().find_first_of("+#") != std::string::npos)) {
            nein(k + " is no topic to publish to: " + v.dump());
        }
        if ((k == "name" || k == "unique_id" || k == "icon" || k.rfind("payload_", 0) == 0 ||
             k.rfind("state_", 0) == 0 || k.find("template") != std::string::npos ||
             k == "device_class") &&
            k != "state_class" && !v.is_string()) {
            nein(k + " must be a string: " + v.dump());
        }
        if ((k.rfind("position_", 0) == 0 || k.rfind("tilt_", 0) == 0) && !thema &&
            k != "tilt_optimistic" && !v.is_number_integer()) {
            nein(k + " must be an integer: " + v.dump());
        }
        if ((k == "optimistic" || k == "tilt_optimistic" || k == "retain" ||
             k == "enabled_by_default") &&
            !v.is_boolean()) {
            nein(k + " must be a boolean: " + v.dump());
        }
    }
    for (const std::string &k : p.noetig) {
        if (!c.contains(k)) {
            nein("needs " + k);
        }
    }
    if (c.contains("qos") && !(c["qos"].is_number_integer() && c["qos"] >= 0 && c["qos"] <= 2)) {
        nein("qos must be 0, 1 or 2");
    }
    if (c.contains("device_class") && p.klassen.count(c.value("device_class", "")) == 0) {
        nein("device_class " + c["device_class"].dump() + " is not one of the platform's");
    }
    if (c.contains("entity_category") && p.kategorien.count(c.value("entity_category", "")) == 0) {
        nein("entity_category " + c["entity_category"].dump() + " is not allowed here");
    }
    if (c.contains("state_class")) {
        const std::string k = c.value("state_class", "");
        if (k != "measurement" && k != "measurement_angle" && k != "total" &&
            k != "total_increasing") {
            nein("state_class " + k + " is not one of measurement, total, total_increasing");
        }
        if (c.contains("options") || c.value("device_class", "") == "enum") {
            nein("a state_class is for numbers, not options");
        }
    }
    if (c.contains("availability") && c.contains("availability_topic")) {
        nein("availability and availability_topic must not be used together");
    }
    if (c.contains("availability_mode")) {
        const std::string m = c.value("availability_mode", "");
        if (m != "all" && m != "any" && m != "latest") {
            nein("availability_mode " + m + " is not all, any or latest");
        }
        if (!c.contains("availability")) {
            nein("availability_mode without an availability list");
        }
    }
    if (c.contains("availability")) {
        if (!c["availability"].is_array() || c["availability"].empty()) {
            nein("availability must be a list of topics");
        } else {
            for (const json &a : c["availability"]) {
                for (const auto &[k, v] : a.items()) {
                    if (k != "topic" && k != "payload_available" && k != "payload_not_available" &&
                        k != "value_template") {
                        nein("availability: unknown key " + k);
                    }
                    if (!v.is_string()) {
                        nein("availability: " + k + " must be a string");
                    }
                }
                if (!a.contains("topic")) {
                    nein("availability: an entry needs its topic");
                }
            }
        }
    }
    if (!c.contains("device") || !c["device"].is_object()) {
        nein("no device");
    } else {
        const json &g = c["device"];
        for (const auto &[k, v] : g.items()) {
            if (HA_GERAET.count(k) == 0) {
                nein("device: unknown key " + k);
            }
        }
        if (!(g.contains("identifiers") && g["identifiers"].is_array() &&
              !g["identifiers"].empty()) &&
            !g.contains("connections")) {
            nein("device: needs identifiers or connections");
        }
        if (g.contains("via_device") && !g["via_device"].is_string()) {
            nein("device: via_device must be an identifier");
        }
        // Home Assistant refuses the whole config over a page that is no URL.
        if (g.contains("configuration_url") &&
            !(g["configuration_url"].is_string() &&
              std::regex_match(g["configuration_url"].get<std::string>(),
                               std::regex("https?://[^/\\s]+(/\\S*)?")))) {
            nein("device: configuration_url must be a URL: " + g["configuration_url"].dump());
        }
    }
    if (c.contains("origin")) {
        for (const auto &[k, v] : c["origin"].items()) {
            if (k != "name" && k != "sw_version" && k != "support_url") {
                nein("origin: unknown key " + k);
            }
        }
        if (!c["origin"].contains("name")) {
            nein("origin: needs name");
        }
    }
    if (plattform == "cover") {
        if (c.contains("tilt_min") && c.value("tilt_min", 0) >= c.value("tilt_max", 100)) {
            nein("tilt_min must be below tilt_max");
        }
        if (c.value("position_closed", 0) >= c.value("position_open", 100)) {
            nein("position_closed must be below position_open");
        }
        if (c.contains("set_position_topic") && !c.contains("position_topic")) {
            nein("a position set wants its position_topic");
        }
    }
    return fehler;
}

// The payload on a topic, from retained lines "1 TOPIC PAYLOAD"; none: "".
std::string HA_WERT(const std::vector<std::string> &zeilen, const std::string &thema,
                    bool *da = nullptr) {
    std::string wert;
    if (da != nullptr) {
        *da = false;
    }
    for (const std::string &z : zeilen) {
        if (z.compare(2, thema.size() + 1, thema + " ") == 0) {
            wert = z.substr(2 + thema.size() + 1);
            if (da != nullptr) {
                *da = true;
            }
        }
    }
    return wert;
}

} // namespace

// Every discovery config, field by field against Home Assistant's schemas,
// and each entity's topics as it reads them: what they carry is among the
// payloads its config names. A card that fails, one that is not on the
// line, and the line going down make the entities on them unavailable.
TEST_F(Mqtt, DiscoveryFollowsHomeAssistantsSchemasAndAvailabilityIsPerCard) {
    broker b;
    const std::string cfg = temp_dir() + "/ha.toml";
    std::ofstream(cfg) << "[[cover]]\nid = \"blind1\"\nname = \"Blind 1\"\n"
                          "device_class = \"blind\"\nup = \"1/3\"\ndown = \"1/4\"\n"
                          "travel = \"400ms\"\ntilt_time = \"200ms\"\n"
                          "[[cover]]\nid = \"gate\"\nname = \"Gate\"\ndevice_class = \"gate\"\n"
                          "up = \"2/7\"\ndown = \"3/1\"\n";
    // Card 2 fails one set; card 3 is not on the line.
    const std::string link = temp_dir() + "/relays";
    auto sim = std::make_unique<sim_process>(
        start_sim({"--link", link, "-n", "2", "--fault", "silence", "--fault-card", "2",
                   "--fault-cmd", "3", "--fault-times", "1"}));
    daemon_process d({"-d", link, "--poll", "0", "--mqtt",
                      "mqtt://127.0.0.1:" + std::to_string(b.port), "--id", "bench", "--config",
                      cfg});
    ASSERT_TRUE(d.ready()) << d.log();
    SERVING(b.port, "movelta/bench");
    {
        // The covers are told last: once the first is there, all is.
        lauscher zuletzt(b.port, "movelta/bench/cover/blind1/state");
        ASSERT_TRUE(zuletzt.kam("movelta/bench/cover/blind1/state stopped")) << d.log();
    }
    // What the broker keeps comes in its own order.
    lauscher alles(b.port, "#");
    alles.warten([](const std::vector<std::string> &z) {
        // Those with a payload: a cleared config has none.
        const auto gekommen = [&z](const char *vor) {
            return std::count_if(z.begin(), z.end(), [vor](const std::string &x) {
                return x.rfind(vor, 0) == 0 && x.back() != ' ';
            });
        };
        return gekommen("1 homeassistant/") == 19 &&
               gekommen("1 movelta/bench/1/availability ") == 1 &&
               gekommen("1 movelta/bench/2/availability ") == 1 &&
               gekommen("1 movelta/bench/3/availability ") == 1 &&
               gekommen("1 movelta/bench/failed_exchanges ") == 1;
    });
    std::map<std::string, json> configs; // by topic
    for (const std::string &z : alles.zeilen()) {
        const std::size_t leer = z.find(' ', 2);
        const std::string thema = z.substr(2, leer - 2);
        if (thema.rfind("homeassistant/", 0) == 0 && leer + 1 < z.size()) {
            configs[thema] = json::parse(z.substr(leer + 1), nullptr, false);
        }
    }
    std::map<std::string, int> je_plattform;
    for (const auto &[thema, c] : configs) {
        SCOPED_TRACE(thema);
        ASSERT_TRUE(c.is_object());
        // homeassistant/PLATFORM/OBJECT_ID/config
        const std::string plattform = thema.substr(14, thema.find('/', 14) - 14);
        ++je_plattform[plattform];
        for (const std::string &f : HA_PRUEFEN(plattform, c)) {
            ADD_FAILURE() << f << "\n" << c.dump();
        }
        EXPECT_EQ(thema, "homeassistant/" + plattform + "/" + c.value("unique_id", "") + "/config");
        // Each availability topic is told, with one of its two payloads.
        for (const json &a : c.value("availability", json::array())) {
            bool da = false;
            const std::string wert = HA_WERT(alles.zeilen(), a["topic"], &da);
            EXPECT_TRUE(da) << a["topic"];
            EXPECT_TRUE(wert == a["payload_available"] || wert == a["payload_not_available"])
                << a["topic"] << " " << wert;
        }
    }
    // 16 relays less 3 of covers on the line, two covers, the line, its
    // failed exchanges and each card's last change.
    EXPECT_EQ(je_plattform,
              (std::map<std::string, int>{
                  {"switch", 13}, {"cover", 2}, {"binary_sensor", 1}, {"sensor", 3}}));
    const json &blind = configs["homeassistant/cover/movelta_bench_cover_blind1/config"];
    EXPECT_EQ(blind["name"], "Blind 1");
    EXPECT_EQ(blind["device_class"], "blind");
    EXPECT_EQ(blind["tilt_command_topic"], "movelta/bench/cover/blind1/set_tilt");
    EXPECT_EQ(blind["tilt_status_topic"], "movelta/bench/cover/blind1/tilt");
    const json &gate = configs["homeassistant/cover/movelta_bench_cover_gate/config"];
    EXPECT_FALSE(gate.contains("position_topic")) << "no travel time";
    EXPECT_FALSE(gate.contains("tilt_command_topic"));
    ASSERT_EQ(gate["availability"].size(), 3u) << "the service, card 2 and card 3";
    EXPECT_EQ(gate["availability"][2]["topic"], "movelta/bench/3/availability");
    EXPECT_EQ(HA_WERT(alles.zeilen(), "movelta/bench/3/availability"), "offline")
        << "a card not on the line";
    EXPECT_EQ(HA_WERT(alles.zeilen(), "movelta/bench/1/availability"), "online");
    EXPECT_EQ(HA_WERT(alles.zeilen(), "movelta/bench/2/availability"), "online");
    const json &linie = configs["homeassistant/binary_sensor/movelta_bench_line/config"];
    EXPECT_EQ(linie["entity_category"], "diagnostic");
    EXPECT_EQ(HA_WERT(alles.zeilen(), linie["state_topic"]), linie["payload_on"]);
    const json &fehler = configs["homeassistant/sensor/movelta_bench_failed_exchanges/config"];
    EXPECT_EQ(fehler["state_class"], "total_increasing");
    EXPECT_EQ(HA_WERT(alles.zeilen(), fehler["state_topic"]), "0");
    const json &wechsel = configs["homeassistant/sensor/movelta_bench_1_change/config"];
    EXPECT_EQ(wechsel["state_topic"], "movelta/bench/1/change");

    // Driven as Home Assistant drives it: the cover to its end, its slats.
    alles.leeren();
    senden(b.port, blind["command_topic"], blind["payload_close"]);
    ASSERT_TRUE(
        alles.kam("movelta/bench/cover/blind1/state " + blind["state_closed"].get<std::string>()))
        << d.log();
    EXPECT_TRUE(alles.kam("movelta/bench/cover/blind1/tilt 0"));
    senden(b.port, blind["tilt_command_topic"], "60");
    EXPECT_TRUE(alles.kam("movelta/bench/cover/blind1/tilt 60")) << d.log();
    const json stand = json::parse(HTTP(d.port, "GET", "/api/covers/blind1").koerper);
    EXPECT_EQ(stand["tilt"], 60) << stand;
    EXPECT_EQ(stand["position"], 0) << stand;
    // The relay change, as its sensor reads it.
    EXPECT_TRUE(alles.warten([](const std::vector<std::string> &z) {
        return std::any_of(z.begin(), z.end(), [](const std::string &x) {
            return x.rfind("0 movelta/bench/1/change {", 0) == 0 &&
                   json::parse(x.substr(25), nullptr, false).contains("after");
        });
    }));

    // Card 2 fails: its entities are unavailable, the failure counted; it
    // answers again: available.
    alles.leeren();
    senden(b.port, "movelta/bench/2/1/set", "ON");
    EXPECT_TRUE(alles.kam("movelta/bench/2/availability offline")) << d.log();
    EXPECT_TRUE(alles.warten([](const std::vector<std::string> &z) {
        return std::any_of(z.begin(), z.end(), [](const std::string &x) {
            return x.rfind("0 movelta/bench/failed_exchanges ", 0) == 0 &&
                   std::stoul(x.substr(33)) >= 1;
        });
    })) << d.log();
    senden(b.port, "movelta/bench/2/1/set", "ON");
    EXPECT_TRUE(alles.kam("movelta/bench/2/availability online")) << d.log();
    EXPECT_TRUE(alles.kam("movelta/bench/2/1/state ON"));
    for (const std::string &z : alles.zeilen()) {
        EXPECT_EQ(z.find("movelta/bench/1/availability offline"), std::string::npos)
            << "card 1 did not fail";
    }

    // The line down: the service's status, which every entity needs, and
    // the line's own sensor say so.
    alles.leeren();
    stop_sim(*sim);
    sim.reset();
    EXPECT_TRUE(alles.kam("movelta/bench/status " + linie["payload_off"].get<std::string>(), 10000))
        << d.log();
    EXPECT_EQ(d.stop(), 0);
}
