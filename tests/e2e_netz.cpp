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
#include <sys/syscall.h>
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

TEST(Network, TheRestoreWaitsForAServerThatComesBack) {
    NEED_SER2NET();
    for (bool telnet : {true, false}) {
        sim_process sim = start_sim({"-R", "0"});
        auto server = std::make_unique<ser2net_server>(sim.device);
        const int telnet_port = server->telnet_port;
        const int raw_port = server->raw_port;
        const std::string url = telnet ? server->rfc2217() : server->raw();
        SCOPED_TRACE(url);
        lauf_nebenher run({"-d", url, "-r", "1", "-f", "31", "--for", "500ms"}, 20000);
        // The server goes away during the hold and is back 3 s later, as
        // a server that refuses for a while after its client left.
        EXPECT_TRUE(wait_for_frames(sim, 2));
        server->stop();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // The run is joined whatever the restart comes to: a server that
        // does not come back is this test's failure, not the runner's end.
        try {
            server = std::make_unique<ser2net_server>(sim.device, ser2net_config::readme,
                                                      telnet_port, raw_port);
        } catch (const std::exception &x) {
            server.reset();
            ADD_FAILURE() << "ser2net again on ports " << telnet_port << " and " << raw_port << ": "
                          << x.what();
        }
        const run_result &r = run.ende();
        if (server) {
            server->stop();
        }
        EXPECT_EQ(r.out, com_line(url) + "OK\nOK\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stop_sim(sim),
                  (std::vector<std::string>{get_card_1, "03 01 04 06", get_card_1, "03 01 00 02"}));
    }
}

TEST(Network, ABusyServerSeenAtTheSendIsTriedAgain) {
    // Every send fails as it does on a connection that a busy raw server
    // has just reset: the frame is sent again on a new connection, until
    // the line's 2 s are spent, and the line is then busy, not broken.
    int port = 0;
    const int listener = listen_on_free_port(port);
    ASSERT_GE(listener, 0);
    const std::string url = "socket://127.0.0.1:" + std::to_string(port);
    run_setup reset;
    reset.failing_syscall = SYS_sendto;
    reset.failing_errno = EPIPE;
    run_result r = run_movelta({"-d", url, "-r", "1", "-g"}, 10000, reset);
    close(listener);
    if (r.status == 125) {
        GTEST_SKIP() << "no seccomp filter on this architecture";
    }
    EXPECT_EQ(r.out,
              com_line(url) + "Die Schnittstelle \"" + url + "\" ist belegt!\n" + fatal_lines);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_GE(r.seconds, 1.9) << "tried again for the line's whole budget";
}
