// Cards behind a network serial server: the real ser2net on 127.0.0.1,
// with a Telnet/RFC 2217 accepter and a raw TCP one on the virtual chain's
// pseudo-terminal. The same jobs as on a local line, and what only a
// network has: a refused connection, a busy server, a server that goes away,
// servers that never stop sending.
#include "netzserver.h"
#include "prozess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

#define NEED_SER2NET()                                                                             \
    if (!has_ser2net()) {                                                                          \
        GTEST_SKIP() << "ser2net is not installed";                                                \
    }

bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

} // namespace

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

TEST(Network, RunsOneAfterAnotherTakeTheLineInTurn) {
    NEED_SER2NET();
    sim_process sim = start_sim({"-R", "0"});
    ser2net_server server(sim.device);
    // ser2net lets go of the device a moment after a client leaves; the
    // next run waits for it instead of failing as busy.
    for (int i = 0; i < 5; ++i) {
        run_result r = run_movelta({"-d", server.rfc2217(), "-r", "1", "-f", "1t"});
        ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    }
    run_result r = run_movelta({"-d", server.raw(), "-r", "1", "-g"});
    EXPECT_EQ(r.out, com_line(server.raw()) + relay_lines(0x01));
}

TEST(Network, NoServerIsAnOpenFailure) {
    const int port = free_port();
    struct row {
        std::string url, reason;
    };
    for (const row &c :
         {row{"rfc2217://127.0.0.1:" + std::to_string(port), "Connection refused"},
          row{"socket://127.0.0.1:" + std::to_string(port), "Connection refused"},
          row{"rfc2217://no-such-host.invalid:2000", "unknown host 'no-such-host.invalid'"},
          row{"socket://127.0.0.1", "not a network line of the form"}}) {
        SCOPED_TRACE(c.url);
        run_result r = run_movelta({"-d", c.url, "-r", "1", "-g"});
        EXPECT_EQ(r.out,
                  com_line(c.url) + "Fehler beim oeffnen von \"" + c.url + "\"!\n" + fatal_lines);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.reason)) << r.err;
        EXPECT_LT(r.seconds, 3.0);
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
        run_result r;
        std::thread run([&] { r = run_movelta({"-d", url, "-i"}); });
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
        run.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "hung up")) << r.err;
        EXPECT_TRUE(has(r.out, fatal_lines)) << r.out;
        EXPECT_LT(r.seconds, 5.0);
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
        const bool negotiates =
            kind_ == hostile::nops_after_settings || kind_ == hostile::hardware_flow;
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

TEST(Network, TheRestoreWaitsForAServerThatComesBack) {
    NEED_SER2NET();
    for (bool telnet : {true, false}) {
        sim_process sim = start_sim({"-R", "0"});
        auto server = std::make_unique<ser2net_server>(sim.device);
        const int telnet_port = server->telnet_port;
        const int raw_port = server->raw_port;
        const std::string url = telnet ? server->rfc2217() : server->raw();
        SCOPED_TRACE(url);
        run_result r;
        std::thread run([&] {
            r = run_movelta({"-d", url, "-r", "1", "-f", "31", "--for", "500ms"}, 20000);
        });
        // The server goes away during the hold and is back 3 s later, as
        // a server that refuses for a while after its client left.
        EXPECT_TRUE(wait_for_frames(sim, 2));
        server->stop();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        server = std::make_unique<ser2net_server>(sim.device, ser2net_config::readme, telnet_port,
                                                  raw_port);
        run.join();
        server->stop();
        EXPECT_EQ(r.out, com_line(url) + "OK\nOK\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stop_sim(sim),
                  (std::vector<std::string>{get_card_1, "03 01 04 06", get_card_1, "03 01 00 02"}));
    }
}

TEST(Network, TheBudgetsAllowForTheServer) {
    // A card behind a server that hands its answer over 35 ms after the
    // frame, as a server batching bytes does: within a network line's
    // budget, beyond a local line's 20 ms.
    hostile_server server(hostile::slow_card);
    const std::string url = "socket://127.0.0.1:" + std::to_string(server.port);
    run_result r = run_movelta({"-d", url, "-r", "1", "-g"});
    EXPECT_EQ(r.out, com_line(url) + relay_lines(0x05));
    EXPECT_EQ(r.status, 0) << r.err;
}
