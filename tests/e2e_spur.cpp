// For people at a terminal: --trace shows the frames and bytes on standard
// error and leaves standard output as it is; --list lists and opens nothing.
#include "prozess.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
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

} // namespace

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

TEST(PortList, ListsAndOpensNothing) {
    run_result r = run_movelta({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("COM Port"), std::string::npos) << r.out;
    for (const std::string &line : lines(r.out)) {
        EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
    }
}
