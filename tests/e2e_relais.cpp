// Switching relays with -s and -f end to end: the byte in the set frame,
// whether the card was asked, and refused arguments that send nothing.
#include "faelle.h"
#include "prozess.h"

#include <gtest/gtest.h>
#include <set>

// Runs the command against a simulated card and checks the bytes it puts on the line. Fixed
// patterns go through a table of cases, each with its arguments, output, exit status and expected
// frames; random ones are run against a fresh simulator and judged by the last frame. The helper
// here builds the expected set frame, whose fourth byte is the XOR of the first three: 0xff gives
// "03 01 ff fd".
static std::string set_frame(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "03 01 %02x %02x", value, 3 ^ 1 ^ value);
    return buf;
}

class Switching : public testing::TestWithParam<e2e_case> {};

// Patterns read from relay 8 on the left to relay 1 on the right. From 0x0f, "xtxt1010" keeps or
// flips the upper zeros to 0101 and sets the rest, giving 0x5a.
TEST_P(Switching, SetsTheComputedByte) {
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Relays, Switching, testing::Values(
    e2e_case{"all_on_without_query", {"-R", "0x5a"}, {"-d", "{dev}", "-r", "1", "-s", "11111111"},
        com_dev + "OK\n", 0, {set_frame(0xff)}},
    e2e_case{"all_off_without_query", {"-R", "0x5a"}, {"-d", "{dev}", "-r", "1", "-s", "00000000"},
        com_dev + "OK\n", 0, {set_frame(0x00)}},
    e2e_case{"toggle_relay_1_on", {}, {"-d", "{dev}", "-r", "1", "-s", "0000000t"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x01)}},
    e2e_case{"toggle_relay_1_off", {"-R", "1"}, {"-d", "{dev}", "-r", "1", "-s", "0000000t"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x00)}},
    e2e_case{"keep_relay_8", {"-R", "0xa5"}, {"-d", "{dev}", "-r", "1", "-s", "x0000000"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x80)}},
    e2e_case{"keep_and_toggle_mixed", {"-R", "0x0f"}, {"-d", "{dev}", "-r", "1", "-s", "xtxt1010"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x5a)}},
    e2e_case{"switch_1t_on", {}, {"-d", "{dev}", "-r", "1", "-f", "1t"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x01)}},
    e2e_case{"switch_1t_off", {"-R", "0xff"}, {"-d", "{dev}", "-r", "1", "-f", "1t"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0xfe)}},
    e2e_case{"switch_81", {}, {"-d", "{dev}", "-r", "1", "-f", "81"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x80)}},
    e2e_case{"switch_80", {"-R", "0xff"}, {"-d", "{dev}", "-r", "1", "-f", "80"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0x7f)}},
    e2e_case{"switch_3x_asks_and_sets_unchanged", {"-R", "0xa5"}, {"-d", "{dev}", "-r", "1", "-f", "3x"},
        com_dev + "OK\n", 0, {get_card_1, set_frame(0xa5)}}
), case_name());
// clang-format on

// Runs the command until both random outcomes were set; every other bit must
// keep the card's state.
static std::set<unsigned> random_outcomes(const std::vector<std::string> &args, unsigned start) {
    char start_hex[8];
    // Decimal in spite of the buffer's name: 0xa5 is passed as "165".
    std::snprintf(start_hex, sizeof start_hex, "%u", start);
    std::set<unsigned> seen;
    for (int run = 0; run < 200 && seen.size() < 2; ++run) {
        // A new simulator for each run, so that each starts from the same state and not from the
        // last run's result.
        sim_process sim = start_sim({"-R", start_hex});
        std::vector<std::string> full = {"-d", sim.device, "-r", "1"};
        full.insert(full.end(), args.begin(), args.end());
        run_result r = run_movelta(full);
        std::vector<std::string> frames = stop_sim(sim);
        EXPECT_EQ(r.status, 0) << r.out;
        if (frames.empty()) {
            ADD_FAILURE() << "no frame sent";
            break;
        }
        // Characters 6 and 7 are the frame's third byte: "03 01 ad af" gives 0xad.
        seen.insert(static_cast<unsigned>(std::stoul(frames.back().substr(6, 2), nullptr, 16)));
    }
    return seen;
}

// The fifth place from the left is relay 4, bit 0x08, which is clear in 0xa5.
TEST(Random, PatternRelayTakesBothStatesAndNothingElseMoves) {
    // Relay 4 random, the others kept from 0xa5.
    EXPECT_EQ(random_outcomes({"-s", "xxxxrxxx"}, 0xa5), (std::set<unsigned>{0xa5, 0xad}));
}

TEST(Random, SwitchedRelayTakesBothStatesAndNothingElseMoves) {
    EXPECT_EQ(random_outcomes({"-f", "5r"}, 0x0f), (std::set<unsigned>{0x0f, 0x1f}));
}

// From all off, x stays 0 and t becomes 1, so the fixed bits make 0x43; the random relay 5 adds
// 0x10 or nothing.
TEST(Random, HelpExampleGivesOneOfItsTwoBytes) {
    sim_process sim = start_sim({});
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "010r0xt1"});
    std::vector<std::string> frames = stop_sim(sim);
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\n");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], get_card_1);
    EXPECT_TRUE(frames[1] == set_frame(0x53) || frames[1] == set_frame(0x43)) << frames[1];
}
