// The initialisation scan end to end: the listing of every answer, twice.
#include "faelle.h"
#include "prozess.h"

#include <gtest/gtest.h>

class Scan : public testing::TestWithParam<e2e_case> {};

TEST_P(Scan, ListsEveryAnswer) {
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Init, Scan, testing::Values(
    e2e_case{"two_cards", {"-n", "2", "-I", "0x10"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(2) + scan_card(1, 1, 0x10) + scan_card(2, 2, 0x10) + closing_ok),
        0, {init_frame, init_frame}},
    e2e_case{"one_card", {"-I", "0x10"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x10) + closing_ok), 0, {init_frame, init_frame}},
    e2e_case{"info_zero", {"-I", "0"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + closing_ok), 0, {init_frame, init_frame}},
    e2e_case{"info_hex_lower_case", {"-I", "171"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0xab) + closing_ok), 0, {init_frame, init_frame}},
    // An empty chain hands the initialise frame straight back: one frame,
    // listed, but a scan that found no card fails the run.
    e2e_case{"single_frame", {"-f", "echo", "-c", "1"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(0) + closing_ok), 1, {init_frame, init_frame}, "scan: no card answered"},
    e2e_case{"closing_frame_wrong_address", {"-n", "2", "-f", "address=9", "-F", "3"},
        {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(2) + scan_card(1, 1, 0x0) + scan_card(2, 2, 0x0) + closing_bad),
        1, {init_frame, init_frame}, "scan: the closing frame counts 9 frames, 3 came"},
    e2e_case{"bad_checksum_among_good", {"-n", "3", "-f", "checksum", "-F", "2"},
        {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(3) + scan_card(1, 1, 0x0) + unknown_signal + scan_card(3, 3, 0x0) +
                    closing_ok),
        1, {init_frame, init_frame}, "scan: frame 2 could not be read"},
    e2e_case{"other_code_is_unknown", {"-n", "2", "-f", "code=253", "-F", "1"},
        {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(2) + unknown_signal + scan_card(2, 2, 0x0) + closing_ok), 1,
        {init_frame, init_frame}, "scan: frame 1 could not be read"},
    e2e_case{"no_answer", {"-f", "silence"}, {"-d", "{dev}", "-i", "-r", "1", "-g"},
        com_dev + "Es wurden keine Daten empfangen! (timeout)\n"
              "Es wurden keine Relaiskarten gefunden! :-(\n" + fatal_lines,
        1, {init_frame}},
    // Two unreadable frames, 255 cards and the closing frame: 258.
    e2e_case{"too_many_frames", {"-n", "255", "-f", "noise=2", "-c", "1"}, {"-d", "{dev}", "-i"},
        com_dev + "Zu viele Daten empfangen!!!" + fatal_lines, 1, {init_frame}},
    e2e_case{"scan_then_status", {"-R", "5"}, {"-d", "{dev}", "-g", "-r", "1", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + closing_ok) +
            "Relais 1 = ein\nRelais 2 = aus\nRelais 3 = ein\nRelais 4 = aus\n"
            "Relais 5 = aus\nRelais 6 = aus\nRelais 7 = aus\nRelais 8 = aus\n",
        0, {init_frame, init_frame, "02 01 00 03"}},
    // Six bytes: one good frame and a zero-filled piece that cannot be one.
    e2e_case{"trailing_piece_takes_a_slot", {"-f", "cut=6"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + unknown_signal), 1, {init_frame, init_frame},
        "scan: no closing frame"},
    e2e_case{"no_closing_frame", {"-n", "2", "-f", "cut=8"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + scan_card(2, 2, 0x0)), 1,
        {init_frame, init_frame}, "scan: no closing frame"},
    // The scan's faults fail the run but stop nothing: the later jobs run.
    e2e_case{"faulty_scan_then_status", {"-R", "5", "-f", "address=7", "-F", "2", "-c", "1"},
        {"-d", "{dev}", "-i", "-r", "1", "-g"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + closing_bad) + relay_lines(0x05), 1,
        {init_frame, init_frame, get_card_1}, "scan: the closing frame counts 7 frames, 2 came"},
    // The count is one byte: 255 cards and the closing frame make 256, sent as 0.
    e2e_case{"count_wraps_at_255_cards", {"-n", "255"}, {"-d", "{dev}", "-i"},
        com_dev + twice([] {
            std::string s = scan_count(255);
            for (unsigned i = 1; i <= 255; ++i) {
                s += scan_card(i, i, 0x0);
            }
            return s + closing_ok;
        }()), 0, {init_frame, init_frame}}
), case_name());
// clang-format on

TEST(Scan, ExactlyTheMostFramesThatFit) {
    // An unreadable frame, 255 cards and the closing frame make 257 frames,
    // all listed. The closing frame counts the cards' 256 as 0 (one byte),
    // which is not 257.
    sim_process sim = start_sim({"-n", "255", "-f", "noise=1", "-c", "1"});
    run_result r = run_movelta({"-d", sim.device, "-i"});
    stop_sim(sim);
    std::string listing = scan_count(256) + unknown_signal;
    for (unsigned i = 1; i <= 255; ++i) {
        listing += scan_card(i + 1, i, 0x0);
    }
    listing += closing_bad;
    EXPECT_EQ(r.out, com_line(sim.device) + twice(listing));
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST(Scan, LineHangingUpDuringTheScanFailsTheRun) {
    // One card's frame goes out, then the chain hangs up.
    sim_process sim = start_sim({"-n", "2", "-f", "hangup", "-F", "2"});
    run_result r = run_movelta({"-d", sim.device, "-i", "-r", "1", "-g"});
    EXPECT_EQ(stop_sim(sim), std::vector<std::string>{init_frame});
    EXPECT_EQ(r.out.rfind(com_line(sim.device), 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
    // Whether the frame was read before the hang-up is the kernel's race,
    // and so is how the hang-up shows: a pty whose other side has just
    // closed reads as an I/O error until the kernel has hung it up, and as
    // the end after.
    EXPECT_TRUE(r.err.find("the line hung up") != std::string::npos ||
                r.err.find(sim.device + ": Input/output error") != std::string::npos)
        << r.err;
}
