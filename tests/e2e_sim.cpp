// The virtual chain's own interface: option errors, the device symlink and a
// clean stop.
#include "prozess.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Each row is a run of its own that must end with status 2, print nothing on stdout and name the
// fault on stderr behind the program's name.
TEST(Sim, RefusesBadOptionsClearly) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // Limits are tried from just outside: 0 and 256 for 1 to 255 cards, 0 and 4 for command codes
    // 1 to 3, 0 and 101 for a chaos rate of 1 to 100.
    for (const row &r : std::vector<row>{
             {{"--cards", "many"}, "bad card count 'many'"},
             {{"--cards", "-1"}, "bad card count '-1'"},
             {{"--cards", "0"}, "bad card count '0' (1 to 255)"},
             {{"--cards", "256"}, "bad card count '256' (1 to 255)"},
             {{"--fault-cmd", "4"}, "bad command code '4' (1 to 3)"},
             {{"--fault-cmd", "0"}, "bad command code '0' (1 to 3)"},
             {{"--info", "256"}, "bad INFO byte '256' (0 to 255)"},
             {{"--relays", "1,,2"}, "bad relay byte ''"},
             {{"--fault", "lightning"}, "unknown fault 'lightning'"},
             {{"--fault", "echo=3"}, "fault 'echo' takes no value"},
             {{"--fault", "address=300"}, "fault 'address' needs a byte value"},
             {{"--fault", "split=0"}, "fault 'split' needs a piece size of at least 1"},
             {{"--fault", "late=10001"}, "fault 'late' waits 10000 ms at most"},
             {{"--chaos-rate", "8"}, "--chaos-rate needs --chaos"},
             {{"--chaos-power", "50"}, "--chaos-power needs --chaos"},
             {{"--chaos", "1", "--chaos-rate", "0"}, "bad chaos rate '0' (1 to 100)"},
             {{"--chaos", "1", "--chaos-rate", "101"}, "bad chaos rate '101' (1 to 100)"},
             {{"--chaos", "1", "--chaos-kinds", "lost"}, "--chaos-kinds needs --chaos-rate"},
             {{"--chaos", "1", "--chaos-rate", "5", "--chaos-kinds", "lost,thunder"},
              "unknown fault 'thunder'"},
             {{"--chaos", "1", "--chaos-rate", "5", "--chaos-kinds", "late,hangup"},
              "fault 'hangup' cannot be a chaos kind"},
             {{"--chaos", "1", "--chaos-power", "0"}, "bad power cut interval '0'"},
             {{"stray"}, "unexpected argument 'stray'"},
         }) {
        std::vector<std::string> argv = {MOVELTA_SIM_BIN};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result res = run_process(argv, 5000);
        EXPECT_EQ(res.status, 2) << r.message;
        EXPECT_EQ(res.out, "");
        // A search, not a comparison: stderr may say more after the message, so a row may give
        // just its beginning.
        EXPECT_NE(res.err.find("movelta-sim: " + r.message), std::string::npos) << res.err;
    }
}

TEST(Sim, LinkPointsAtTheDeviceUntilStopped) {
    std::string dir = temp_dir();
    std::string link = dir + "/relays";
    sim_process sim = start_sim({"--link", link, "-R", "0x80"});
    // readlink writes no terminator. The zeroed buffer and the byte held back from it keep the
    // target a proper string.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.device);

    run_result r = run_movelta({"-d", link, "-r", "1", "-f", "8x"});
    EXPECT_EQ(r.out, com_line(link) + "OK\n");
    EXPECT_EQ(r.status, 0);

    // The client reads the card before it sets it, and the set carries 80, the byte the card
    // started with. Each frame ends with the XOR of its other bytes: 02^01^00 = 03 and 03^01^80 =
    // 82.
    EXPECT_EQ(stop_sim(sim), (std::vector<std::string>{"02 01 00 03", "03 01 80 82"}));
    struct stat st;
    // lstat looks at the link itself. stat would follow it and fail as soon as the device is gone,
    // even with the link still there.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    rmdir(dir.c_str());
}

TEST(Sim, HelpListsEveryFault) {
    run_result r = run_process({MOVELTA_SIM_BIN, "--help"}, 5000);
    EXPECT_EQ(r.status, 0);
    for (const char *fault :
         {"silence", "checksum", "code=N", "address=N", "data=N", "split=K", "cut=N", "extra=N",
          "echo", "flood=N", "hangup", "noise=N", "lost", "late=MS"}) {
        EXPECT_NE(r.out.find(fault), std::string::npos) << fault;
    }
}

TEST(Sim, SpoilsOnlyTheAnswersCountedOut) {
    // Reads of card 1: the first good, the next two lost, then good again.
    sim_process sim = start_sim({"-f", "silence", "-c", "2", "-A", "1", "-N", "2"});
    std::vector<int> status;
    // Four runs cover one answer before the fault, the two spoiled ones and one after. Each run
    // has to use up a single answer: a client that asked again after a loss would spend both in
    // one run.
    for (int i = 0; i < 4; ++i) {
        status.push_back(run_movelta({"-d", sim.device, "-r", "1", "-g"}).status);
    }
    EXPECT_EQ(status, (std::vector<int>{0, 1, 1, 0}));
}

TEST(Sim, Version) {
    run_result r = run_process({MOVELTA_SIM_BIN, "--version"}, 5000);
    EXPECT_EQ(r.status, 0);
    // Swaps the program's name for the label in version_line, so that the rest, line end included,
    // must match exactly.
    EXPECT_EQ("Version: " + r.out.substr(std::string("movelta-sim ").size()), version_line);
}

TEST(Sim, ASecondChainDoesNotTakeOverALiveLink) {
    std::string dir = temp_dir();
    std::string link = dir + "/relays";
    sim_process first = start_sim({"--link", link});
    // Run to its end rather than started as a chain, since it has to give up by itself with status
    // 1.
    run_result second = run_process({MOVELTA_SIM_BIN, "--link", link}, 5000);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another chain"), std::string::npos) << second.err;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), first.device) << "the link stays the first chain's";

    // A link that is no longer its own is left alone when the chain stops.
    ASSERT_EQ(unlink(link.c_str()), 0);
    // The path is the same but the target is foreign, so a chain that removed its link by path
    // alone would be caught below.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    stop_sim(first);
    // The buffer still holds the first target, and readlink adds no terminator: over "/dev/pts/3"
    // the shorter "/dev/null" would read as "/dev/null3".
    std::fill(std::begin(target), std::end(target), '\0');
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    unlink(link.c_str());
    rmdir(dir.c_str());
}

TEST(Sim, AStaleLinkIsTakenOver) {
    std::string dir = temp_dir();
    std::string link = dir + "/relays";
    // The target does not exist, so the link dangles. That must not count as another chain, which
    // would end the start with status 1.
    ASSERT_EQ(symlink((dir + "/gone").c_str(), link.c_str()), 0);
    sim_process sim = start_sim({"--link", link});
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.device);
    stop_sim(sim);
    rmdir(dir.c_str());
}

TEST(Sim, BackgroundReturnsOnceDeviceLinkAndPidFileAreThere) {
    // Each time, all three are there the moment the command returns.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string dir = temp_dir();
        const std::string link = dir + "/relays";
        const std::string pid_file = dir + "/pid";
        run_result r = run_process(
            {MOVELTA_SIM_BIN, "--background", "--link", link, "--pid-file", pid_file, "-R", "0x81"},
            5000);
        ASSERT_EQ(r.status, 0) << r.err;
        long pid = 0;
        std::ifstream(pid_file) >> pid;
        // A missing or empty pid file leaves 0 here. Stopping now also keeps the kill below from
        // signalling the test's own process group, which is what pid 0 means.
        ASSERT_GT(pid, 1);
        // Used at once, without waiting: a command that returned too early would fail here in some
        // round.
        run_result get = run_movelta({"-d", link, "-r", "1", "-g"});
        EXPECT_EQ(get.out, com_line(link) + relay_lines(0x81));
        EXPECT_EQ(r.out.substr(0, 9), "/dev/pts/");
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
        struct stat st;
        // kill returns before the chain has ended, so the link's disappearance is the sign
        // awaited, for about 3 s at most (300 times 10 ms).
        for (int i = 0; i < 300 && lstat(link.c_str(), &st) == 0; ++i) {
            usleep(10000);
        }
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
        // The pid file may or may not still be there, so the result is ignored; rmdir removes only
        // an empty directory.
        std::remove(pid_file.c_str());
        rmdir(dir.c_str());
    }
}
