// moveltad's MQTT side against Debian's real mosquitto on 127.0.0.1, used
// as Home Assistant would: discovery, command and state topics, the last
// will, a broker that restarts.
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

const char *const broker_bin = "/usr/sbin/mosquitto";

// A broker of the test's own; stopped by its owner on every path.
class broker {
  public:
    explicit broker(int p = 0) : port(p > 0 ? p : free_port()) {
        dir_ = temp_dir();
        const std::string config = dir_ + "/mosquitto.conf";
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(broker_bin, broker_bin, "-c", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            int s = connect_to(port);
            if (s >= 0) {
                close(s);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~broker() {
        stop();
    }
    broker(const broker &) = delete;
    broker &operator=(const broker &) = delete;
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const int port;

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

#define NEED_BROKER()                                                                              \
    if (access(broker_bin, X_OK) != 0 || access("/usr/bin/mosquitto_sub", X_OK) != 0) {            \
        GTEST_SKIP() << "mosquitto is not installed";                                              \
    }

// What a subscriber sees within ms: one line per message, "RETAIN TOPIC PAYLOAD".
std::vector<std::string> lauschen(int port, const std::string &thema, int ms,
                                  std::function<void()> waehrenddessen = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-t",
                                     thema,
                                     "-F",
                                     "%r %t %p",
                                     "-W",
                                     std::to_string((ms + 999) / 1000)};
    run_result r;
    std::thread sub([&] { r = run_process(argv, ms + 5000); });
    if (waehrenddessen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waehrenddessen();
    }
    sub.join();
    std::vector<std::string> zeilen;
    std::istringstream in(r.out);
    for (std::string z; std::getline(in, z);) {
        zeilen.push_back(z);
    }
    return zeilen;
}

void senden(int port, const std::string &thema, const std::string &text) {
    run_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                 thema, "-m", text});
}

bool hat(const std::vector<std::string> &zeilen, const std::string &zeile) {
    return std::find(zeilen.begin(), zeilen.end(), zeile) != zeilen.end();
}

std::size_t set_frames(const std::vector<std::string> &frames) {
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [](const std::string &f) { return f.rfind("03 ", 0) == 0; }));
}

} // namespace

TEST(Mqtt, HomeAssistantFindsSwitchesAndSwitchesThem) {
    NEED_BROKER();
    broker b;
    sim_process sim = start_sim({"-R", "0x01"});
    daemon_process d({"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port),
                      "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    std::vector<std::string> retained = lauschen(b.port, "#", 1000);
    EXPECT_TRUE(hat(retained, "1 movelta/bench/status online")) << d.log();
    EXPECT_TRUE(hat(retained, "1 movelta/bench/1/1/state ON"));
    EXPECT_TRUE(hat(retained, "1 movelta/bench/1/2/state OFF"));
    EXPECT_TRUE(hat(retained, "1 movelta/bench/1/state 00000001"));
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
    EXPECT_EQ(config["availability_topic"], "movelta/bench/status");
    EXPECT_EQ(config["device"]["identifiers"][0], "movelta_bench_1");
    senden(b.port, config["command_topic"], config["payload_on"]);
    std::vector<std::string> state =
        lauschen(b.port, config["state_topic"].get<std::string>(), 1000);
    EXPECT_TRUE(hat(state, "1 movelta/bench/1/2/state ON")) << d.log();
    // Seen on HTTP too, and HTTP's change on MQTT.
    EXPECT_EQ(json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"], "00000011");
    std::vector<std::string> live = lauschen(b.port, "movelta/bench/1/8/state", 1000, [&] {
        HTTP(d.port, "PUT", "/api/cards/1/relays/8/value", "1");
    });
    EXPECT_TRUE(hat(live, "0 movelta/bench/1/8/state ON")) << d.log();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(
        hat(lauschen(b.port, "movelta/bench/status", 500), "1 movelta/bench/status offline"));
}

TEST(Mqtt, GarbageSwitchesNothingAndEndsNothing) {
    NEED_BROKER();
    broker b;
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port),
                      "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    lauschen(b.port, "movelta/bench/status", 500);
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
        senden(b.port, thema, text);
    }
    // A payload of a megabyte, with a line end in it.
    const std::string gross = temp_dir() + "/gross";
    std::ofstream(gross) << "ON\n" << std::string(1000000, 'A');
    run_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.port), "-t",
                 "movelta/bench/1/1/set", "-f", gross});
    // Each message is one log line.
    auto ignoriert = [&] {
        const std::string log = d.log();
        std::size_t n = 0;
        for (std::size_t i = log.find("ignored "); i != std::string::npos;
             i = log.find("ignored ", i + 1)) {
            ++n;
        }
        return n;
    };
    for (int i = 0; i < 500 && ignoriert() < muell.size() + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = d.log();
    EXPECT_EQ(ignoriert(), muell.size() + 1) << log;
    EXPECT_NE(log.find("ignored movelta/bench/1/1/set: 'maybe'"), std::string::npos) << log;
    EXPECT_NE(log.find("ignored movelta/bench/1/1/set: '\\xcc\\xff'"), std::string::npos) << log;
    EXPECT_NE(log.find("ignored movelta/bench/1/1/set: 'ON\\x0a" + std::string(61, 'A') +
                       "... (1000003 bytes)'"),
              std::string::npos)
        << log.substr(0, 4000);
    EXPECT_LT(log.size(), 8000u) << "payloads are cut in the log";
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200) << "still serving";
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(set_frames(stop_sim(sim)), 0u);
    std::remove(gross.c_str());
    rmdir(gross.substr(0, gross.rfind('/')).c_str());
}

TEST(Mqtt, APulseAndAPatternOverMqtt) {
    NEED_BROKER();
    broker b;
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port),
                      "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    lauschen(b.port, "movelta/bench/status", 500);
    senden(b.port, "movelta/bench/1/set", "1111xxxx");
    senden(b.port, "movelta/bench/1/1/pulse", "300ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"], "11110000");
    d.stop();
    std::vector<std::string> frames = stop_sim(sim);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "03 01 f0 f2"), frames.end());
    EXPECT_NE(std::find(frames.begin(), frames.end(), "03 01 f1 f3"), frames.end()) << "pulse on";
}

TEST(Mqtt, AKilledDaemonIsSeenOffline) {
    NEED_BROKER();
    broker b;
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port),
                      "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(
        hat(lauschen(b.port, "movelta/bench/status", 1000), "1 movelta/bench/status online"));
    d.kill9();
    // The broker tells the will once it notices the lost client.
    std::vector<std::string> status = lauschen(b.port, "movelta/bench/status", 2000);
    EXPECT_TRUE(hat(status, "1 movelta/bench/status offline") ||
                hat(status, "0 movelta/bench/status offline"))
        << status.size();
}

TEST(Mqtt, DiscoveryAgainWhenHomeAssistantComesOnline) {
    NEED_BROKER();
    broker b;
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port),
                      "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    lauschen(b.port, "movelta/bench/status", 500);
    // Sent live (retain flag 0) to a subscriber already there.
    std::vector<std::string> configs = lauschen(b.port, "homeassistant/switch/+/config", 1500, [&] {
        senden(b.port, "homeassistant/status", "online");
    });
    std::size_t live = static_cast<std::size_t>(
        std::count_if(configs.begin(), configs.end(),
                      [](const std::string &z) { return z.rfind("0 ", 0) == 0; }));
    EXPECT_EQ(live, 8u);
}

TEST(Mqtt, ABrokerThatRestartsGetsEverythingAgain) {
    NEED_BROKER();
    auto b = std::make_unique<broker>();
    const int port = b->port;
    sim_process sim = start_sim({"-R", "0x81"});
    daemon_process d(
        {"-d", sim.device, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--id", "bench"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(hat(lauschen(port, "movelta/bench/status", 1000), "1 movelta/bench/status online"));
    // A broker without persistence forgets every retained message.
    b->stop();
    b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    b = std::make_unique<broker>(port);
    std::vector<std::string> again;
    for (int i = 0; i < 10 && !hat(again, "1 movelta/bench/1/8/state ON"); ++i) {
        again = lauschen(port, "movelta/#", 1000);
    }
    EXPECT_TRUE(hat(again, "1 movelta/bench/status online")) << d.log();
    EXPECT_TRUE(hat(again, "1 movelta/bench/1/8/state ON"));
}
