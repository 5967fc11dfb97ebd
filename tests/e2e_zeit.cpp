// Cases that depend on the receive budgets (20 ms for one answer, 10 ms of
// silence to end a scan). CTest runs them alone, so that other tests cannot
// stretch the chain's pauses past those limits.
#include "faelle.h"
#include "prozess.h"

#include <gtest/gtest.h>

class Timing : public testing::TestWithParam<e2e_case> {};

TEST_P(Timing, WithinTheBudgets) {
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Budgets, Timing, testing::Values(
    e2e_case{"card_slower_than_budget", {"-D", "60000"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + "Timeout\n" + length_message(0) + fatal_lines, 1, {get_card_1}},
    e2e_case{"card_within_budget", {"-D", "5000", "-R", "5"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"split_reply_joined", {"-f", "split=1", "-G", "1500", "-R", "5"},
        {"-d", "{dev}", "-r", "1", "-g"}, com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"split_confirmation_joined", {"-f", "split=2"},
        {"-d", "{dev}", "-r", "1", "-s", "10000001"}, com_dev + "OK\n", 0, {"03 01 81 83"}},
    e2e_case{"paced_at_line_speed", {"-p", "-R", "5"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"scan_frames_split_across_reads", {"-n", "2", "-f", "split=3", "-G", "2000"},
        {"-d", "{dev}", "-i"}, com_dev + scan_listing(2) + scan_listing(2), 0, {init_frame, init_frame}}
), case_name());
// clang-format on

TEST(Timing, LongChainAtLineSpeed) {
    // 255 frames at 0.52 ms a byte: the gaps stay far below the idle limit.
    sim_process sim = start_sim({"-n", "254", "-p"});
    run_result r = run_movelta({"-d", sim.device, "-i"}, 20000);
    std::vector<std::string> frames = stop_sim(sim);
    EXPECT_EQ(r.out, com_line(sim.device) + scan_listing(254) + scan_listing(254));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(frames, (std::vector<std::string>{init_frame, init_frame}));
}

TEST(Timing, ScanEndsAtASilenceAsLongAsTheIdleLimit) {
    // The card's answer, then 18 ms (or 40 ms) of nothing: past the 10 ms
    // idle limit, so the closing frame is not read.
    for (const char *gap_us : {"18000", "40000"}) {
        SCOPED_TRACE(gap_us);
        sim_process sim = start_sim({"-f", "split=4", "-G", gap_us});
        run_result r = run_movelta({"-d", sim.device, "-i"});
        stop_sim(sim);
        const std::string first_scan = com_line(sim.device) +
                                       "Es wurden theoritisch \"0\" Relaiskarten gefunden! :-)\n"
                                       "Starte mit der Ueberpruefung!\n"
                                       "Relaiskarte 1\tAdresse=1 INFO=0x0\n";
        EXPECT_EQ(r.out.substr(0, first_scan.size()), first_scan);
        EXPECT_FALSE(r.timed_out);
    }
}
