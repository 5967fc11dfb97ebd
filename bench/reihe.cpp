// The service's queue under load against the virtual chain: each figure
// measured over several tries, with p50 and p99 beside its target. What is
// computed (the wire time of an exchange at 19200 baud) is labelled apart
// from what is measured. Prints figures; it asserts nothing.
#include "dienstprozess.h"
#include "prozess.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mosquitto.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Computed: 8 bytes (a frame and its answer), 10 bits a byte at 19200 baud.
constexpr double exchange_ms = 8 * 10.0 * 1000.0 / 19200.0;

double now_ms() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void row(const std::string &what, const std::vector<double> &v, double limit,
         const std::string &unit) {
    const double p50 = percentile(v, 0.5);
    const double p99 = percentile(v, 0.99);
    std::printf("  %-44s p50 %9.2f  p99 %9.2f %-3s limit %8.2f  ratio %5.2f  %s (%zu tries)\n",
                what.c_str(), p50, p99, unit.c_str(), limit, p99 / limit,
                p99 <= limit ? "met" : "NOT met", v.size());
}

std::string interlock_config() {
    const std::string path = temp_dir() + "/bench.toml";
    std::ofstream(path) << "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n";
    return path;
}

struct broker {
    int port = free_port();
    pid_t pid = -1;
    std::string dir = temp_dir();
    bool start() {
        const char *bin = "/usr/sbin/mosquitto";
        if (access(bin, X_OK) != 0) {
            return false;
        }
        const std::string config = dir + "/mosquitto.conf";
        std::ofstream(config) << "listener " << port
                              << " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(bin, bin, "-c", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return until([&] {
            int s = connect_to(port);
            if (s >= 0) {
                close(s);
            }
            return s >= 0;
        });
    }
    ~broker() {
        if (pid > 0) {
            end_child(pid, SIGTERM);
        }
    }
};

// Published with QoS 1 as fast as the broker takes them; back once all are
// acknowledged.
bool flood(int port, const std::string &base, int n) {
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    std::atomic<int> acked{0};
    mosquitto_user_data_set(m, &acked);
    mosquitto_publish_callback_set(
        m, [](mosquitto *, void *cls, int) { ++*static_cast<std::atomic<int> *>(cls); });
    bool ok = mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
              mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
    for (int i = 0; ok && i < n; ++i) {
        const std::string topic = base + "/1/" + std::to_string(1 + i % 2) + "/set";
        ok = mosquitto_publish(m, nullptr, topic.c_str(), 2, "ON", 1, false) == MOSQ_ERR_SUCCESS;
    }
    ok = ok && until([&] { return acked == n; }, 60000);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return ok;
}

unsigned long waiting(const daemon_process &d) {
    const std::string m = HTTP(d.port, "GET", "/metrics").koerper;
    const std::size_t i = m.find("\nmovelta_requests_waiting ");
    return i == std::string::npos ? 0 : std::strtoul(m.c_str() + i + 26, nullptr, 10);
}

bool mqtt_up(int port, const std::string &base) {
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    std::atomic<bool> online{false};
    mosquitto_user_data_set(m, &online);
    mosquitto_message_callback_set(m, [](mosquitto *, void *cls, const mosquitto_message *n) {
        if (std::string(static_cast<const char *>(n->payload),
                        static_cast<std::size_t>(n->payloadlen)) == "online") {
            *static_cast<std::atomic<bool> *>(cls) = true;
        }
    });
    bool ok = mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    ok = ok && mosquitto_subscribe(m, nullptr, (base + "/status").c_str(), 1) == MOSQ_ERR_SUCCESS;
    ok = ok && mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS && until([&] { return online.load(); });
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return ok;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void flood_figures(int tries) {
    broker b;
    if (!b.start()) {
        std::printf("  MQTT flood: not measured, mosquitto is not installed\n");
        return;
    }
    sim_process chain = start_sim({"--pace"});
    daemon_process d({"-d", chain.device, "--poll", "0", "--mqtt",
                      "mqtt://127.0.0.1:" + std::to_string(b.port), "--id", "bench", "--config",
                      interlock_config()});
    if (!d.ready() || !mqtt_up(b.port, "movelta/bench")) {
        std::printf("  MQTT flood: the service did not come up\n%s", d.log().c_str());
        return;
    }
    std::vector<double> ms;
    const long rss_start = rss_kb(d.pid());
    long rss_peak = rss_start;
    for (int i = 0; i < tries; ++i) {
        if (!flood(b.port, "movelta/bench", 1000)) {
            std::printf("  MQTT flood: the broker did not take the flood\n");
            return;
        }
        const double t0 = now_ms();
        const http_antwort a =
            HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", i % 2 != 0 ? "0" : "1");
        ms.push_back(a.status == 200 ? now_ms() - t0 : 1e9);
        rss_peak = std::max(rss_peak, rss_kb(d.pid()));
        until([&] { return waiting(d) == 0; }, 30000);
    }
    row("switch behind 1000 MQTT commands (measured)", ms, 1000, "ms");
    // Memory: 50 000 requests more, in floods of 5000.
    for (int i = 0; i < 10; ++i) {
        flood(b.port, "movelta/bench", 5000);
        rss_peak = std::max(rss_peak, rss_kb(d.pid()));
    }
    until([&] { return waiting(d) == 0; }, 30000);
    const long rss_end = rss_kb(d.pid());
    std::printf("  memory over 50 000+ MQTT requests (measured) start %ld kB, peak %ld kB, end %ld "
                "kB; growth at the end %ld kB, limit 8192 kB  %s\n",
                rss_start, rss_peak, rss_end, rss_end - rss_start,
                rss_end - rss_start <= 8192 ? "met" : "NOT met");
    d.stop();

    // The stop with a queue full of requests: MQTT and HTTP alike.
    std::vector<double> stop_ms;
    unsigned long queued = 0;
    for (int i = 0; i < std::max(2, tries / 2); ++i) {
        daemon_process e({"-d", chain.device, "--poll", "0", "--mqtt",
                          "mqtt://127.0.0.1:" + std::to_string(b.port), "--id", "stop", "--config",
                          interlock_config()});
        if (!e.ready() || !mqtt_up(b.port, "movelta/stop")) {
            std::printf("  stop: the service did not come up\n");
            return;
        }
        std::vector<int> clients;
        for (int c = 0; c < 6000; ++c) {
            const int s = connect_to(e.port);
            if (s < 0) {
                break;
            }
            const std::string r =
                "PUT /api/cards/1/relays/" + std::to_string(1 + c % 2) +
                "/value HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n1";
            if (send(s, r.data(), r.size(), MSG_NOSIGNAL) < 0) {
                close(s);
                break;
            }
            clients.push_back(s);
        }
        flood(b.port, "movelta/stop", 10000);
        queued = waiting(e);
        const double t0 = now_ms();
        kill(e.pid(), SIGTERM);
        e.stop();
        stop_ms.push_back(now_ms() - t0);
        for (int s : clients) {
            close(s);
        }
    }
    row("exit after SIGTERM, " + std::to_string(queued) + " waiting (measured)", stop_ms, 2000,
        "ms");
}

void lent_figures(int tries) {
    sim_process chain = start_sim({"--pace"});
    daemon_process d({"-d", chain.device, "--poll", "0", "--trust", "1s"});
    if (!d.ready()) {
        std::printf("  lent: the service did not come up\n");
        return;
    }
    // With --trust 1s: the first switch after idle (its card's state read
    // first) beside one right after another (the state trusted).
    std::vector<double> idle, next;
    for (int i = 0; i < tries; ++i) {
        usleep(1200000);
        double t0 = now_ms();
        HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "1");
        idle.push_back(now_ms() - t0);
        t0 = now_ms();
        HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "0");
        next.push_back(now_ms() - t0);
    }
    std::printf("  one exchange on the wire (computed)           %9.2f ms\n", exchange_ms);
    row("first switch after 1.2 s idle (measured)", idle, 2 * exchange_ms + 2, "ms");
    row("switch right after another (measured)", next, exchange_ms + 2, "ms");

    std::atomic<bool> enough{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 10; ++c) {
        clients.emplace_back([&] {
            while (!enough) {
                run_movelta({"-d", chain.device, "-r", "1", "-f", "5t"});
            }
        });
    }
    usleep(300000);
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        const double t0 = now_ms();
        const http_antwort a =
            HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", i % 2 != 0 ? "0" : "1");
        ms.push_back(a.status == 200 ? now_ms() - t0 : 1e9);
        usleep(50000);
    }
    enough = true;
    for (std::thread &t : clients) {
        t.join();
    }
    row("HTTP switch beside 10 lent loops (measured)", ms, 500, "ms");
    d.stop();
}

void poll_figures(int tries) {
    sim_process chain = start_sim({"-n", "255", "--pace"});
    daemon_process d({"-d", chain.device, "--poll", "1s", "--trust", "1h"});
    if (!d.ready()) {
        std::printf("  poll: the service did not come up\n");
        return;
    }
    std::vector<double> exchanges;
    for (int i = 0; i < tries; ++i) {
        usleep(137000);
        const double t0 = now_ms();
        HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", i % 2 != 0 ? "0" : "1");
        exchanges.push_back((now_ms() - t0) / exchange_ms);
    }
    row("switch during a poll of 255 cards (measured)", exchanges, 2, "ex.");
    d.stop();
}

void lost_figures(int tries) {
    const std::string link = temp_dir() + "/line";
    auto chain = std::make_unique<sim_process>(start_sim({"-L", link}));
    daemon_process d({"-d", link});
    if (!d.ready()) {
        std::printf("  lost line: the service did not come up\n");
        return;
    }
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        const double t0 = now_ms();
        stop_sim(*chain);
        chain.reset();
        until([&] { return HTTP(d.port, "GET", "/healthz").status == 503; }, 60000);
        ms.push_back(now_ms() - t0);
        chain = std::make_unique<sim_process>(start_sim({"-L", link}));
        until([&] { return HTTP(d.port, "GET", "/healthz").status == 200; }, 10000);
    }
    row("a lost line seen (default poll 30 s; measured)", ms, 1000, "ms");
    d.stop();
}

} // namespace

int main(int argc, char **argv) {
    const int tries = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    mosquitto_lib_init();
    std::printf("\nthe service's queue under load, %d tries each; p99 against the limit\n", tries);
    flood_figures(tries);
    lent_figures(tries);
    poll_figures(tries);
    lost_figures(tries);
    mosquitto_lib_cleanup();
    return 0;
}
