// Talking to one card: the status display, setting with confirmation, and
// how every kind of bad answer is refused, against the virtual chain.
#include "faelle.h"
#include "prozess.h"

#include <gtest/gtest.h>

// Adds nothing to the base and only carries the row as its parameter. The table's tests run under
// the suite name Link/Card, so the plain TEST(Card, ...) cases further down form a separate suite
// and do not use this class.
class Card : public testing::TestWithParam<e2e_case> {};

// Runs once for each row of the table below. A row gives, in this order, its name, the chain's
// options, the program's arguments with {dev} for the device, the expected standard output, the
// exit status and the frames the chain must have received. The frames matter as much as the
// output: where a toggle's status read fails, a list with get_card_1 alone proves that no set
// followed.
TEST_P(Card, Exchanges) {
    // A set frame is 03, the card, the value and the XOR of these three: for card 1 and 10000001
    // that is 03 01 81 and 03 ^ 01 ^ 81 = 83. A toggle reads the state first, so in the last row
    // -g and -f 2t send get_card_1 twice, and relay 2 toggled on 0x05 gives 0x07, sent as 03 01 07
    // 05. A new row needs its checksum worked out the same way.
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Link, Card, testing::Values(
    e2e_case{"get_prints_relays_lowest_first", {"-R", "5"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"get_second_card", {"-n", "3", "-R", "0,0x81"}, {"-d", "{dev}", "-r", "2", "-g"},
        com_dev + relay_lines(0x81), 0, {"02 02 00 00"}},
    e2e_case{"set_frame_and_confirmation", {}, {"-d", "{dev}", "-r", "1", "-s", "10000001", "-g"},
        com_dev + "OK\n" + relay_lines(0x81), 0, {"03 01 81 83", get_card_1}},
    e2e_case{"set_confirms_other_value", {"-f", "data=0x80"},
        {"-d", "{dev}", "-r", "1", "-s", "10000001"},
        com_dev + "Fehler\n" + fatal_lines, 1, {"03 01 81 83"}},
    e2e_case{"set_echoed_back", {"-f", "echo"}, {"-d", "{dev}", "-r", "1", "-s", "10000001"},
        com_dev + wrong_card + fatal_lines, 1, {"03 01 81 83"}},
    e2e_case{"set_for_absent_card", {}, {"-d", "{dev}", "-r", "7", "-s", "00000000"},
        com_dev + wrong_card + fatal_lines, 1, {"03 07 00 04"}},
    e2e_case{"get_echoed_back", {"-f", "echo"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + wrong_card + fatal_lines, 1, {get_card_1}},
    e2e_case{"get_unknown_code", {"-f", "code=0x55"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + unknown_data + fatal_lines, 1, {get_card_1}},
    e2e_case{"set_unknown_code", {"-f", "code=253"}, {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + unknown_data + fatal_lines, 1, {"03 01 ff fd"}},
    e2e_case{"get_bad_checksum", {"-f", "checksum"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + bad_checksum + fatal_lines, 1, {get_card_1}},
    e2e_case{"set_bad_checksum", {"-f", "checksum"}, {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + bad_checksum + fatal_lines, 1, {"03 01 ff fd"}},
    e2e_case{"get_cut_short", {"-f", "cut=3"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + length_message(3) + fatal_lines, 1, {get_card_1}},
    e2e_case{"set_cut_short", {"-f", "cut=3"}, {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + length_message(3) + fatal_lines, 1, {"03 01 ff fd"}},
    e2e_case{"get_silence", {"-f", "silence"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + "Timeout\n" + length_message(0) + fatal_lines, 1, {get_card_1}},
    e2e_case{"set_silence", {"-f", "silence"}, {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + "Timeout\n" + length_message(0) + fatal_lines, 1, {"03 01 ff fd"}},
    e2e_case{"get_from_other_card", {"-f", "address=7"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + "Antwort von Relaiskarte \"7\" statt \"1\"!\n" + fatal_lines, 1, {get_card_1}},
    e2e_case{"set_confirmed_by_other_card", {"-f", "address=2"},
        {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + "Antwort von Relaiskarte \"2\" statt \"1\"!\n" + fatal_lines, 1, {"03 01 ff fd"}},
    // The sender is checked before the value.
    e2e_case{"set_other_card_and_value", {"-f", "address=9", "-c", "3"},
        {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + "Antwort von Relaiskarte \"9\" statt \"1\"!\n" + fatal_lines, 1, {"03 01 ff fd"}},
    e2e_case{"status_from_other_card_sets_nothing", {"-f", "address=3", "-c", "2"},
        {"-d", "{dev}", "-r", "1", "-s", "0000000t"},
        com_dev + "Antwort von Relaiskarte \"3\" statt \"1\"!\n" + fatal_lines, 1, {get_card_1}},
    e2e_case{"status_timeout_sets_nothing", {"-f", "silence", "-c", "2"},
        {"-d", "{dev}", "-r", "1", "-f", "1t"},
        com_dev + "Timeout\n" + status_failed + fatal_lines, 1, {get_card_1}},
    e2e_case{"status_bad_checksum_sets_nothing", {"-f", "checksum", "-c", "2"},
        {"-d", "{dev}", "-r", "1", "-s", "x0000000"}, com_dev + status_failed + fatal_lines, 1, {get_card_1}},
    e2e_case{"status_echoed_sets_nothing", {"-f", "echo", "-c", "2"},
        {"-d", "{dev}", "-r", "1", "-f", "3x"}, com_dev + status_failed + fatal_lines, 1, {get_card_1}},
    // The zeros after a 3-byte answer [253, 1, 0xFC] would pass the checksum.
    e2e_case{"short_status_answer_sets_nothing", {"-R", "0xfc", "-f", "cut=3", "-c", "2"},
        {"-d", "{dev}", "-r", "1", "-f", "1x"}, com_dev + status_failed + fatal_lines, 1, {get_card_1}},
    e2e_case{"flood_instead_of_answer", {"-f", "flood"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + unknown_data + fatal_lines, 1, {get_card_1}},
    // Surplus bytes of one answer must not be read as the next answer.
    e2e_case{"extra_bytes_discarded_before_next_frame", {"-f", "extra=4", "-R", "5"},
        {"-d", "{dev}", "-r", "1", "-g", "-f", "2t"}, com_dev + relay_lines(0x05) + "OK\n", 0,
        {get_card_1, get_card_1, "03 01 07 05"}}
), case_name());
// clang-format on

TEST(Card, RelayStateLastsAcrossRuns) {
    // One chain serves all three runs, because the relay state lives in it and not in the program.
    // The second card is there to show that a set reaches only the card it names.
    sim_process sim = start_sim({"-n", "2"});
    // The leftmost digit is relay 8 and the rightmost relay 1, so this sets 0x81.
    run_result set = run_movelta({"-d", sim.device, "-r", "2", "-s", "10000001"});
    run_result get = run_movelta({"-d", sim.device, "-r", "2", "-g"});
    run_result other = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    // The checks below still read sim.device, so stopping the chain must leave that string in
    // place.
    stop_sim(sim);
    // A set prints only its confirmation and not the relays, which is why a run with -g has to
    // show the state.
    EXPECT_EQ(set.out, com_line(sim.device) + "OK\n");
    EXPECT_EQ(get.out, com_line(sim.device) + relay_lines(0x81));
    // The other card kept its own state.
    EXPECT_EQ(other.out, com_line(sim.device) + relay_lines(0x00));
}

TEST(Card, FarSideHangingUpEndsTheRunAsFailed) {
    // Unlike the silence rows in the table, where the line stays open and the program has to wait
    // for its timeout, here the far end goes away.
    sim_process sim = start_sim({"-f", "hangup"});
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    std::vector<std::string> frames = stop_sim(sim);
    // Exactly one frame: the request went out before the line was lost, and it was not sent again.
    EXPECT_EQ(frames, std::vector<std::string>{get_card_1});
    EXPECT_EQ(r.status, 1);
    // A wide bound, meant to catch a run that hangs or keeps reading a dead line, not to measure
    // its speed.
    EXPECT_LT(r.seconds, 5.0);
    // No answer byte came, hence the length 0, but there is no "Timeout" line in front of it as in
    // get_silence: a hang-up must be told apart from a card that does not answer.
    EXPECT_EQ(r.out, com_line(sim.device) + length_message(0) + fatal_lines);
    // Standard output reads like any other answer that is too short, so only standard error names
    // the cause. Just these words are looked for, which leaves the rest of the message free to
    // change.
    EXPECT_NE(r.err.find("hung up"), std::string::npos) << r.err;
}
