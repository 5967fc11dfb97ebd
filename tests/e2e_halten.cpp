// --for end to end: the frames of a hold and its timing, a run that
// switches another relay meanwhile, signals that end the hold at once, a
// restore that fails, and every refused duration.
#include "faelle.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

TEST(Hold, PutsBackAfterTheDurationAndNotBefore) {
    sim_process sim = start_sim({"-R", "0x10", "--log-time"});
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-f", "31", "--for", "300ms"});
    std::vector<timed_frame> t = timed(stop_sim(sim));
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(frames_of(t),
              (std::vector<std::string>{get_card_1, "03 01 14 16", get_card_1, "03 01 10 12"}));
    // The chain confirms a set at once, so the set frame's time is its confirmation's.
    EXPECT_GE(t[2].at - t[1].at, 0.300);
    EXPECT_LT(t[2].at - t[1].at, 1.300);
}

class HoldFrames : public testing::TestWithParam<e2e_case> {};

TEST_P(HoldFrames, SetThenPutBack) {
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hold, HoldFrames, testing::Values(
    // The state is read before the first set, even where the pattern needs none.
    e2e_case{"pattern_without_query", {"-R", "5"}, {"-d", "{dev}", "-r", "1", "-s", "11111111", "--for", "20ms"},
        com_dev + "OK\nOK\n", 0, {get_card_1, "03 01 ff fd", get_card_1, "03 01 05 07"}},
    // ... and once only where it needs one.
    e2e_case{"pattern_with_query", {"-R", "5"}, {"-d", "{dev}", "-r", "1", "-s", "1111xxxx", "--for", "20ms"},
        com_dev + "OK\nOK\n", 0, {get_card_1, "03 01 f5 f7", get_card_1, "03 01 05 07"}},
    // Both set jobs: what either changed goes back to the state before the first.
    e2e_case{"pattern_and_switch", {"-R", "5"},
        {"-d", "{dev}", "-r", "1", "-s", "0000000t", "-f", "2t", "--for", "20ms"},
        com_dev + "OK\nOK\nOK\n", 0,
        {get_card_1, "03 01 00 02", get_card_1, "03 01 02 00", get_card_1, "03 01 05 07"}},
    // A hold that changed nothing has nothing to put back, and says nothing.
    e2e_case{"nothing_changed", {"-R", "5"}, {"-d", "{dev}", "-r", "1", "-f", "1x", "--for", "20ms"},
        com_dev + "OK\n", 0, {get_card_1, "03 01 05 07"}},
    // The display shows the state before -f, as without --for.
    e2e_case{"display_in_between", {"-R", "5"}, {"-d", "{dev}", "-r", "1", "-g", "-f", "1t", "--for", "1ms"},
        com_dev + relay_lines(0x05) + "OK\nOK\n", 0,
        {get_card_1, get_card_1, "03 01 04 06", get_card_1, "03 01 05 07"}},
    // A confirmation that is lost may hide a card that switched: the run
    // fails, puts back at once, and here that fails too.
    e2e_case{"unconfirmed_set_is_put_back_at_once", {"-f", "checksum", "-c", "3"},
        {"-d", "{dev}", "-r", "1", "-f", "31", "--for", "10s"},
        com_dev + bad_checksum + fatal_lines + bad_checksum + fatal_lines, 1,
        {get_card_1, "03 01 04 06", get_card_1, "03 01 00 02"},
        "card 1: the relays held for --for (0x04) were not put back"}
), case_name());
// clang-format on

TEST(Hold, AnotherRunsChangeDuringTheHoldSurvives) {
    // Relay 5 is on before the hold; another run turns it off and relay 2
    // on meanwhile. Only relay 1, this run's own, goes back.
    sim_process sim = start_sim({"-R", "0x10"});
    run_result holder;
    std::thread hold([&] {
        holder = run_movelta({"-d", sim.device, "-r", "1", "-f", "11", "--for", "1s"});
    });
    // The hold's set is on the chain: the other run comes during the hold.
    ASSERT_TRUE(wait_for_frames(sim, 2));
    run_result other = run_movelta({"-d", sim.device, "-r", "1", "-s", "xxx0xx1x"});
    hold.join();
    run_result after = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    std::vector<std::string> frames = stop_sim(sim);

    EXPECT_EQ(holder.out, com_line(sim.device) + "OK\nOK\n");
    EXPECT_EQ(holder.status, 0) << holder.err;
    EXPECT_EQ(other.out, com_line(sim.device) + "OK\n");
    EXPECT_LT(other.seconds, 0.5) << "the line was free during the hold";
    // Relay 1 went back off, relay 2 stays on, relay 5 stays off.
    EXPECT_EQ(after.out, com_line(sim.device) + relay_lines(0x02));
    EXPECT_EQ(frames,
              (std::vector<std::string>{get_card_1, "03 01 11 13", get_card_1, "03 01 03 01",
                                        get_card_1, "03 01 02 00", get_card_1}));
}

TEST(Hold, SignalEndsTheHoldAtOnceAndTheRelaysGoBack) {
    // Every signal whose default would leave the relays switched.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        sim_process sim = start_sim({"-R", "0x10"});
        run_setup setup;
        setup.signal_after_ms = 300;
        setup.signal_number = signal;
        run_result r =
            run_movelta({"-d", sim.device, "-r", "1", "-f", "31", "--for", "60s"}, 10000, setup);
        std::vector<std::string> frames = stop_sim(sim);
        EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_LT(r.seconds, 5.0);
        EXPECT_EQ(frames,
                  (std::vector<std::string>{get_card_1, "03 01 14 16", get_card_1, "03 01 10 12"}));
        EXPECT_NE(r.err.find("the held relays were put back"), std::string::npos) << r.err;
    }
}

TEST(Hold, UnderNohupAHangUpLeavesTheHoldRunning) {
    // nohup leaves SIGHUP ignored: a logout must not cut the hold short.
    sim_process sim = start_sim({"-R", "0x10"});
    run_setup setup;
    setup.ignore_sighup = true;
    setup.signal_after_ms = 200;
    setup.signal_number = SIGHUP;
    run_result r =
        run_movelta({"-d", sim.device, "-r", "1", "-f", "31", "--for", "700ms"}, 10000, setup);
    std::vector<std::string> frames = stop_sim(sim);
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 0.7) << "held its whole time";
    EXPECT_EQ(frames,
              (std::vector<std::string>{get_card_1, "03 01 14 16", get_card_1, "03 01 10 12"}));
}

// The program's process on this device, found by its command line (the
// arguments separated by NUL bytes).
pid_t program_on(const std::string &device) {
    for (int i = 0; i < 500; ++i) {
        DIR *proc = opendir("/proc");
        for (struct dirent *e; proc != nullptr && (e = readdir(proc)) != nullptr;) {
            std::ifstream cmdline(std::string("/proc/") + e->d_name + "/cmdline");
            std::string text((std::istreambuf_iterator<char>(cmdline)),
                             std::istreambuf_iterator<char>());
            // The device as a whole argument: /dev/pts/1 is no match for
            // another test's /dev/pts/12.
            if (text.find("Sindabor.bin") != std::string::npos &&
                text.find(std::string(1, '\0') + device + std::string(1, '\0')) !=
                    std::string::npos) {
                // The entry's name lives in the directory's buffer.
                pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
                closedir(proc);
                return pid;
            }
        }
        if (proc != nullptr) {
            closedir(proc);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

TEST(Hold, TimeSpentStoppedCountsTowardTheHold) {
    sim_process sim = start_sim({});
    run_result r;
    std::thread hold([&] {
        r = run_movelta({"-d", sim.device, "-r", "1", "-f", "31", "--for", "3s"});
    });
    EXPECT_TRUE(wait_for_frames(sim, 2));
    // Stopped for 4 s in the middle of a 3 s hold: it puts back as soon
    // as it goes on, not 3 s later. The hold is long enough for a loaded
    // machine to find the program inside it; the run is joined on every path.
    const pid_t pid = program_on(sim.device);
    const bool gestoppt = pid > 0 && kill(pid, SIGSTOP) == 0;
    bool weiter = false;
    if (gestoppt) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        weiter = kill(pid, SIGCONT) == 0;
    }
    hold.join();
    ASSERT_TRUE(gestoppt);
    EXPECT_TRUE(weiter);
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 4.0);
    EXPECT_LT(r.seconds, 6.0);
    EXPECT_EQ(stop_sim(sim),
              (std::vector<std::string>{get_card_1, "03 01 04 06", get_card_1, "03 01 00 02"}));
}

// Whether the process is stopped (state T in /proc).
static bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t klammer = text.rfind(')');
    return klammer != std::string::npos && text.compare(klammer, 4, ") T ") == 0;
}

TEST(Hold, AStopAndGoOnEarlyInTheHoldDoesNotEndIt) {
    // Ctrl-Z then fg a moment into a 2 s hold: it goes on to its end.
    sim_process sim = start_sim({"--log-time"});
    run_result r;
    std::thread hold([&] {
        r = run_movelta({"-d", sim.device, "-r", "1", "-f", "31", "--for", "2s"});
    });
    EXPECT_TRUE(wait_for_frames(sim, 2));
    pid_t pid = program_on(sim.device);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    for (int i = 0; i < 500 && !stopped(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(stopped(pid));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    hold.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
    ASSERT_EQ(frames_of(sets), (std::vector<std::string>{"03 01 04 06", "03 01 00 02"}));
    EXPECT_GE(sets[1].at - sets[0].at, 2.0);
}

TEST(Hold, TheRestoreWaitsForALineHeldByOthers) {
    // Another process takes the line during the hold: released after 3 s,
    // the restore still happens; kept past the restore's 10 s, the run
    // fails and names what it could not put back.
    for (int held_ms : {3000, -1}) {
        SCOPED_TRACE(held_ms);
        sim_process sim = start_sim({});
        run_result r;
        std::thread hold([&] {
            r = run_movelta({"-d", sim.device, "-r", "1", "-f", "31", "--for", "300ms"}, 20000);
        });
        EXPECT_TRUE(wait_for_frames(sim, 2));
        int other = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        if (held_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
            close(other);
        }
        hold.join();
        if (held_ms < 0) {
            close(other);
        }
        std::vector<std::string> frames = stop_sim(sim);
        if (held_ms > 0) {
            EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(frames, (std::vector<std::string>{get_card_1, "03 01 04 06", get_card_1,
                                                        "03 01 00 02"}));
            EXPECT_GT(r.seconds, 3.0);
            continue;
        }
        EXPECT_EQ(r.out, com_line(sim.device) + "OK\nDie Schnittstelle \"" + sim.device +
                             "\" ist belegt!\n" + fatal_lines);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("card 1: the relays held for --for (0x04) were not put back"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(frames, (std::vector<std::string>{get_card_1, "03 01 04 06"}));
        EXPECT_GT(r.seconds, 10.0);
        EXPECT_LT(r.seconds, 13.0);
    }
}

TEST(Hold, RefusedDurationsSendNothing) {
    for (const char *duration :
         {"",      "0ms",   "0s",         "300",        "ms",
          "s",     "1.5ms", "0.0005s",    "-1s",        "+1s",
          "1e3ms", ".5s",   "1.s",        "1 s",        "2x",
          "25h",   "1,5s",  "86400001ms", "86400.001s", "99999999999999999999ms"}) {
        SCOPED_TRACE(std::string("'") + duration + "'");
        check_case({"refused",
                    {},
                    {"-d", "{dev}", "-r", "1", "-f", "31", "--for", duration},
                    fatal_lines,
                    2,
                    {},
                    "--for: '" + std::string(duration) + "' is no duration"});
    }
    // Nothing to hold.
    check_case({"nothing_to_hold",
                {},
                {"-d", "{dev}", "-r", "1", "-g", "--for", "1s"},
                fatal_lines,
                2,
                {},
                "--for needs a set job"});
    check_case({"nothing_to_hold_scan",
                {},
                {"-d", "{dev}", "-i", "--for", "1s"},
                fatal_lines,
                2,
                {},
                "--for needs a set job"});
}
