// Cards behind a network serial server: the real ser2net on 127.0.0.1,
// with a Telnet/RFC 2217 accepter and a raw TCP one on the virtual chain's
// pseudo-terminal. The same jobs as on a local line, and what only a
// network has: a refused connection, a busy server, a server that goes away.
#include "prozess.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const ser2net_bin = "/usr/sbin/ser2net";

// A port that nothing listens on at the moment.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// ser2net serving one chain on two ports; stopped by its owner on every path.
class ser2net_server {
  public:
    explicit ser2net_server(const std::string &device)
        : dir_(temp_dir()), telnet_port(free_port()), raw_port(free_port()) {
        const std::string config = dir_ + "/ser2net.yaml";
        std::ofstream(config) << "connection: &rfc2217\n"
                                 "    accepter: telnet(rfc2217),tcp,127.0.0.1,"
                              << telnet_port << "\n    connector: serialdev," << device
                              << ",19200n81,local\n"
                                 "    options:\n      chardelay: false\n"
                                 "connection: &raw\n"
                                 "    accepter: tcp,127.0.0.1,"
                              << raw_port << "\n    connector: serialdev," << device
                              << ",19200n81,local\n"
                                 "    options:\n      chardelay: false\n";
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(ser2net_bin, ser2net_bin, "-n", "-u", "-c", config.c_str(), "-P",
                  (dir_ + "/pid").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Listening once both ports take a connection.
        for (int port : {telnet_port, raw_port}) {
            int s = -1;
            for (int i = 0; i < 300 && (s = connect_to(port)) < 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (s < 0) {
                stop();
                throw std::runtime_error("ser2net did not start");
            }
            close(s);
        }
    }
    ~ser2net_server() {
        stop();
        std::remove((dir_ + "/ser2net.yaml").c_str());
        std::remove((dir_ + "/pid").c_str());
        rmdir(dir_.c_str());
    }
    ser2net_server(const ser2net_server &) = delete;
    ser2net_server &operator=(const ser2net_server &) = delete;

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string rfc2217() const {
        return "rfc2217://127.0.0.1:" + std::to_string(telnet_port);
    }
    std::string raw() const {
        return "socket://127.0.0.1:" + std::to_string(raw_port);
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;

  public:
    const int telnet_port;
    const int raw_port;
};

bool has_ser2net() {
    return access(ser2net_bin, X_OK) == 0;
}

#define NEED_SER2NET()                                                                             \
    if (!has_ser2net()) {                                                                          \
        GTEST_SKIP() << "ser2net is not installed";                                                \
    }

bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

} // namespace

TEST(Network, JobsOverRfc2217AndRawTcp) {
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
        {{"-r", "1", "-f", "1t"}, "OK\n", {get_card_1, "03 01 04 06"}},
        {{"-i"}, scan_listing(2, 0x10) + scan_listing(2, 0x10), {init_frame, init_frame}},
    };
    for (bool telnet : {true, false}) {
        for (const job &j : jobs) {
            sim_process sim = start_sim({"-n", "2", "-I", "0x10", "-R", "5"});
            ser2net_server server(sim.device);
            const std::string url = telnet ? server.rfc2217() : server.raw();
            SCOPED_TRACE(url + " " + j.args[0] + (j.args.size() > 2 ? " " + j.args[2] : ""));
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

TEST(Network, ALineHeldByAnotherClientIsBusy) {
    NEED_SER2NET();
    sim_process sim = start_sim({"-R", "5"});
    ser2net_server server(sim.device);
    // Another client holds the device, as an exchange of its own proves.
    int holder = -1;
    for (int i = 0; i < 100 && holder < 0; ++i) {
        holder = connect_to(server.raw_port);
        const unsigned char get[4] = {2, 1, 0, 3};
        unsigned char answer[4] = {};
        struct timeval wait = {0, 200000};
        setsockopt(holder, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (holder >= 0 && (send(holder, get, 4, MSG_NOSIGNAL) != 4 ||
                            recv(holder, answer, 4, MSG_WAITALL) != 4 || answer[0] != 253)) {
            close(holder);
            holder = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_GE(holder, 0);
    for (const std::string &url : {server.rfc2217(), server.raw()}) {
        SCOPED_TRACE(url);
        run_result r = run_movelta({"-d", url, "-r", "1", "-g"});
        EXPECT_EQ(r.out,
                  com_line(url) + "Die Schnittstelle \"" + url + "\" ist belegt!\n" + fatal_lines);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "refused the line")) << r.err;
        EXPECT_GE(r.seconds, 1.9);
        EXPECT_LT(r.seconds, 4.0);
    }
    close(holder);
    EXPECT_EQ(stop_sim(sim), std::vector<std::string>{get_card_1}) << "only the holder's frame";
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
