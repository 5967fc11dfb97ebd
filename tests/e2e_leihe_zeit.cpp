// The program through the service, where the outcome rests on a scan at the
// line's speed that a loaded machine can stretch: run alone.
#include "dienstprozess.h"
#include "prozess.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

TEST(Lent, AServiceThatStopsMidRunIsAHangUp) {
    // A long scan at line speed; the service is killed during it.
    sim_process sim = start_sim({"-n", "200", "-p"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    lauf_nebenher run({"-d", sim.device, "-i"});
    // The start's scan and 200 queries, then the run's scan.
    EXPECT_TRUE(wait_for_frames(sim, 202));
    d.kill9();
    const run_result &r = run.ende();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hung up"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}
