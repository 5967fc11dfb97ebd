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
    // An empty chain hands the initialise frame straight back: one frame.
    e2e_case{"single_frame", {"-n", "0"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(0) + closing_ok), 0, {init_frame, init_frame}},
    e2e_case{"closing_frame_wrong_address", {"-n", "2", "-f", "address=9", "-F", "3"},
        {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(2) + scan_card(1, 1, 0x0) + scan_card(2, 2, 0x0) + closing_bad),
        0, {init_frame, init_frame}},
    e2e_case{"bad_checksum_among_good", {"-n", "3", "-f", "checksum", "-F", "2"},
        {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(3) + scan_card(1, 1, 0x0) + unknown_signal + scan_card(3, 3, 0x0) +
                    closing_ok),
        0, {init_frame, init_frame}},
    e2e_case{"other_code_is_unknown", {"-n", "2", "-f", "code=253", "-F", "1"},
        {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(2) + unknown_signal + scan_card(2, 2, 0x0) + closing_ok), 0,
        {init_frame, init_frame}},
    e2e_case{"no_answer", {"-f", "silence"}, {"-d", "{dev}", "-i", "-r", "1", "-g"},
        com_dev + "Es wurden keine Daten empfangen! (timeout)\n"
              "Es wurden keine Relaiskarten gefunden! :-(\n" + fatal_lines,
        1, {init_frame}},
    e2e_case{"too_many_frames", {"-n", "257"}, {"-d", "{dev}", "-i"},
        com_dev + "Zu viele Daten empfangen!!!" + fatal_lines, 1, {init_frame}},
    e2e_case{"scan_then_status", {"-R", "5"}, {"-d", "{dev}", "-g", "-r", "1", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + closing_ok) +
            "Relais 1 = ein\nRelais 2 = aus\nRelais 3 = ein\nRelais 4 = aus\n"
            "Relais 5 = aus\nRelais 6 = aus\nRelais 7 = aus\nRelais 8 = aus\n",
        0, {init_frame, init_frame, "02 01 00 03"}},
    // Six bytes: one good frame and a zero-filled piece that cannot be one.
    e2e_case{"trailing_piece_takes_a_slot", {"-f", "cut=6"}, {"-d", "{dev}", "-i"},
        com_dev + twice(scan_count(1) + scan_card(1, 1, 0x0) + unknown_signal), 0, {init_frame, init_frame}}
), case_name());
// clang-format on

TEST(Scan, ExactlyTheMostFramesThatFit) {
    // 256 cards and the closing frame make 257 frames; the closing address wraps to 1.
    sim_process sim = start_sim({"-n", "256"});
    run_result r = run_movelta({"-d", sim.device, "-i"});
    stop_sim(sim);
    std::string listing = scan_count(256);
    for (unsigned i = 1; i <= 256; ++i) {
        listing += scan_card(i, i % 256, 0x0);
    }
    listing += closing_bad;
    EXPECT_EQ(r.out, com_line(sim.device) + twice(listing));
    EXPECT_EQ(r.status, 0);
}
