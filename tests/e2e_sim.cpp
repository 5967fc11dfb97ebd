// The virtual chain's own interface: option errors, the device symlink and a
// clean stop.
#include "prozess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(Sim, RefusesBadOptionsClearly) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    for (const row &r : std::vector<row>{
             {{"--cards", "many"}, "bad card count 'many'"},
             {{"--cards", "-1"}, "bad card count '-1'"},
             {{"--info", "256"}, "bad INFO byte '256' (0 to 255)"},
             {{"--relays", "1,,2"}, "bad relay byte ''"},
             {{"--fault", "lightning"}, "unknown fault 'lightning'"},
             {{"--fault", "echo=3"}, "fault 'echo' takes no value"},
             {{"--fault", "address=300"}, "fault 'address' needs a byte value"},
             {{"--fault", "split=0"}, "fault 'split' needs a piece size of at least 1"},
             {{"stray"}, "unexpected argument 'stray'"},
         }) {
        std::vector<std::string> argv = {MOVELTA_SIM_BIN};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result res = run_process(argv, 5000);
        EXPECT_EQ(res.status, 2) << r.message;
        EXPECT_EQ(res.out, "");
        EXPECT_NE(res.err.find("movelta-sim: " + r.message), std::string::npos) << res.err;
    }
}

TEST(Sim, LinkPointsAtTheDeviceUntilStopped) {
    std::string dir = temp_dir();
    std::string link = dir + "/relays";
    sim_process sim = start_sim({"--link", link, "-R", "0x80"});
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.device);

    run_result r = run_movelta({"-d", link, "-r", "1", "-f", "8x"});
    EXPECT_EQ(r.out, com_line(link) + "OK\n");
    EXPECT_EQ(r.status, 0);

    EXPECT_EQ(stop_sim(sim), (std::vector<std::string>{"02 01 00 03", "03 01 80 82"}));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    rmdir(dir.c_str());
}

TEST(Sim, HelpListsEveryFault) {
    run_result r = run_process({MOVELTA_SIM_BIN, "--help"}, 5000);
    EXPECT_EQ(r.status, 0);
    for (const char *fault : {"silence", "checksum", "code=N", "address=N", "data=N", "split=K",
                              "cut=N", "extra=N", "echo", "flood=N", "hangup"}) {
        EXPECT_NE(r.out.find(fault), std::string::npos) << fault;
    }
}
