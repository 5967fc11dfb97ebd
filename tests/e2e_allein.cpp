// End-to-end cases whose outcome rests on a timing that a loaded machine
// can stretch: a chain that must answer without a gap, servers that must
// speak (or refuse) within the answer budget, answers that must arrive in
// pieces. CTest runs them alone, as the budget cases.
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

json parse_only_line(const std::string &out) {
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    json j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << out;
    return j;
}

bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

// A raw client of the server that holds the line, as an exchange of its
// own proves (a busy server closes at once); -1 if none came to hold it.
int holding_client(int port) {
    for (int i = 0; i < 100; ++i) {
        int s = connect_to(port);
        const unsigned char get[4] = {2, 1, 0, 3};
        unsigned char answer[4] = {};
        struct timeval wait = {0, 200000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (s >= 0 && send(s, get, 4, MSG_NOSIGNAL) == 4 && recv(s, answer, 4, MSG_WAITALL) == 4 &&
            answer[0] == 253) {
            return s;
        }
        if (s >= 0) {
            close(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

#define NEED_SER2NET()                                                                             \
    if (!has_ser2net()) {                                                                          \
        GTEST_SKIP() << "ser2net is not installed";                                                \
    }

} // namespace

TEST(Line, LateAnswersOfAKilledRunAreNotTakenForAnswers) {
    // A long scan at line speed, its run killed early: the chain goes on
    // answering it for a while, into the next run's line.
    sim_process sim = start_sim({"-n", "200", "-p", "-R", "5"});
    run_setup kill_early;
    kill_early.signal_after_ms = 100;
    kill_early.signal_number = SIGKILL;
    run_result killed = run_movelta({"-d", sim.device, "-i"}, 10000, kill_early);
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    EXPECT_EQ(r.out, com_line(sim.device) + relay_lines(0x05));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Network, ALineHeldByAnotherClientIsBusy) {
    NEED_SER2NET();
    sim_process sim = start_sim({"-R", "5"});
    ser2net_server server(sim.device);
    // Another client holds the device, as an exchange of its own proves.
    int holder = holding_client(server.raw_port);
    ASSERT_GE(holder, 0);
    // The server's own words, once, as the reason.
    for (const auto &[url, words] :
         {std::pair<std::string, std::string>{server.rfc2217(), "Port's device already in use"},
          {server.raw(), "Port already in use"}}) {
        SCOPED_TRACE(url);
        run_result r = run_movelta({"-d", url, "-r", "1", "-g"});
        EXPECT_EQ(r.out,
                  com_line(url) + "Die Schnittstelle \"" + url + "\" ist belegt!\n" + fatal_lines);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Sindabor.bin: " + url +
                             ": the server refused the line for 2000 ms: " + words + "\n");
        EXPECT_GE(r.seconds, 1.9);
        EXPECT_LT(r.seconds, 4.0);
    }
    close(holder);
    EXPECT_EQ(stop_sim(sim), std::vector<std::string>{get_card_1}) << "only the holder's frame";
}

TEST(Network, LongScansBackToBackThroughAServerAtItsDefaults) {
    NEED_SER2NET();
    // At its defaults ser2net hands a long answer over in 64-byte pieces,
    // the first some 36 ms after the frame, and takes the next client only
    // some 10 ms after the last one left: runs one after another, as in a
    // script, meet both.
    sim_process sim = start_sim({"-n", "32", "-p"});
    ser2net_server server(sim.device, ser2net_config::defaults);
    for (const std::string &url : {server.raw(), server.rfc2217()}) {
        SCOPED_TRACE(url);
        for (int i = 0; i < 30; ++i) {
            run_result r = run_movelta({"-d", url, "-i"});
            ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
            ASSERT_EQ(r.out, com_line(url) + scan_listing(32) + scan_listing(32)) << "run " << i;
            ASSERT_TRUE(r.err.empty()) << r.err;
        }
    }
}

TEST(Network, AScanCutOffLeavesNothingForTheRunAfterNext) {
    NEED_SER2NET();
    // A client that leaves mid-scan leaves the chain's answers in the
    // server, to come out on the next connection some 40 ms late. The run
    // that gets them fails; it must not leave its own answer for the next.
    sim_process sim = start_sim({"-n", "32", "-p", "-R", "5"});
    ser2net_server server(sim.device, ser2net_config::defaults);
    for (const std::string &url : {server.raw(), server.rfc2217()}) {
        for (int trial = 0; trial < 4; ++trial) {
            SCOPED_TRACE(url + " trial " + std::to_string(trial));
            // A client that holds the line, as an exchange of its own proves.
            int s = holding_client(server.raw_port);
            ASSERT_GE(s, 0);
            std::ifstream log(sim.log_path);
            std::size_t frames = 0;
            for (std::string line; std::getline(log, line);) {
                ++frames;
            }
            const unsigned char init[4] = {1, 1, 0, 0};
            ASSERT_EQ(send(s, init, 4, MSG_NOSIGNAL), 4);
            // Gone as soon as the chain has the frame, before any answer.
            ASSERT_TRUE(wait_for_frames(sim, frames + 1));
            close(s);
            run_result first = run_movelta({"-d", url, "-r", "1", "-g"});
            if (first.status != 0) {
                EXPECT_TRUE(has(first.err, "card 1: answer")) << first.err;
            }
            for (int i = 0; i < 2; ++i) {
                run_result r = run_movelta({"-d", url, "-r", "1", "-g"});
                EXPECT_EQ(r.out, com_line(url) + relay_lines(0x05)) << "run " << i;
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
    }
}

TEST(Network, RunsBackToBackThroughSocatAsTheReadmeStartsIt) {
    if (!socat_server::available()) {
        GTEST_SKIP() << "socat is not installed";
    }
    sim_process sim = start_sim({"-n", "2", "-p", "-R", "5"});
    socat_server server(MOVELTA_NETWORK_DOC, sim.device);
    // As a script runs them: each run right after the one before, the
    // relay toggled and read back, and scans.
    const std::string url = server.raw();
    unsigned state = 0x05;
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const bool scan = i % 4 == 3;
        run_result r = scan    ? run_movelta({"-d", url, "-i"})
                       : i % 2 ? run_movelta({"-d", url, "-r", "1", "-f", "3t"})
                               : run_movelta({"-d", url, "-r", "1", "-g"});
        std::string want = scan    ? scan_listing(2) + scan_listing(2)
                           : i % 2 ? "OK\n"
                                   : relay_lines(state);
        if (!scan && i % 2) {
            state ^= 0x04;
        }
        EXPECT_EQ(r.out, com_line(url) + want);
        EXPECT_EQ(r.status, 0) << r.err << server.command;
    }
}

// A chain paced at the line's speed: on a loaded machine its answer at the
// start could miss its budget and be read again, so it runs alone.
TEST(Truth, ABurstOfSwitchesStaysOneExchangeEach) {
    sim_process sim = start_sim({"-p"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "10s"});
    ASSERT_TRUE(d.ready()) << d.log();
    for (int r = 1; r <= 6; ++r) {
        ASSERT_EQ(
            HTTP(d.port, "PUT", "/api/cards/1/relays/" + std::to_string(r) + "/value", "1").status,
            200);
    }
    d.stop();
    // After the start's scan and read.
    std::vector<std::string> frames = stop_sim(sim);
    frames.erase(frames.begin(), frames.begin() + std::min<std::ptrdiff_t>(2, frames.size()));
    EXPECT_EQ(frames, sets_only(frames)) << "no reads between the sets";
    EXPECT_EQ(frames.size(), 6u);
}

TEST(Trace, FramesAndBytesAsTheyCome) {
    struct row {
        std::vector<std::string> sim;
        std::vector<std::string> args;
        std::vector<std::string> trace; // the lines after their time stamps
    };
    for (const row &c : {
             // A short answer shows as it arrived.
             row{{"-f", "cut=2", "-c", "2"}, {"-r", "1", "-g"}, {"> 02 01 00 03", "< fd 01"}},
             // An answer in pieces shows piece by piece. The pieces are
             // 8 ms apart, so that a reader slowed by a loaded machine
             // still reads them apart, and both come within the 20 ms
             // an answer has.
             row{{"-R", "5", "-f", "split=2", "-G", "8000"},
                 {"-r", "1", "-f", "1t"},
                 {"> 02 01 00 03", "< fd 01", "< 05 f9", "> 03 01 04 06", "< fc 01", "< 04 f9"}},
         }) {
        SCOPED_TRACE(c.args.back());
        sim_process plain_sim = start_sim(c.sim);
        std::vector<std::string> args = {"-d", plain_sim.device};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result plain = run_movelta(args);
        stop_sim(plain_sim);

        sim_process sim = start_sim(c.sim);
        args[1] = sim.device;
        args.push_back("--trace");
        run_result traced = run_movelta(args);
        stop_sim(sim);

        // Standard output byte for byte as without it.
        EXPECT_EQ(traced.out,
                  with_device(plain.out, sim.device)
                      .replace(0, com_line(plain_sim.device).size(), com_line(sim.device)));
        EXPECT_EQ(traced.status, plain.status);
        std::vector<std::string> got;
        double last = -1;
        const std::regex stamped(R"(^(\d+\.\d{3}) ([<>]( [0-9a-f]{2})+)$)");
        for (const std::string &line : lines(traced.err)) {
            std::smatch m;
            if (std::regex_match(line, m, stamped)) {
                double at = std::stod(m[1]);
                EXPECT_GE(at, last) << line;
                last = at;
                got.push_back(m[2]);
            }
        }
        EXPECT_EQ(got, c.trace) << traced.err;
    }
}

namespace {

// What a scripted server does, for as long as the test lets it: mostly
// hostile, and one that is merely slow.
enum class hostile {
    bytes_forever,       // a raw stream that never pauses
    text_forever,        // words, without end and without closing
    nops_forever,        // Telnet NOPs instead of any negotiation
    nops_after_settings, // agrees on the line, then NOPs without end
    telnet_greeting,     // a Telnet server's opening, then silence
    hardware_flow,       // agrees on the line, but with hardware flow control
    slow_card,           // a raw line whose card answers a frame 35 ms late
    slow_settings,       // agrees on the line 45 ms late, and its card answers 75 ms late
};

// A server on 127.0.0.1 that misbehaves in one way; one client at a time.
class hostile_server {
  public:
    explicit hostile_server(hostile kind) : kind_(kind) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            throw std::runtime_error("no listening socket");
        }
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~hostile_server() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    hostile_server(const hostile_server &) = delete;
    hostile_server &operator=(const hostile_server &) = delete;

    int port = 0;

  private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                talk(c);
                close(c);
            }
        }
    }

    // False once the client has gone.
    bool say(int c, const std::vector<unsigned char> &bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size() && !stop_) {
            ssize_t n =
                send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            } else {
                struct pollfd p = {c, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        return true;
    }

    void talk(int c) {
        const std::vector<unsigned char> greeting = {255, 251, 3, 255, 253, 3,
                                                     255, 251, 1, 255, 253, 44};
        // The answers to 19200 8N1 without flow control.
        const std::vector<unsigned char> settled = {
            255, 250, 44,  101, 0,   0,   0x4b, 0,   255, 240, 255, 250, 44,
            102, 8,   255, 240, 255, 250, 44,   103, 1,   255, 240, 255, 250,
            44,  104, 1,   255, 240, 255, 250,  44,  105, 1,   255, 240};
        const std::vector<unsigned char> last_setting = {255, 250, 44, 5, 1, 255, 240};
        const std::vector<unsigned char> status_answer = {253, 1, 5, 253 ^ 1 ^ 5};
        std::vector<unsigned char> hardware = settled;
        hardware[hardware.size() - 3] = 3;
        // Big enough pieces that the client's socket is never empty.
        std::vector<unsigned char> nops(8192);
        for (std::size_t i = 0; i < nops.size(); i += 2) {
            nops[i] = 255;
            nops[i + 1] = 241;
        }
        const std::vector<unsigned char> noise(8192, 0xaa);
        std::string words;
        while (words.size() < 8192) {
            words += "Welcome to the line server\r\n";
        }
        const std::vector<unsigned char> text(words.begin(), words.end());
        std::vector<unsigned char> heard;
        bool settings_answered = false;
        const bool negotiates = kind_ == hostile::nops_after_settings ||
                                kind_ == hostile::hardware_flow || kind_ == hostile::slow_settings;
        if ((kind_ == hostile::telnet_greeting || negotiates) && !say(c, greeting)) {
            return;
        }
        while (!stop_) {
            unsigned char buf[256];
            ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                return;
            }
            if (n > 0) {
                heard.insert(heard.end(), buf, buf + n);
            }
            bool alive = true;
            switch (kind_) {
            case hostile::bytes_forever:
                alive = say(c, noise);
                break;
            case hostile::text_forever:
                alive = say(c, text);
                break;
            case hostile::nops_forever:
                alive = say(c, nops);
                break;
            case hostile::nops_after_settings:
            case hostile::hardware_flow:
                if (!settings_answered &&
                    std::search(heard.begin(), heard.end(), last_setting.begin(),
                                last_setting.end()) != heard.end()) {
                    settings_answered = true;
                    alive = say(c, kind_ == hostile::hardware_flow ? hardware : settled);
                }
                if (kind_ == hostile::nops_after_settings && settings_answered) {
                    alive = alive && say(c, nops);
                }
                break;
            case hostile::slow_settings:
                if (!settings_answered &&
                    std::search(heard.begin(), heard.end(), last_setting.begin(),
                                last_setting.end()) != heard.end()) {
                    settings_answered = true;
                    heard.clear();
                    std::this_thread::sleep_for(std::chrono::milliseconds(45));
                    alive = say(c, settled);
                } else if (settings_answered && heard.size() >= 4) {
                    heard.clear();
                    std::this_thread::sleep_for(std::chrono::milliseconds(75));
                    alive = say(c, status_answer);
                }
                break;
            case hostile::slow_card:
                if (heard.size() >= 4) {
                    heard.clear();
                    std::this_thread::sleep_for(std::chrono::milliseconds(35));
                    alive = say(c, status_answer);
                }
                break;
            case hostile::telnet_greeting:
                break;
            }
            if (!alive) {
                return;
            }
            if (kind_ != hostile::bytes_forever && kind_ != hostile::text_forever &&
                kind_ != hostile::nops_forever &&
                !(kind_ == hostile::nops_after_settings && settings_answered)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    hostile kind_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(Network, HostileServersCannotHoldTheRun) {
    struct row {
        hostile kind;
        std::string scheme;
        std::vector<std::string> args;
        std::string reason; // a piece of standard error
        double limit_s;
    };
    const std::vector<row> rows = {
        // Bytes that are already waiting at the first frame are let run dry
        // first, for 1.5 s at most, whether or not they ever stop.
        {hostile::bytes_forever,
         "socket",
         {"-r", "1", "-g"},
         "answer with the unknown code 170",
         2.5},
        {hostile::bytes_forever, "socket", {"-i"}, "scan: more than 257 frames", 2.5},
        {hostile::text_forever, "socket", {"-r", "1", "-g"}, "card 1: no answer within", 1.0},
        {hostile::nops_forever,
         "rfc2217",
         {"-r", "1", "-g"},
         "no RFC 2217 answer within 2000 ms",
         3.0},
        {hostile::nops_after_settings,
         "rfc2217",
         {"-r", "1", "-g"},
         "card 1: no answer within",
         1.5},
        {hostile::nops_after_settings, "rfc2217", {"-i"}, "scan: no answer within", 1.5},
        {hostile::telnet_greeting, "socket", {"-r", "1", "-s", "11111111"}, "use rfc2217://", 1.0},
        {hostile::hardware_flow,
         "rfc2217",
         {"-r", "1", "-g"},
         "does not take 19200 8N1 without flow control (it answered 19200 baud, 8 data bits, "
         "parity 1, stop bits 1, control 3)",
         1.0},
        // With a hold, each of them still ends the run on time: the restore
        // meets the same deadlines.
        {hostile::nops_after_settings,
         "rfc2217",
         {"-r", "1", "-f", "1t", "--for", "100ms"},
         "card 1: no answer within",
         1.5},
    };
    for (const row &c : rows) {
        hostile_server server(c.kind);
        const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(server.port);
        SCOPED_TRACE(url + " " + c.args.back() + " " + c.reason);
        std::vector<std::string> args = {"-d", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_movelta(args, 10000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, fatal_lines)) << r.out;
        EXPECT_TRUE(has(r.err, c.reason)) << r.err;
        EXPECT_LT(r.seconds, c.limit_s);
    }
}

TEST(Network, TheBudgetsAllowForTheServer) {
    struct row {
        hostile kind;
        const char *scheme;
    };
    for (const row &c : {
             // A card behind a server that hands its answer over 35 ms after
             // the frame, as a server batching bytes does: within a network
             // line's budget, beyond a local line's 20 ms.
             row{hostile::slow_card, "socket"},
             // A server whose settings take 45 ms: that round trip is added
             // to every budget, so its card's answer 75 ms late still counts.
             row{hostile::slow_settings, "rfc2217"},
         }) {
        hostile_server server(c.kind);
        const std::string url =
            std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port);
        SCOPED_TRACE(url);
        run_result r = run_movelta({"-d", url, "-r", "1", "-g"});
        EXPECT_EQ(r.out, com_line(url) + relay_lines(0x05));
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(Json, ARunEndedByASignalStillPrintsItsObject) {
    // A long scan at line speed; the signal comes during the first one. The
    // run ends after the exchange in flight, with no further job.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        sim_process sim = start_sim({"-n", "100", "-p"});
        run_setup setup;
        // The scan of 100 paced cards takes some 200 ms: the signal comes
        // as soon as the chain has the first scan's frame, however long
        // the program took to start.
        setup.signal_at_log = sim.log_path;
        setup.signal_at_lines = 1;
        setup.signal_number = signal;
        run_result r =
            run_movelta({"-d", sim.device, "-i", "-r", "1", "-g", "--json"}, 10000, setup);
        json j = parse_only_line(r.out);
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(j["exit"], 128 + signal);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["scans"].size(), 1u);
        EXPECT_FALSE(j.contains("status")) << "no job after the signal";
        EXPECT_EQ(j["reason"], "ended early by signal " + std::to_string(signal) + " (" +
                                   strsignal(signal) + "); nothing was switched");
        EXPECT_EQ(stop_sim(sim), std::vector<std::string>{init_frame});
    }
}

// The scan's first answer has the 10 ms idle limit on a local line.
TEST(Json, ScanFaultsShowInTheScansAndTheStatus) {
    // Card 2's frame spoilt, then the chain's answer cut before its closing
    // frame, and cut inside card 2's frame; the reason names the frame.
    struct row {
        std::vector<std::string> sim;
        json closing;
        int unknown;
        std::string reason;
    };
    for (const row &c :
         {row{{"-n", "2", "-f", "checksum", "-F", "2"},
              json::parse(R"({"count":3,"ok":true})"),
              1,
              "scan: frame 2 could not be read"},
          row{{"-n", "2", "-f", "cut=8"}, json(nullptr), 0, "scan: no closing frame"},
          row{{"-n", "2", "-f", "cut=6"}, json(nullptr), 1, "scan: frame 2 was cut short"}}) {
        SCOPED_TRACE(c.reason);
        sim_process sim = start_sim(c.sim);
        run_result r = run_movelta({"-d", sim.device, "-i", "--json"});
        json j = parse_only_line(r.out);
        EXPECT_EQ(j["reason"], c.reason);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["exit"], 1);
        ASSERT_EQ(j["scans"].size(), 2u);
        EXPECT_EQ(j["scans"][0]["closing"], c.closing);
        EXPECT_EQ(j["scans"][0]["unknown"], c.unknown);
        EXPECT_EQ(j["scans"][0]["cards"][0]["position"], 1);
        EXPECT_FALSE(j.contains("error")) << "the scan never stops the run";
    }
}

// Two hundred paced cards answer within the 20 ms budget only on a machine
// that is not loaded.
TEST(Daemon, SwitchesWaitingTogetherShareAFrame) {
    // Eight switches that wait together go out as one frame.
    busy_line l;
    std::vector<std::pair<std::string, std::string>> requests;
    for (int r = 1; r <= 8; ++r) {
        requests.push_back({"/api/cards/1/relays/" + std::to_string(r) + "/value", "1"});
    }
    ASSERT_TRUE(l.waiting(requests)) << l.d.log();
    l.answered();
    for (const http_antwort &a : l.antworten) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.koerper, "1");
    }
    EXPECT_EQ(json::parse(HTTP(l.d.port, "GET", "/api/cards/1").koerper)["pattern"], "11111111");
    http_antwort metriken = HTTP(l.d.port, "GET", "/metrics");
    l.d.stop();
    EXPECT_EQ(l.sets(stop_sim(l.sim)), std::vector<std::string>{"03 01 ff fd"});
    // Seven requests rode along with the first; every exchange is counted
    // once and timed once.
    EXPECT_EQ(metriken.status, 200);
    const std::string m = metriken.koerper;
    EXPECT_NE(m.find("\nmovelta_merged_requests_total 7\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nmovelta_exchange_failures_total 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nmovelta_line_up 1\n"), std::string::npos) << m;
    const std::string total = "\nmovelta_exchanges_total ";
    const std::size_t i = m.find(total);
    ASSERT_NE(i, std::string::npos) << m;
    const std::string n = m.substr(i + total.size(), m.find('\n', i + 1) - i - total.size());
    EXPECT_NE(m.find("movelta_exchange_seconds_count " + n + "\n"), std::string::npos) << m;
    EXPECT_GE(std::stoi(n), 201) << "the start's 200 queries and the set";
}

// Requests that wait together, behind an interlock's dead time.
TEST(Truth, CardsWaitingTogetherGetAFrameEach) {
    busy_line l;
    ASSERT_TRUE(l.waiting({{"/api/cards/1/relays/1/value", "1"},
                           {"/api/cards/2/relays/8/value", "1"},
                           {"/api/cards/1/relays/2/value", "1"}}))
        << l.d.log();
    l.answered();
    for (const http_antwort &a : l.antworten) {
        EXPECT_EQ(a.status, 200) << a.koerper;
    }
    l.d.stop();
    std::vector<std::string> sets = l.sets(stop_sim(l.sim));
    std::sort(sets.begin(), sets.end());
    // Card 1's two requests share its frame; card 2 has one of its own.
    EXPECT_EQ(sets, (std::vector<std::string>{"03 01 03 01", "03 02 80 81"}));
}

TEST(Truth, AMergedPulseGoesBackToTheStateBeforeItsOwnRequest) {
    busy_line l;
    // Relay 1 on, then, in the same frame, a pulse that turns it off.
    ASSERT_TRUE(l.waiting({{"/api/cards/1/relays/1/value", "1"},
                           {"/api/cards/1/relays/1", R"({"state":"toggle","for":"300ms"})"}}))
        << l.d.log();
    l.answered();
    ASSERT_EQ(l.antworten[0].status, 200);
    ASSERT_EQ(l.antworten[1].status, 200);
    // Back to on, as the first request left it, not to the off of before.
    EXPECT_TRUE(until([&] {
        return json::parse(HTTP(l.d.port, "GET", "/api/cards/1").koerper)["pattern"] == "00000001";
    }));
    l.d.stop();
    EXPECT_EQ(l.sets(stop_sim(l.sim)), (std::vector<std::string>{"03 01 00 02", "03 01 01 03"}));
}

TEST(Truth, RequestsWaitingAtTheStopAreAnswered) {
    busy_line l;
    ASSERT_TRUE(l.waiting({{"/api/cards/1/relays/1/value", "1"},
                           {"/api/cards/2/relays/1/value", "1"},
                           {"/api/cards/3/relays/1/value", "1"},
                           {"/api/cards/4/relays/1/value", "1"}}))
        << l.d.log();
    daemon_process &d = l.d;
    sim_process &sim = l.sim;
    std::vector<http_antwort> &antworten = l.antworten;
    // The dead time still holds the line while they wait: nothing since
    // card 200's off. Otherwise the line took them before the stop, as it
    // should, and this test has not tested what it says.
    EXPECT_EQ(l.last_frame(), busy_line::dead_time_begins)
        << "the dead time had ended before the stop";
    EXPECT_TRUE(d.signal(SIGTERM));
    l.answered();
    for (const http_antwort &a : antworten) {
        EXPECT_EQ(a.status, 503) << a.koerper;
        EXPECT_NE(a.koerper.find("the service is stopping"), std::string::npos) << a.koerper;
    }
    // The request behind the dead time is answered too, and never sent.
    EXPECT_EQ(l.halter.status, 503) << l.halter.koerper;
    EXPECT_EQ(d.stop(), 0);
    // Card 200's two sets that began the dead time, and nothing after them.
    EXPECT_EQ(sets_only(stop_sim(sim)), (std::vector<std::string>{"03 c8 02 c9", "03 c8 00 cb"}));
}

// Chains at line speed behind ser2net.
TEST(Network, JobsOverRfc2217AndRawTcpAtLineSpeed) {
    NEED_SER2NET();
    struct job {
        std::vector<std::string> args;
        std::string tail;
        std::vector<std::string> frames;
    };
    const std::vector<job> jobs = {
        {{"-r", "1", "-g"}, relay_lines(0x05), {get_card_1}},
        // 0xFF in both directions: doubled on the Telnet stream, single on the line.
        {{"-r", "1", "-s", "11111111"}, "OK\n", {"03 01 ff fd"}},
        {{"-r", "1", "-f", "3t"}, "OK\n", {get_card_1, "03 01 01 03"}},
        {{"-i"}, scan_listing(2, 0x10) + scan_listing(2, 0x10), {init_frame, init_frame}},
    };
    // The chain answers at 19200 baud, so the server hands each answer over
    // in pieces, as it does with real cards; at its defaults it also holds
    // bytes back for up to 20 ms.
    for (ser2net_config kind : {ser2net_config::defaults, ser2net_config::readme}) {
        for (bool telnet : {true, false}) {
            for (const job &j : jobs) {
                sim_process sim = start_sim({"-n", "2", "-I", "0x10", "-R", "5", "-p"});
                ser2net_server server(sim.device, kind);
                const std::string url = telnet ? server.rfc2217() : server.raw();
                SCOPED_TRACE(std::string(kind == ser2net_config::readme ? "readme " : "defaults ") +
                             url + " " + j.args[0] + (j.args.size() > 2 ? " " + j.args[2] : ""));
                std::vector<std::string> args = {"-d", url};
                args.insert(args.end(), j.args.begin(), j.args.end());
                run_result r = run_movelta(args);
                server.stop();
                EXPECT_EQ(r.out, com_line(url) + j.tail);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(r.err.empty()) << r.err;
                EXPECT_EQ(stop_sim(sim), j.frames);
            }
        }
    }
}

TEST(Network, ServerGoingAwayMidRunIsAHangUp) {
    NEED_SER2NET();
    for (bool telnet : {true, false}) {
        // A long scan at line speed: about 0.4 s of answer to cut into.
        sim_process sim = start_sim({"-n", "200", "-p"});
        ser2net_server server(sim.device);
        const std::string url = telnet ? server.rfc2217() : server.raw();
        SCOPED_TRACE(url);
        lauf_nebenher run({"-d", url, "-i"});
        for (int i = 0; i < 300; ++i) {
            std::ifstream log(sim.log_path);
            std::string line;
            if (std::getline(log, line)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server.stop();
        const run_result &r = run.ende();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "hung up")) << r.err;
        EXPECT_TRUE(has(r.out, fatal_lines)) << r.out;
        EXPECT_LT(r.seconds, 5.0);
    }
}
