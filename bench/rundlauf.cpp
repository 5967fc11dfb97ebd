// Whole runs of the program against a chain paced at 19200 baud, next to
// what they cannot be faster than: the program's start-up plus the same
// exchanges done directly over the pseudo-terminal (the wire time and the
// pty's own hand-over, no program). And the start-up itself against a bare
// C program, in alternating runs. Prints figures; it asserts nothing.
#include "dienstprozess.h"
#include "direkt.h"
#include "link/leihe.h"
#include "link/leitung.h"
#include "makler.h"
#include "netzserver.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// 10 bits a byte at 19200 baud.
constexpr double byte_ms = 10.0 * 1000.0 / 19200.0;
constexpr double job_target = 1.10;
constexpr double startup_target = 1.15;
constexpr double network_target = 1.25;

double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

double run_ms(const std::vector<std::string> &argv) {
    run_result r = run_process(argv);
    if (r.status != 0) {
        fail("run failed (" + std::to_string(r.status) + "): " + r.out + r.err);
    }
    return r.seconds * 1000.0;
}

// A run whose failure is counted, not fatal; the first reason is kept.
bool run_counted(const std::vector<std::string> &argv, std::string &first_failure) {
    run_result r = run_process(argv);
    if (r.status != 0 && first_failure.empty()) {
        first_failure = r.err.empty() ? r.out : r.err;
    }
    return r.status == 0;
}

struct job {
    std::string label;
    unsigned cards;                 // the chain it runs against
    std::vector<std::string> args;  // after -d DEVICE
    std::vector<exchange> wire;     // what goes over the line
    std::vector<double> ms, direct; // whole runs; the exchanges alone
    std::vector<double> startup; // a run without a job, in turn with these, beside the same chain
};

const exchange get_1 = {{2, 1, 0, 3}, 4};
const exchange set_1_ff = {{3, 1, 0xff, 0xfd}, 4};
const exchange set_1_01 = {{3, 1, 0x01, 0x03}, 4};

exchange init_of(unsigned cards) {
    return {{1, 1, 0, 0}, 4 * (cards + 1)};
}

double wire_ms(const job &j) {
    double bytes = 0;
    for (const exchange &e : j.wire) {
        bytes += 4 + static_cast<double>(e.answer_bytes);
    }
    return bytes * byte_ms;
}

// The job's exchanges by a bare client straight through a raw server: what
// the server and the network cost without the program. -1 if it failed.
double bare_ms(int port, const std::vector<exchange> &exchanges) {
    double start = now_ms();
    int s = connect_to(port);
    if (s < 0) {
        return -1;
    }
    int eins = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
    bool ok = true;
    for (const exchange &e : exchanges) {
        if (send(s, e.frame, 4, MSG_NOSIGNAL) != 4) {
            ok = false;
            break;
        }
        std::vector<unsigned char> got(e.answer_bytes);
        std::size_t have = 0;
        while (ok && have < got.size()) {
            struct pollfd p = {s, POLLIN, 0};
            ssize_t n =
                poll(&p, 1, 1000) == 1 ? recv(s, got.data() + have, got.size() - have, 0) : 0;
            ok = n > 0;
            have += ok ? static_cast<std::size_t>(n) : 0;
            // As the program does: the server's Nagle must not wait for a
            // delayed acknowledgement.
            setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &eins, sizeof eins);
        }
        if (!ok) {
            break;
        }
    }
    close(s);
    return ok ? now_ms() - start : -1;
}

std::string format(double v, int breite, int stellen) {
    char text[32];
    std::snprintf(text, sizeof text, "%*.*f", breite, stellen, v);
    return text;
}

// What one server setting does to every job: runs spaced (in turn with the
// same job on a local line and a rest) and back to back (one right after
// another, as a script runs them), each with its failures; beside them a
// bare client through the same raw server.
struct server_under_test {
    std::string label;
    ser2net_config ser2net; // unless socat
    bool socat;
    bool readme_target; // the spaced runs' ratio counts for the target
};

void network_setting(const std::string &program, const std::vector<job> &jobs, int runs,
                     const server_under_test &art) {
    std::printf("\n%s\n", art.label.c_str());
    std::printf("%-16s %7s %8s %8s %7s %6s %6s %5s %8s %8s %5s\n", "job", "local", "rfc2217",
                "socket", "bare", "ratio", "ratio", "fail", "rfc2217", "socket", "fail");
    std::printf("%-16s %7s %8s %8s %7s %6s %6s %5s %8s %8s %5s\n", "", "ms", "spaced", "spaced",
                "raw", "rfc", "socket", "", "b2b", "b2b", "b2b");
    for (const job &j : jobs) {
        const std::vector<std::string> chain = {"--pace", "--relays", "0", "--cards",
                                                std::to_string(j.cards)};
        sim_process local = start_sim(chain);
        sim_process behind = start_sim(chain);
        std::unique_ptr<ser2net_server> ser2net;
        std::unique_ptr<socat_server> socat;
        std::vector<std::string> urls;
        int raw_port;
        if (art.socat) {
            socat = std::make_unique<socat_server>(MOVELTA_NETWORK_DOC, behind.device);
            urls = {"", socat->raw()};
            raw_port = socat->port;
        } else {
            ser2net = std::make_unique<ser2net_server>(behind.device, art.ser2net);
            urls = {ser2net->rfc2217(), ser2net->raw()};
            raw_port = ser2net->raw_port;
        }
        auto command = [&](const std::string &device) {
            std::vector<std::string> c = {program, "-d", device};
            c.insert(c.end(), j.args.begin(), j.args.end());
            return c;
        };
        std::vector<double> local_ms, spaced[2], b2b[2], bare, ratio[2];
        int failed_spaced = 0, failed_b2b = 0, failed_bare = 0;
        std::string first;
        auto timed = [&](const std::string &url, std::vector<double> &into, int &failed) {
            double t0 = now_ms();
            bool ok = run_counted(command(url), first);
            into.push_back(ok ? now_ms() - t0 : -1);
            failed += ok ? 0 : 1;
            return ok ? into.back() : -1;
        };
        // A rest longer than any server takes to let go of the line.
        auto rest = [] { usleep(50000); };
        for (int i = 0; i < runs; ++i) {
            const double l = run_ms(command(local.device));
            local_ms.push_back(l);
            for (int k = 0; k < 2; ++k) {
                if (urls[static_cast<std::size_t>(k)].empty()) {
                    continue;
                }
                rest();
                double t = timed(urls[static_cast<std::size_t>(k)],
                                 spaced[static_cast<std::size_t>(k)], failed_spaced);
                if (t > 0) {
                    ratio[k].push_back(t / l);
                }
            }
            rest();
            double b = bare_ms(raw_port, j.wire);
            failed_bare += b < 0 ? 1 : 0;
            if (b > 0) {
                bare.push_back(b);
            }
        }
        for (int k = 0; k < 2; ++k) {
            if (urls[static_cast<std::size_t>(k)].empty()) {
                continue;
            }
            rest();
            for (int i = 0; i < runs; ++i) {
                timed(urls[static_cast<std::size_t>(k)], b2b[k], failed_b2b);
            }
        }
        auto ok_median = [](std::vector<double> v) {
            v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
            return v.empty() ? 0.0 : median(v);
        };
        // No failure anywhere; as docs/network.md sets ser2net, the spaced runs
        // within the target of the local line too.
        const bool schnell = !art.readme_target || (ok_median(ratio[0]) <= network_target &&
                                                    ok_median(ratio[1]) <= network_target);
        const bool met = failed_spaced + failed_b2b == 0 && schnell;
        // A figure, or "-" where the server has no such form.
        auto cell = [&](int k, double v, int breite, int stellen) {
            return urls[static_cast<std::size_t>(k)].empty()
                       ? std::string(static_cast<std::size_t>(breite - 1), ' ') + "-"
                       : format(v, breite, stellen);
        };
        std::printf("%-16s %7.2f %s %8.2f %7.2f %s %6.3f %5d %s %8.2f %5d  %s\n", j.label.c_str(),
                    median(local_ms), cell(0, ok_median(spaced[0]), 8, 2).c_str(),
                    ok_median(spaced[1]), ok_median(bare),
                    cell(0, ok_median(ratio[0]), 6, 3).c_str(), ok_median(ratio[1]), failed_spaced,
                    cell(0, ok_median(b2b[0]), 8, 2).c_str(), ok_median(b2b[1]), failed_b2b,
                    met ? "met" : "NOT met");
        if (failed_bare > 0) {
            std::printf("  the bare client failed %d times\n", failed_bare);
        }
        if (!first.empty()) {
            std::printf("  first failure: %s", first.c_str());
        }
        ser2net.reset();
        socat.reset();
        stop_sim(local);
        stop_sim(behind);
    }
}

// Every job over rfc2217:// and socket://, through ser2net as docs/network.md
// configures it, with tcp(nodelay) only and at its defaults, and through
// socat as docs/network.md starts it. Chains paced by sleeping (spinning ones
// would need cores of their own).
void network_figures(const std::string &program, const std::vector<job> &jobs, int runs) {
    const int count = std::min(runs, 30);
    std::printf("\nnetwork lines on 127.0.0.1, %d runs each way; target: no failure, and the\n"
                "spaced runs within %.2f of the local line as docs/network.md sets ser2net\n",
                count, network_target);
    std::vector<server_under_test> arten = {
        {"ser2net as docs/network.md sets it: tcp(nodelay), chardelay off", ser2net_config::readme,
         false, true},
        {"ser2net with tcp(nodelay) only (chardelay on)", ser2net_config::nodelay, false, false},
        {"ser2net at its defaults (chardelay on, Nagle on)", ser2net_config::defaults, false,
         false},
    };
    if (socat_server::available()) {
        arten.push_back({"socat as docs/network.md starts it (socket:// only)", {}, true, false});
    } else {
        std::printf("\nsocat: not measured, it is not installed\n");
    }
    for (const server_under_test &art : arten) {
        network_setting(program, jobs, count, art);
    }
    std::printf("\nlocal:   the job on a local line, in turn with the spaced runs\n"
                "spaced:  each run after a 50 ms rest, in turn with the others\n"
                "bare:    the job's frames and answers by a bare client through the same raw\n"
                "         server: the server's own cost, without the program\n"
                "ratio:   median of the spaced run over the local run before it\n"
                "b2b:     runs one right after another on the same server\n"
                "fail:    failed runs of all kinds, spaced and back to back\n");
}

long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::size_t set_frames(const std::string &log) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.rfind("03 ", 0) == 0 ? 1 : 0;
    }
    return n;
}

// An MQTT set to its state: a client of the benchmark's own on a broker it
// starts, beside one exchange's wire time.
struct mqtt_messung {
    std::mutex m;
    std::condition_variable cv;
    std::string erwartet;
    bool da = false;
};

void mqtt_figures(int runs) {
    if (access(broker_bin, X_OK) != 0) {
        std::printf("  MQTT: not measured, %s is not installed\n", broker_bin);
        return;
    }
    const broker b;
    if (!b.laeuft) {
        fail("the benchmark's broker did not start");
    }
    const int port = b.port;
    sim_process chain = start_sim({"--pace", "--relays", "0"});
    {
        daemon_process d({"-d", chain.device, "--poll", "0", "--mqtt",
                          "mqtt://127.0.0.1:" + std::to_string(port), "--id", "bench"});
        if (!d.ready()) {
            fail("moveltad with MQTT did not come up: " + d.log());
        }
        mosquitto_lib_init();
        mqtt_messung messung;
        mosquitto *m = mosquitto_new("bench", true, &messung);
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(m, [](mosquitto *, void *cls, const mosquitto_message *n) {
            auto &me = *static_cast<mqtt_messung *>(cls);
            std::string text(static_cast<const char *>(n->payload),
                             static_cast<std::size_t>(n->payloadlen));
            std::lock_guard<std::mutex> sperre(me.m);
            if (!n->retain && text == me.erwartet) {
                me.da = true;
                me.cv.notify_all();
            }
        });
        if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            fail("the benchmark's MQTT client cannot connect");
        }
        mosquitto_subscribe(m, nullptr, "movelta/bench/1/1/state", 1);
        mosquitto_loop_start(m);
        usleep(300000);
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            const char *wert = i % 2 ? "OFF" : "ON";
            {
                std::lock_guard<std::mutex> sperre(messung.m);
                messung.erwartet = wert;
                messung.da = false;
            }
            double t0 = now_ms();
            mosquitto_publish(m, nullptr, "movelta/bench/1/1/set",
                              static_cast<int>(std::strlen(wert)), wert, 1, false);
            std::unique_lock<std::mutex> sperre(messung.m);
            if (!messung.cv.wait_for(sperre, std::chrono::seconds(2), [&] { return messung.da; })) {
                fail("no state came back over MQTT");
            }
            ms.push_back(now_ms() - t0);
        }
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
        mosquitto_lib_cleanup();
        // The card is read before the set, by default: two exchanges.
        const double limit = 2 * 8 * byte_ms + 2;
        std::printf("  MQTT set to its state     %8.3f ms (median); limit two exchanges + 2 ms = "
                    "%.3f ms; ratio %.3f   target 1.00  %s\n",
                    median(ms), limit, median(ms) / limit, median(ms) <= limit ? "met" : "NOT met");
        d.stop();
    }
    stop_sim(chain);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Event streams that note when each hears of a switch: one thread reads
// them all.
class listeners {
  public:
    listeners(int port, int n) : ep_(epoll_create1(EPOLL_CLOEXEC)) {
        for (int i = 0; i < n; ++i) {
            // Forty addresses, so that no address reaches its share.
            int s = open_stream(port, "127.0.0." + std::to_string(10 + i % 40));
            if (s < 0) {
                fail("event stream " + std::to_string(i) + " was refused");
            }
            struct epoll_event e {};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(ep_, EPOLL_CTL_ADD, s, &e);
            fds_.push_back(s);
        }
        text_.resize(fds_.size());
        heard_.assign(fds_.size(), -1);
        reader_ = std::thread([this] { read(); });
    }
    ~listeners() {
        stop_ = true;
        reader_.join();
        for (int s : fds_) {
            close(s);
        }
        close(ep_);
    }
    listeners(const listeners &) = delete;
    listeners &operator=(const listeners &) = delete;

    void arm() {
        std::lock_guard<std::mutex> l(m_);
        std::fill(heard_.begin(), heard_.end(), -1);
        count_ = 0;
        armed_ = true;
    }
    // The times at which each heard of it, once all have (2 s at most).
    std::vector<double> wait() {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(2), [&] { return count_ == fds_.size(); })) {
            fail("not every listener heard of the switch");
        }
        armed_ = false;
        return heard_;
    }

  private:
    void read() {
        struct epoll_event ev[64];
        char buf[4096];
        while (!stop_) {
            int n = epoll_wait(ep_, ev, 64, 100);
            for (int k = 0; k < n; ++k) {
                const std::size_t i = ev[k].data.u32;
                ssize_t got = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0) {
                    continue;
                }
                const double at = now_ms();
                std::lock_guard<std::mutex> l(m_);
                text_[i].append(buf, static_cast<std::size_t>(got));
                if (text_[i].find("event: card") == std::string::npos) {
                    continue;
                }
                text_[i].clear();
                if (armed_ && heard_[i] < 0) {
                    heard_[i] = at;
                    if (++count_ == fds_.size()) {
                        cv_.notify_all();
                    }
                }
            }
        }
    }

    int ep_;
    std::vector<int> fds_;
    std::vector<std::string> text_;
    std::vector<double> heard_;
    std::size_t count_ = 0;
    bool armed_ = false;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread reader_;
};

// The switching client's time with n listeners beside its time alone, and
// how long after its answer the listeners hear of it.
void fanout_figures(int runs) {
    const int count = std::min(runs, 100);
    std::printf("\nmoveltad with listeners on /api/events (40 addresses), %d switches each\n",
                count);
    std::printf("%-10s %9s %9s %7s %7s %10s %10s %7s\n", "listeners", "alone", "with", "ratio",
                "target", "heard p90", "heard max", "target");
    std::printf("%-10s %9s %9s %7s %7s %10s %10s %7s\n", "", "ms", "ms", "", "", "ms", "ms", "ms");
    for (int n : {1, 100, 200, 1000}) {
        sim_process chain = start_sim({"--pace", "--relays", "0"});
        daemon_process d({"-d", chain.device, "--poll", "0", "--max-streams", "1100"});
        if (!d.ready()) {
            fail("moveltad did not come up: " + d.log());
        }
        auto switch_ms = [&](int i) {
            double t0 = now_ms();
            http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", i % 2 ? "0" : "1");
            if (a.status != 200) {
                fail("a switch over HTTP failed: " + std::to_string(a.status) + " " + a.koerper);
            }
            return now_ms() - t0;
        };
        std::vector<double> alone, with, heard;
        for (int i = 0; i < count; ++i) {
            alone.push_back(switch_ms(i));
        }
        {
            listeners l(d.port, n);
            for (int i = 0; i < count; ++i) {
                l.arm();
                double t0 = now_ms();
                double ms = switch_ms(i);
                with.push_back(ms);
                for (double at : l.wait()) {
                    heard.push_back(at - (t0 + ms));
                }
            }
        }
        d.stop();
        stop_sim(chain);
        const double ratio = median(with) / median(alone);
        const double p90 = percentile(heard, 0.9);
        std::printf("%-10d %9.3f %9.3f %7.3f %7.2f %10.3f %10.3f %7.1f  %s\n", n, median(alone),
                    median(with), ratio, 1.15, p90, percentile(heard, 1.0), 25.0,
                    ratio <= 1.15 && p90 <= 25.0 ? "met" : "NOT met");
    }
    std::printf("alone:  the switch's median before any listener opened; with: beside them\n"
                "heard:  each listener's event after the switching client's answer; p90 over\n"
                "        every listener and switch\n");
}

// A reversal through moveltad: its partner off, the dead time, then the on.
// The card is read again before the on (a power cut during the wait is
// not undone), one exchange ahead of the dead time's end, so that the on
// still goes out at its end. Measured from the dead time's end (the off's
// answer on the chain, plus the dead time) to the on's frame and to the
// HTTP answer that confirms it.
void reversal_figures(int runs) {
    const double exchange = 8 * byte_ms;
    const double totzeit_ms = 50;
    const std::string dir = temp_dir();
    const std::string toml = dir + "/reversal.toml";
    std::ofstream(toml) << "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"50ms\"\n";
    sim_process chain = start_sim({"--pace", "--relays", "0", "-T"});
    std::vector<std::pair<double, double>> fenster; // each request's start and answer
    {
        daemon_process d({"-d", chain.device, "--poll", "0", "--config", toml});
        if (!d.ready()) {
            fail("moveltad with an interlock did not come up: " + d.log());
        }
        for (int i = 0; i <= runs; ++i) {
            const std::string pfad = std::string("/api/cards/1/relays/") + (i % 2 ? "2" : "1");
            const double t0 = now_ms();
            const http_antwort r = HTTP(d.port, "PUT", pfad + "/value", "1");
            const double t1 = now_ms();
            if (r.status != 200) {
                fail("a reversal over HTTP failed: " + std::to_string(r.status) + " " + r.koerper);
            }
            fenster.emplace_back(t0, t1);
        }
        d.stop();
    }
    const std::vector<timed_frame> sets = timed_sets(stop_sim(chain));
    std::remove(toml.c_str());
    rmdir(dir.c_str());
    // The first request turns on what nothing stood against: not a reversal.
    std::vector<double> zum_rahmen, zur_antwort;
    for (std::size_t i = 1; i < fenster.size(); ++i) {
        std::vector<double> drin;
        for (const timed_frame &f : sets) {
            const double at = f.at * 1000;
            if (at >= fenster[i].first && at <= fenster[i].second) {
                drin.push_back(at);
            }
        }
        if (drin.size() != 2) {
            fail("a reversal did not set the card twice (off, then on)");
        }
        const double ende = drin[0] + 4 * byte_ms + totzeit_ms;
        zum_rahmen.push_back(drin[1] - ende);
        zur_antwort.push_back(fenster[i].second - ende);
    }
    std::printf(
        "\nmoveltad, %d reversals (dead time %.0f ms), paced chain   p50 ms   p99 ms  limit "
        "ms  ratio p50  target\n",
        runs, totzeit_ms);
    // The chain logs a frame once its 4 bytes are in: with the read ahead
    // of the end, the on starts at the end and arrives after its own bytes.
    const double eigen = 4 * byte_ms;
    std::printf("  dead time's end to the on's frame     %8.3f %8.3f  %8.3f  %9.3f  (limit: the "
                "on's own 4 bytes; the read went ahead)\n",
                median(zum_rahmen), percentile(zum_rahmen, 0.99), eigen,
                median(zum_rahmen) / eigen);
    const double zwei = 2 * exchange;
    std::printf(
        "  dead time's end to the confirmed on   %8.3f %8.3f  %8.3f  %9.3f  %5.2f  %s (x two "
        "exchanges; %.3f x one)\n",
        median(zur_antwort), percentile(zur_antwort, 0.99), zwei, median(zur_antwort) / zwei, 1.15,
        median(zur_antwort) / zwei <= 1.15 ? "met" : "NOT met", median(zur_antwort) / exchange);
}

// A switch through moveltad beside Sindabor.bin -f, each on a paced chain
// of its own; concurrent switches on one card; the daemon's memory over
// many requests.
void service_figures(const std::string &program, int runs) {
    sim_process local = start_sim({"--pace", "--relays", "0"});
    sim_process behind = start_sim({"--pace", "--relays", "0"});
    const double exchange = 8 * byte_ms; // a frame and its answer on the wire
    std::printf("\nmoveltad, %d switches each, paced chains   p50 ms   p99 ms  limit ms  ratio "
                "p50  target\n",
                runs);
    // By default the card is read before each switch (two exchanges, as
    // Sindabor.bin -f); with --trust a state confirmed just now is not.
    struct art {
        const char *name;
        std::vector<std::string> mehr;
        double austausche, draht_ziel, cli_ziel;
    };
    std::vector<double> cli;
    for (const art &a : {art{"read first (default)", {}, 2, 1.15, 0.9},
                         art{"--trust 1h", {"--trust", "1h"}, 1, 1.5, 0.65}}) {
        sim_process chain = start_sim({"--pace", "--relays", "0"});
        std::vector<std::string> args = {"-d", chain.device, "--poll", "0"};
        args.insert(args.end(), a.mehr.begin(), a.mehr.end());
        daemon_process dienst(args);
        if (!dienst.ready()) {
            fail("moveltad did not come up: " + dienst.log());
        }
        std::vector<double> http, ratio;
        const bool erstes = cli.empty();
        for (int i = 0; i < runs; ++i) {
            double t0 = now_ms();
            http_antwort r =
                HTTP(dienst.port, "PUT", "/api/cards/1/relays/1/value", i % 2 ? "0" : "1");
            double h = now_ms() - t0;
            if (r.status != 200) {
                fail("a switch over HTTP failed: " + std::to_string(r.status) + " " + r.koerper);
            }
            double c = run_ms({program, "-d", local.device, "-r", "1", "-f", "1t"});
            http.push_back(h);
            if (erstes) {
                cli.push_back(c);
            }
            ratio.push_back(h / c);
        }
        dienst.stop();
        stop_sim(chain);
        const double draht = a.austausche * exchange;
        std::printf("  PUT, %-24s %8.3f %8.3f  %8.3f  %9.3f  %5.2f  %s (x the wire)\n", a.name,
                    median(http), percentile(http, 0.99), draht, median(http) / draht, a.draht_ziel,
                    median(http) / draht <= a.draht_ziel ? "met" : "NOT met");
        std::printf("  PUT, %-24s %8.3f %8.3f  %8.3f  %9.3f  %5.2f  %s (x Sindabor.bin -f)\n",
                    a.name, median(http), percentile(http, 0.99), median(cli), median(ratio),
                    a.cli_ziel, median(ratio) <= a.cli_ziel ? "met" : "NOT met");
    }
    std::printf("  Sindabor.bin -f 1t           %8.3f %8.3f\n", median(cli), percentile(cli, 0.99));
    std::printf("  the wire: one exchange %.3f ms; ratio p50: the median of the pairs (x -f) or "
                "p50 / limit\n",
                exchange);
    daemon_process d({"-d", behind.device, "--poll", "0"});
    if (!d.ready()) {
        fail("moveltad did not come up: " + d.log());
    }

    // The program on the line the service holds, through its socket,
    // beside the same run on a free line: in turn, in a random order, and
    // enough of them that p99 is not the slowest run alone.
    std::mt19937 zufall(4711);
    auto lent_row = [](const char *what, const std::vector<double> &ms,
                       const std::vector<double> &frei) {
        const double r50 = median(ms) / median(frei);
        const double r99 = percentile(ms, 0.99) / percentile(frei, 0.99);
        std::printf("    %-32s%8.3f %8.3f  %9.3f  %9.3f  1.15  %s\n", what, median(ms),
                    percentile(ms, 0.99), r50, r99, r50 <= 1.15 && r99 <= 1.15 ? "met" : "NOT met");
    };
    const int pairs = std::max(runs, 300);
    const std::string load_before = load_text();
    std::vector<double> lent, free_line;
    for (int i = 0; i < pairs; ++i) {
        const bool lent_first = (zufall() & 1U) != 0;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == lent_first) {
                lent.push_back(run_ms({program, "-d", behind.device, "-r", "1", "-f", "1t"}));
            } else {
                free_line.push_back(run_ms({program, "-d", local.device, "-r", "1", "-f", "1t"}));
            }
        }
    }
    std::printf("  Sindabor.bin -f 1t, back to back, %d runs each (%s, then %s)\n", pairs,
                load_before.c_str(), load_text().c_str());
    std::printf("                                      p50 ms   p99 ms  ratio p50  ratio p99  "
                "target\n");
    std::printf("    on a free line                  %8.3f %8.3f\n", median(free_line),
                percentile(free_line, 0.99));
    lent_row("through moveltad, listed only", lent, free_line);

    // The same after a rest, when nothing of the last run is warm: the
    // service's socket where the program finds it by the holder (the
    // system's directory, as root), and in a directory of its own (found
    // among the sockets the kernel lists). Each rest of 0.5 s is followed by
    // one run of each kind, in a random order.
    sim_process own_place = start_sim({"--pace", "--relays", "0"});
    const bool system_dir = access(LEIH_VERZEICHNIS, W_OK) == 0;
    if (system_dir) {
        setenv("RUNTIME_DIRECTORY", LEIH_VERZEICHNIS, 1);
    }
    daemon_process by_rule({"-d", own_place.device, "--poll", "0"});
    unsetenv("RUNTIME_DIRECTORY");
    if (!by_rule.ready()) {
        fail("moveltad did not come up: " + by_rule.log());
    }
    const int spaced = std::max(60, std::min(runs / 2, 100));
    std::vector<double> alone, ruled, listed;
    const std::string load_spaced = load_text();
    for (int i = 0; i < spaced; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::array<std::pair<std::vector<double> *, const std::string *>, 3> kinds = {
            std::make_pair(&alone, &local.device), std::make_pair(&ruled, &own_place.device),
            std::make_pair(&listed, &behind.device)};
        std::shuffle(kinds.begin(), kinds.end(), zufall);
        for (auto [ms, device] : kinds) {
            ms->push_back(run_ms({program, "-d", *device, "-r", "1", "-f", "1t"}));
        }
    }
    std::printf("  spaced by 0.5 s, %d runs each (%s, then %s)\n", spaced, load_spaced.c_str(),
                load_text().c_str());
    std::printf("                                      p50 ms   p99 ms  ratio p50  ratio p99  "
                "target\n");
    std::printf("    on a free line                  %8.3f %8.3f\n", median(alone),
                percentile(alone, 0.99));
    lent_row(system_dir ? "through moveltad, /run/movelta" : "through moveltad, by the rules",
             ruled, alone);
    lent_row("through moveltad, listed only", listed, alone);
    std::printf("    beyond one runnable thread a core, each hand-over may wait for a "
                "processor:\n    a lent run has six more than a free one (socket, greeting, "
                "line's thread)\n");
    // The finding alone, in this process: the open of a line that the
    // service holds, from the device's open to the service's greeting.
    std::printf("  finding the service after 0.5 s  p50 us   p99 us  limit us  ratio p99\n");
    for (auto [what, device] :
         {std::make_pair(system_dir ? "in /run/movelta" : "by the rules", &own_place.device),
          std::make_pair("listed only", &behind.device)}) {
        std::vector<double> us;
        for (int i = 0; i < std::min(spaced, 20); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            leitung l(device->c_str());
            const double t0 = now_ms();
            const leitung_ergebnis e = LEITUNG_OEFFNEN(l);
            us.push_back((now_ms() - t0) * 1000.0);
            if (!e.ok() || l.ops != &LEIH_OPS) {
                fail(std::string("the lent line was not found: ") + l.grund);
            }
            LEITUNG_SCHLIESSEN(l);
        }
        const double p99 = percentile(us, 0.99);
        std::printf("    %-28s%8.1f %8.1f  %8.0f  %9.3f  %s\n", what, median(us), p99, 1000.0,
                    p99 / 1000.0, p99 <= 1000.0 ? "met" : "NOT met");
    }
    by_rule.stop();
    stop_sim(own_place);

    // Eight clients switch the eight relays of one card at once.
    std::vector<double> frames;
    for (int round = 0; round < 20; ++round) {
        std::size_t before = set_frames(behind.log_path);
        std::vector<std::thread> clients;
        for (int r = 1; r <= 8; ++r) {
            clients.emplace_back([&, r] {
                HTTP(d.port, "PUT", "/api/cards/1/relays/" + std::to_string(r) + "/value",
                     round % 2 ? "0" : "1");
            });
        }
        for (std::thread &t : clients) {
            t.join();
        }
        frames.push_back(static_cast<double>(set_frames(behind.log_path) - before));
    }
    std::printf("  8 concurrent switches   %8.1f set frames (median of 20 rounds, max %.0f)   "
                "target 3  %s\n",
                median(frames), *std::max_element(frames.begin(), frames.end()),
                median(frames) <= 3 ? "met" : "NOT met");

    // Memory: the same after ten times as many requests.
    for (int i = 0; i < 500; ++i) {
        HTTP(d.port, "GET", "/api/cards");
    }
    long early = rss_kb(d.pid());
    for (int i = 0; i < 5000; ++i) {
        HTTP(d.port, i % 10 ? "GET" : "PUT",
             i % 10 ? "/api/cards/1" : "/api/cards/1/relays/2/value", i % 20 ? "1" : "0");
    }
    long late = rss_kb(d.pid());
    std::printf("  memory after 500 / 5500 requests: %ld / %ld kB (%+.1f %%)   target flat (<= "
                "+5 %%)  %s\n",
                early, late, 100.0 * static_cast<double>(late - early) / static_cast<double>(early),
                late <= early + early / 20 ? "met" : "NOT met");
    d.stop();
    stop_sim(local);
    stop_sim(behind);
    mqtt_figures(runs);
}

// The program's jobs on a local line: each against its limit, the start-up
// (-v) plus the bytes' time on the wire, and beside it against the start-up
// and the exchanges done directly over the pty.
void local_figures(const std::string &program, std::vector<job> &jobs, int runs) {
    std::vector<double> startup, bare, startup_ratio, rested;

    // Blocks in turn, so that a machine getting busier or quieter meets every
    // job alike. Each block has a chain of its own that spins for exact
    // pacing (one core) and is reset to relays off.
    const int block = std::min(runs, 20);
    for (int done = 0; done < runs; done += block) {
        const int count = std::min(block, runs - done);
        for (int i = 0; i < count; ++i) {
            // Which one goes first alternates too.
            double a = 0, b = 0;
            if (i % 2 == 0) {
                a = run_ms({program, "-v"});
                b = run_ms({MOVELTA_LEER_BIN});
            } else {
                b = run_ms({MOVELTA_LEER_BIN});
                a = run_ms({program, "-v"});
            }
            startup.push_back(a);
            bare.push_back(b);
            startup_ratio.push_back(a / b);
            // A job's run starts after the previous one's wait on the line,
            // on a core that has gone idle.
            usleep(4000);
            rested.push_back(run_ms({program, "-v"}));
        }
        for (job &j : jobs) {
            sim_process sim = start_sim(
                {"--pace", "--spin", "--relays", "0", "--cards", std::to_string(j.cards)});
            std::vector<std::string> command = {program, "-d", sim.device};
            command.insert(command.end(), j.args.begin(), j.args.end());
            // The start-up in the same conditions (a spinning chain takes a
            // core): a run with no job, which writes its one line as a job does.
            for (int i = 0; i < count; ++i) {
                j.startup.push_back(run_ms({program, "-r", "1"}));
                j.ms.push_back(run_ms(command));
                const double d = direct_ms(sim.device, j.wire);
                if (d < 0) {
                    fail("the chain did not answer the exchanges straight over the pty");
                }
                j.direct.push_back(d);
            }
            stop_sim(sim);
        }
    }

    const double up = median(startup);
    std::printf("%d runs each; chain paced at 19200 baud 8N1 (%.3f ms a byte)\n\n", runs, byte_ms);
    std::printf("start-up, alternating runs\n");
    std::printf("  Sindabor.bin -v     %8.3f ms (median)\n", up);
    std::printf("  bare C program      %8.3f ms (median)\n", median(bare));
    std::printf("  ratio               %8.3f (median of the pairs; ratio of the medians %.3f)\n",
                median(startup_ratio), up / median(bare));
    std::printf("  target              %8.3f  %s\n", startup_target,
                median(startup_ratio) <= startup_target ? "met" : "NOT met");
    std::printf("  -v after a 4 ms rest %7.3f ms (median): what an idle core adds to a start\n\n",
                median(rested));

    std::printf("%-18s %8s %7s %7s %8s %6s %6s %8s %8s %6s\n", "job", "median", "-v", "wire",
                "limit", "ratio", "target", "", "pty", "ratio");
    std::printf("%-18s %8s %7s %7s %8s %6s %6s %8s %8s %6s\n", "", "ms", "ms", "ms", "-v+wire", "",
                "", "-r 1", "limit", "pty");
    for (const job &j : jobs) {
        const double wall = median(j.ms);
        const double limit = up + wire_ms(j);
        const double ratio = wall / limit;
        const double pty_limit = median(j.startup) + median(j.direct);
        std::printf("%-18s %8.3f %7.3f %7.3f %8.3f %6.3f %6.2f  %s %8.3f %8.3f %6.3f\n",
                    j.label.c_str(), wall, up, wire_ms(j), limit, ratio, job_target,
                    ratio <= job_target ? "met    " : "NOT met", median(j.startup), pty_limit,
                    wall / pty_limit);
    }
    std::printf("\nmedian:  the whole run, fork to exit, against the paced chain\n"
                "-v:      the start-up, Sindabor.bin -v in turn with a bare C program\n"
                "wire:    the bytes' time on a 19200 baud line\n"
                "limit:   -v + wire, the goal; ratio and target against it. A job's run\n"
                "         starts after a wait on the line, as -v after a rest does\n"
                "-r 1:    a run without a job, in turn with the job, beside the same chain\n"
                "pty:     -r 1 + the same exchanges done directly over the pty (the wire\n"
                "         time plus the pseudo-terminal's hand-over), and the ratio to it\n");
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    // Another build of the program can be measured in the same way.
    const std::string program = argc > 2 && argv[2][0] != '\0' ? argv[2] : MOVELTA_BIN;
    // Which parts: local, service, fanout, network; all by default.
    const std::string parts = argc > 3 ? argv[3] : "local,service,fanout,network";
    auto part = [&](const char *name) { return parts.find(name) != std::string::npos; };
    if (runs < 1) {
        fail("the number of runs must be at least 1");
    }
    std::vector<job> jobs = {
        {"-r 1 -g", 1, {"-r", "1", "-g"}, {get_1}, {}, {}, {}},
        {"-r 1 -s 11111111", 1, {"-r", "1", "-s", "11111111"}, {set_1_ff}, {}, {}, {}},
        {"-r 1 -s 0000000t", 1, {"-r", "1", "-s", "0000000t"}, {get_1, set_1_01}, {}, {}, {}},
        {"-r 1 -f 1t", 1, {"-r", "1", "-f", "1t"}, {get_1, set_1_01}, {}, {}, {}},
        {"-i (1 card)", 1, {"-i"}, {init_of(1), init_of(1)}, {}, {}, {}},
        {"-i (8 cards)", 8, {"-i"}, {init_of(8), init_of(8)}, {}, {}, {}},
        {"-i (32 cards)", 32, {"-i"}, {init_of(32), init_of(32)}, {}, {}, {}},
    };
    if (part("local")) {
        local_figures(program, jobs, runs);
    }
    if (part("service")) {
        service_figures(program, runs);
        reversal_figures(runs);
    }
    if (part("fanout")) {
        fanout_figures(runs);
    }
    if (part("network")) {
        if (!has_ser2net()) {
            std::printf("\nnetwork lines: not measured, %s is not installed\n", ser2net_bin);
            return 0;
        }
        network_figures(program, jobs, runs);
    }
    return 0;
}
