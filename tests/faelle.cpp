#include "faelle.h"

#include "prozess.h"

#include <gtest/gtest.h>

void check_case(const e2e_case &c) {
    sim_process sim = start_sim(c.sim);
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        args.push_back(with_device(a, sim.device));
    }
    run_result r = run_movelta(args);
    std::vector<std::string> frames = stop_sim(sim);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, with_device(c.out, sim.device));
    EXPECT_EQ(r.status, c.status) << "stderr: " << r.err;
    EXPECT_EQ(frames, c.frames);
    // Every failed run says why, for scripts whose output goes to /dev/null;
    // a good one says nothing.
    EXPECT_EQ(r.err.empty(), c.status == 0) << "stderr: " << r.err;
    if (!c.err_has.empty()) {
        EXPECT_NE(r.err.find(with_device(c.err_has, sim.device)), std::string::npos)
            << "stderr: " << r.err;
    }
}
