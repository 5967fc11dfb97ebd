// End-to-end cases whose outcome rests on a timing that a loaded machine
// can stretch: a chain that must answer without a gap, a server that must
// refuse within the answer budget, answers that must arrive in pieces. CTest
// runs them alone, as the budget cases.
#include "netzserver.h"
#include "prozess.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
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

TEST(Trace, FramesAndBytesAsTheyCome) {
    struct row {
        std::vector<std::string> sim;
        std::vector<std::string> args;
        std::vector<std::string> trace; // the lines after their time stamps
    };
    for (const row &c : {
             // A short answer shows as it arrived.
             row{{"-f", "cut=2", "-c", "2"}, {"-r", "1", "-g"}, {"> 02 01 00 03", "< fd 01"}},
             // An answer in pieces shows piece by piece.
             row{{"-R", "5", "-f", "split=2"},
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
