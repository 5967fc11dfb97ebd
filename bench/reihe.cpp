// The service's queue under load against the virtual chain: each figure
// measured over several tries, with p50 and p99 beside its target. What is
// computed (the wire time of an exchange at 19200 baud) is labelled apart
// from what is measured. Prints figures; it asserts nothing.
#include "dienstprozess.h"
#include "direkt.h"
#include "link/kern.h"
#include "link/leihe.h"
#include "link/leitung.h"
#include "link/rahmen.h"
#include "makler.h"
#include "netzserver.h"
#include "prozess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mosquitto.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What the machine adds beside a figure: the same exchanges straight over
// a paced pty at the same moments. What the figure has above that at p99
// is the service's own, against the allowance of 2 ms.
void machine_row(const std::vector<double> &figure, std::vector<double> direct, int exchanges) {
    const auto failed =
        std::count_if(direct.begin(), direct.end(), [](double ms) { return ms < 0; });
    if (failed > 0) {
        std::printf("    straight over a pty: %ld of %zu tries unanswered, not compared\n",
                    static_cast<long>(failed), direct.size());
        return;
    }
    const double p99 = percentile(direct, 0.99);
    const double above = percentile(figure, 0.99) - p99;
    std::printf("    the same %d exchange(s) straight over a pty  p50 %9.2f  p99 %9.2f ms; above "
                "it at p99 %5.2f ms, allowance 2.00  %s\n",
                exchanges, percentile(direct, 0.5), p99, above, above <= 2 ? "met" : "NOT met");
}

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

// The changes the history recorded: the sum of the switches by source.
unsigned long recorded(const daemon_process &d) {
    const std::string m = HTTP(d.port, "GET", "/metrics").koerper;
    unsigned long n = 0;
    for (std::size_t i = m.find("\nmovelta_switches_total{"); i != std::string::npos;
         i = m.find("\nmovelta_switches_total{", i + 1)) {
        const std::size_t wert = m.find("} ", i);
        n += wert == std::string::npos ? 0 : std::strtoul(m.c_str() + wert + 2, nullptr, 10);
    }
    return n;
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

long file_size(const std::string &path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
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

std::string interlock_config(const std::string &dead_time) {
    const std::string path = temp_dir() + "/bench.toml";
    std::ofstream(path) << "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"" << dead_time
                        << "\"\n";
    return path;
}

// A service with MQTT on the chain, its interlock's dead time as given.
struct mqtt_service {
    std::unique_ptr<daemon_process> d;
    bool start(const broker &b, const sim_process &chain, const std::string &id,
               const std::string &dead_time, const std::vector<std::string> &mehr = {}) {
        std::vector<std::string> args = {"-d",       chain.device,
                                         "--poll",   "0",
                                         "--mqtt",   "mqtt://127.0.0.1:" + std::to_string(b.port),
                                         "--id",     id,
                                         "--config", interlock_config(dead_time)};
        args.insert(args.end(), mehr.begin(), mehr.end());
        d = std::make_unique<daemon_process>(args);
        return d->ready() && mqtt_up(b.port, "movelta/" + id);
    }
};

void flood_figures(int tries, broker &b) {
    sim_process chain = start_sim({"--pace"});
    mqtt_service s;
    if (!s.start(b, chain, "bench", "300ms")) {
        std::printf("  MQTT flood: the service did not come up\n");
        return;
    }
    daemon_process &d = *s.d;
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        if (!flood(b.port, "movelta/bench", 1000)) {
            std::printf("  MQTT flood: the broker did not take the flood\n");
            return;
        }
        const double t0 = now_ms();
        const http_antwort a =
            HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", i % 2 != 0 ? "0" : "1");
        ms.push_back(a.status == 200 ? now_ms() - t0 : 1e9);
        until([&] { return waiting(d) == 0; }, 30000);
    }
    row("switch behind 1000 MQTT commands (measured)", ms, 1000, "ms");
}

// Floods of 2500 (within the MQTT connection's share of 4096, so none is
// refused), each taken by the line before the next: the resident set at the
// start, after the first 10 000 (the history's ring and the queue's share
// in use by then) and after 50 000 more, where a leak would show. The
// history keeps 100 changes here, full after the first floods: at its
// default (5000) it grows by about 1 kB a change until full. The bound of
// 2 MiB: the MQTT connection's share of 4096 requests (a callback each,
// once folded), the frame's few records, the allocator's slack.
void memory_figures(broker &b) {
    sim_process chain = start_sim({"--pace"});
    mqtt_service s;
    if (!s.start(b, chain, "memory", "300ms", {"--history-size", "100"})) {
        std::printf("  memory: the service did not come up\n");
        return;
    }
    daemon_process &d = *s.d;
    const long start = rss_kb(d.pid());
    long nach_erst = start;
    long peak = start;
    for (int i = 0; i < 24; ++i) {
        if (!flood(b.port, "movelta/memory", 2500) ||
            !until([&] { return waiting(d) == 0; }, 30000)) {
            std::printf("  memory: the flood was not taken\n");
            return;
        }
        peak = std::max(peak, rss_kb(d.pid()));
        if (i == 3) {
            nach_erst = rss_kb(d.pid());
        }
    }
    const long end = rss_kb(d.pid());
    std::printf("  resident set (measured): start %ld kB, after 10 000 requests %ld kB, after "
                "60 000 %ld kB, peak %ld kB; %lu changes recorded (the history keeps 100)\n",
                start, nach_erst, end, peak, recorded(d));
    std::printf("  %-44s %9ld kB  limit %8d kB  ratio %5.2f  %s\n",
                "growth over the first 10 000 (bounded)", nach_erst - start, 2048,
                static_cast<double>(nach_erst - start) / 2048.0,
                nach_erst - start <= 2048 ? "met" : "NOT met");
    std::printf("  %-44s %9ld kB  limit %8d kB  ratio %5.2f  %s\n",
                "growth over the next 50 000 (a leak)", end - nach_erst, 1024,
                static_cast<double>(end - nach_erst) / 1024.0,
                end - nach_erst <= 1024 ? "met" : "NOT met");
}

// The stop with the queue full: the line held by a dead time of 3 s, so
// that every request waits, the MQTT connection's share taken by a flood,
// and HTTP requests from four addresses of the loopback.
void stop_figures(int tries, broker &b) {
    sim_process chain = start_sim({"--pace"});
    std::vector<double> stop_ms;
    std::vector<double> queued;
    for (int i = 0; i < tries; ++i) {
        mqtt_service s;
        if (!s.start(b, chain, "stop", "3s")) {
            std::printf("  stop: the service did not come up\n");
            return;
        }
        daemon_process &e = *s.d;
        // 1/1 on, then 1/2: its dead time holds the line.
        HTTP(e.port, "PUT", "/api/cards/1/relays/1/value", "1");
        std::thread halten([&] { HTTP(e.port, "PUT", "/api/cards/1/relays/2/value", "1"); });
        until([&] { return waiting(e) == 0; }, 1000);
        usleep(100000);
        std::vector<int> clients;
        for (int c = 0; c < 240; ++c) {
            const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in von {};
            von.sin_family = AF_INET;
            von.sin_addr.s_addr = htonl(0x7f000001U + static_cast<unsigned>(c % 4));
            struct sockaddr_in an {};
            an.sin_family = AF_INET;
            an.sin_port = htons(static_cast<uint16_t>(e.port));
            an.sin_addr.s_addr = htonl(0x7f000001U);
            const std::string r =
                "PUT /api/cards/1/relays/" + std::to_string(3 + c % 6) +
                "/value HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n1";
            if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&von), sizeof von) != 0 ||
                connect(sock, reinterpret_cast<sockaddr *>(&an), sizeof an) != 0 ||
                send(sock, r.data(), r.size(), MSG_NOSIGNAL) < 0) {
                if (sock >= 0) {
                    close(sock);
                }
                break;
            }
            clients.push_back(sock);
        }
        flood(b.port, "movelta/stop", 10000);
        queued.push_back(static_cast<double>(waiting(e)));
        const double t0 = now_ms();
        kill(e.pid(), SIGTERM);
        e.stop();
        stop_ms.push_back(now_ms() - t0);
        halten.join();
        for (int c : clients) {
            close(c);
        }
    }
    row("exit after SIGTERM, p50 " + std::to_string(static_cast<long>(percentile(queued, 0.5))) +
            " waiting (measured)",
        stop_ms, 2000, "ms");
}

void idle_figures(int tries) {
    sim_process chain = start_sim({"--pace"});
    sim_process bare = start_sim({"--pace"});
    daemon_process d({"-d", chain.device, "--poll", "0", "--trust", "1s"});
    if (!d.ready()) {
        std::printf("  idle: the service did not come up\n");
        return;
    }
    // With --trust 1s: the first switch after idle (its card's state read
    // first) beside one right after another (the state trusted); beside
    // each, the same exchanges straight over a pty after the same rest.
    const exchange lesen = {{2, 1, 0, 3}, 4};
    const exchange setzen = {{3, 1, 0, 2}, 4};
    std::vector<double> idle, next, idle_direct, next_direct;
    const std::string load_before = load_text();
    for (int i = 0; i < tries; ++i) {
        usleep(600000);
        idle_direct.push_back(direct_ms(bare.device, {lesen, setzen}));
        usleep(600000);
        double t0 = now_ms();
        HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "1");
        idle.push_back(now_ms() - t0);
        t0 = now_ms();
        HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "0");
        next.push_back(now_ms() - t0);
        next_direct.push_back(direct_ms(bare.device, {setzen}));
    }
    std::printf("  one exchange on the wire (computed)           %9.2f ms (%s, then %s)\n",
                exchange_ms, load_before.c_str(), load_text().c_str());
    row("first switch after 1.2 s idle (measured)", idle, 2 * exchange_ms + 2, "ms");
    machine_row(idle, idle_direct, 2);
    row("switch right after another (measured)", next, exchange_ms + 2, "ms");
    machine_row(next, next_direct, 1);
}

void lent_figures(int tries) {
    sim_process chain = start_sim({"--pace"});
    daemon_process d({"-d", chain.device, "--poll", "0"});
    if (!d.ready()) {
        std::printf("  lent: the service did not come up\n");
        return;
    }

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

// A client of the line's socket that hangs up while its query is on the
// line: its turn ends there, and a switch that comes then goes next.
void gone_figures(int tries) {
    sim_process chain = start_sim({"--pace"});
    daemon_process d({"-d", chain.device, "--poll", "0"});
    if (!d.ready()) {
        std::printf("  gone: the service did not come up\n");
        return;
    }
    sim_process bare = start_sim({"--pace"});
    setenv("RUNTIME_DIRECTORY", d.runtime_dir().c_str(), 1);
    const exchange lesen = {{2, 1, 0, 3}, 4};
    const exchange setzen = {{3, 1, 0, 2}, 4};
    std::vector<double> ms, direct;
    const std::string load_before = load_text();
    long frames = file_size(chain.log_path);
    for (int i = 0; i < tries; ++i) {
        leitung l(chain.device.c_str());
        if (!LEITUNG_OEFFNEN(l).ok() || l.ops != &LEIH_OPS) {
            std::printf("  gone: the lent line was not found: %s\n", l.grund);
            return;
        }
        unsigned char frage[RAHMEN_LAENGE];
        RAHMEN_BAUEN(frage, CODE_GET, 1, 0);
        kern_antwort k;
        if (!KERN_RAHMEN_SENDEN(l, frage, RAHMEN_LAENGE, k)) {
            std::printf("  gone: the query was not sent: %s\n", k.grund);
            return;
        }
        // Hung up once the chain has the query, while its answer comes.
        for (int w = 0; w < 1000 && file_size(chain.log_path) == frames; ++w) {
            usleep(100);
        }
        frames = file_size(chain.log_path);
        LEITUNG_SCHLIESSEN(l);
        const double t0 = now_ms();
        const http_antwort a =
            HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", i % 2 != 0 ? "0" : "1");
        ms.push_back(a.status == 200 ? now_ms() - t0 : 1e9);
        frames = file_size(chain.log_path);
        usleep(20000);
        direct.push_back(direct_ms(bare.device, {lesen, lesen, setzen}));
    }
    unsetenv("RUNTIME_DIRECTORY");
    // The query on the line, then the switch's read and set.
    std::printf("  (%s, then %s)\n", load_before.c_str(), load_text().c_str());
    row("switch after a lent client hung up (measured)", ms, 3 * exchange_ms + 2, "ms");
    machine_row(ms, direct, 3);
    d.stop();
}

void poll_figures(int tries) {
    sim_process chain = start_sim({"-n", "255", "--pace"});
    daemon_process d({"-d", chain.device, "--poll", "1s", "--trust", "1h"});
    if (!d.ready()) {
        std::printf("  poll: the service did not come up\n");
        return;
    }
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        usleep(137000);
        const double t0 = now_ms();
        const http_antwort a =
            HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", i % 2 != 0 ? "0" : "1");
        ms.push_back(a.status == 200 ? now_ms() - t0 : 1e9);
    }
    // The read on the line when it comes, then its own set; 2 ms for the
    // service and HTTP, as for a switch alone.
    row("switch during a poll of 255 cards (measured)", ms, 2 * exchange_ms + 2, "ms");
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
    std::vector<double> wieder;
    for (int i = 0; i < tries; ++i) {
        const double t0 = now_ms();
        stop_sim(*chain);
        chain.reset();
        until([&] { return HTTP(d.port, "GET", "/healthz").status == 503; }, 60000);
        ms.push_back(now_ms() - t0);
        // Plugged in again on a new node, the link moved to it: until the
        // service holds it, a program would find it free.
        chain = std::make_unique<sim_process>(start_sim({"-L", link}));
        const double t1 = now_ms();
        until([&] { return record_holder(chain->device) == d.pid(); }, 10000);
        wieder.push_back(now_ms() - t1);
        until([&] { return HTTP(d.port, "GET", "/healthz").status == 200; }, 10000);
    }
    row("a lost line seen (default poll 30 s; measured)", ms, 1000, "ms");
    row("a replug's new node held again (measured)", wieder, 100, "ms");
    d.stop();
    if (!has_ser2net()) {
        std::printf("  a network line's server gone: not measured, ser2net is not installed\n");
        return;
    }
    // A network line whose server goes away: its socket closes.
    sim_process far = start_sim({});
    auto server = std::make_unique<ser2net_server>(far.device);
    const int telnet_port = server->telnet_port;
    const int raw_port = server->raw_port;
    daemon_process n({"-d", server->raw()});
    if (!n.ready()) {
        std::printf("  network line: the service did not come up\n");
        return;
    }
    std::vector<double> net;
    for (int i = 0; i < tries; ++i) {
        const double t0 = now_ms();
        server.reset();
        until([&] { return HTTP(n.port, "GET", "/healthz").status == 503; }, 60000);
        net.push_back(now_ms() - t0);
        server = std::make_unique<ser2net_server>(far.device, ser2net_config::readme, telnet_port,
                                                  raw_port);
        until([&] { return HTTP(n.port, "GET", "/healthz").status == 200; }, 20000);
    }
    row("a network line's server gone, seen (measured)", net, 1000, "ms");
    n.stop();
}

} // namespace

int main(int argc, char **argv) {
    const int tries = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    // Some parts only: flood, memory, stop, idle, lent, gone, poll, lost.
    const std::string parts = argc > 2 ? argv[2] : "";
    auto part = [&](const char *name) {
        return parts.empty() ||
               ("," + parts + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    mosquitto_lib_init();
    std::printf("\nthe service's queue under load, %d tries each; p99 against the limit\n", tries);
    if (part("flood") || part("memory") || part("stop")) {
        std::unique_ptr<broker> b;
        if (access(broker_bin, X_OK) == 0) {
            b = std::make_unique<broker>();
        }
        if (b == nullptr || !b->laeuft) {
            std::printf("  MQTT: not measured, %s\n",
                        b == nullptr ? "mosquitto is not installed" : "the broker did not start");
        } else {
            if (part("flood")) {
                flood_figures(tries, *b);
            }
            if (part("memory")) {
                memory_figures(*b);
            }
            if (part("stop")) {
                stop_figures(std::max(2, tries / 2), *b);
            }
        }
    }
    if (part("idle")) {
        idle_figures(tries);
    }
    if (part("lent")) {
        lent_figures(tries);
    }
    if (part("gone")) {
        gone_figures(tries);
    }
    if (part("poll")) {
        poll_figures(tries);
    }
    if (part("lost")) {
        lost_figures(tries);
    }
    mosquitto_lib_cleanup();
    return 0;
}
