// One run owns the line: concurrent runs take turns, a held line is refused.
#include "prozess.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

TEST(Lock, ConcurrentRunsTakeTurns) {
    sim_process sim = start_sim({});
    // Whether the two runs really overlap depends on scheduling, so one round alone could pass by
    // luck.
    for (int round = 0; round < 20; ++round) {
        // Each run sets the card and reads it back; sharing the line without
        // turns would mix the two runs' frames and states.
        run_result on, off;
        std::thread a([&] {
            on = run_movelta({"-d", sim.device, "-r", "1", "-s", "11111111", "-g"});
        });
        std::thread b([&] {
            off = run_movelta({"-d", sim.device, "-r", "1", "-s", "00000000", "-g"});
        });
        // Both threads are joined before the first ASSERT, since a failing ASSERT returns at once
        // and destroying a joinable thread would end the process.
        a.join();
        b.join();
        // Either run may go first: each writes all eight digits before reading, so 11111111 must
        // read back as 0xff whatever the other run left behind.
        ASSERT_EQ(on.out, com_line(sim.device) + "OK\n" + relay_lines(0xff)) << "round " << round;
        ASSERT_EQ(off.out, com_line(sim.device) + "OK\n" + relay_lines(0x00)) << "round " << round;
        ASSERT_EQ(on.status, 0);
        ASSERT_EQ(off.status, 0);
    }
    stop_sim(sim);
}

TEST(Lock, HeldLineIsRefusedAfterTwoSeconds) {
    sim_process sim = start_sim({});
    // A flock lasts until every copy of the descriptor is closed. O_CLOEXEC keeps programs started
    // from here from inheriting a copy and with it the lock.
    int holder = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    close(holder);
    std::vector<std::string> frames = stop_sim(sim);

    EXPECT_EQ(r.out, com_line(sim.device) + "Die Schnittstelle \"" + sim.device +
                         "\" ist belegt!\n" + fatal_lines);
    EXPECT_EQ(r.status, 1);
    // The bounds leave slack around the two seconds: a little for timing below, more for a slow
    // machine above.
    EXPECT_GE(r.seconds, 1.9);
    EXPECT_LT(r.seconds, 6.0);
    EXPECT_TRUE(frames.empty());
    // The holder is this test's own process.
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    EXPECT_EQ(r.err, "Sindabor.bin: " + sim.device + " is held by process " +
                         std::to_string(getpid()) + " (" + name + ")\n");
}

TEST(Lock, RunWaitsForALineThatIsReleasedInTime) {
    // This run passes no -s, so the 0xff expected below has to come from the 255 given here.
    sim_process sim = start_sim({"-R", "255"});
    int holder = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::thread release([&] {
        // 300 ms is well inside the two-second wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(holder);
    });
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    release.join();
    stop_sim(sim);
    EXPECT_EQ(r.out, com_line(sim.device) + relay_lines(0xff));
    EXPECT_EQ(r.status, 0);
}
