// Argument checks made while the options are parsed.
#include "abfangen.h"
#include "cli/halten.h"
#include "cli/movelta.h"
#include "erwartung.h"
#include "relay/dauer.h"

#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

// Puts each argument into the global optarg, as getopt would, calls the option's handler and
// checks what it stores, what it prints and whether it stops. The handlers run inside
// run_captured, which hands back their output and sets a flag when they stopped. Table rows become
// single ctest cases, named by row_name and printed by PrintTo; a refusal's expected text is a
// message of its own followed by fatal_lines. The duration parser reports through its return value
// instead, so its rows run in one plain loop.
struct card_case {
    std::string text;
    int value; // -1: refused
    // The whole output, compared exactly; an accepted number must print nothing.
    std::string out;
};

// A long argument shown by its start and length, so that ctest's list and
// log keep their width.
inline std::string shown(const std::string &text) {
    // Twenty characters still appear whole; 150 ones become the first 12, dots and "(150
    // characters)".
    return text.size() <= 20 ? '"' + text + '"'
                             : '"' + text.substr(0, 12) + "...\" (" + std::to_string(text.size()) +
                                   " characters)";
}

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
inline void PrintTo(const card_case &c, std::ostream *os) {
    *os << shown(c.text);
}

class CardNumber : public testing::TestWithParam<card_case> {};

// A row's name for ctest: its place and what it feeds in, letters and digits
// kept, long runs shortened.
template <class Case> std::string row_name(const testing::TestParamInfo<Case> &info) {
    // GoogleTest needs unique names, and the index provides them: "-1" and " 1" both turn into
    // "_1", but give 12__1 and 13__1.
    std::string name = std::to_string(info.index) + "_";
    const std::string &text = info.param.text;
    for (std::size_t i = 0; i < text.size() && i < 12; ++i) {
        // Names may hold only letters, digits and underscores. The cast is needed because isalnum
        // is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(text[i])) ? text[i] : '_';
    }
    // The full length goes in too: 100 ones and an x end in _101_chars.
    if (text.size() > 12) {
        name += "_" + std::to_string(text.size()) + "_chars";
    }
    return text.empty() ? name + "empty" : name;
}

TEST_P(CardNumber, ParsesOrRefuses) {
    const card_case &c = GetParam();
    // optarg is a pointer to writable char, so the row's const text is copied; the copy must live
    // until the handler has run.
    std::string arg = c.text;
    optarg = arg.data();
    unsigned char value = 0;
    bool stopped;
    std::string out = run_captured([&] { value = OPT_R_1(); }, stopped);
    EXPECT_EQ(stopped, c.value < 0);
    EXPECT_EQ(out, c.out);
    // A stopped handler returns no number, so value would still be its initial 0.
    if (c.value >= 0) {
        EXPECT_EQ(value, c.value);
    }
}

// n is the count the parser reports, not always the argument's length: 150 ones are reported as
// 100.
static std::string digits(unsigned n) {
    return "Der Parameter kann max 3 Stellen haben!\nSie haben \"" + std::to_string(n) +
           "\" Stellen eingegeben.\n" + fatal_lines;
}

static const std::string not_a_number = "Bitte nur Zahlen eingeben!\n" + fatal_lines;

// The limits are tried from both sides: 255 passes and 256 does not. Leading zeros count as
// digits, so 007 is 7 but 0001 has one too many. An x in place 101 goes unseen and the length is
// refused; in place 100 it is seen and wins.
INSTANTIATE_TEST_SUITE_P(
    Table, CardNumber,
    testing::Values(card_case{"7", 7, ""}, card_case{"007", 7, ""}, card_case{"0", 0, ""},
                    card_case{"000", 0, ""}, card_case{"255", 255, ""}, card_case{"99", 99, ""},
                    card_case{"256", -1,
                              "Die Nummer der Relaiskarte darf max 255 sein!\nSie haben \"256\" "
                              "eingegeben.\n" +
                                  fatal_lines},
                    card_case{"999", -1,
                              "Die Nummer der Relaiskarte darf max 255 sein!\nSie haben \"999\" "
                              "eingegeben.\n" +
                                  fatal_lines},
                    card_case{"", -1, digits(0)}, card_case{"1234", -1, digits(4)},
                    card_case{"0001", -1, digits(4)}, card_case{"12a", -1, not_a_number},
                    card_case{"-1", -1, not_a_number}, card_case{" 1", -1, not_a_number},
                    // The characters are tested during the walk, before the length.
                    card_case{"12345678x", -1, not_a_number},
                    // Only the first 100 characters are looked at.
                    card_case{std::string(150, '1'), -1, digits(100)},
                    card_case{std::string(100, '1') + "x", -1, digits(100)},
                    card_case{std::string(99, '1') + "x", -1, not_a_number}),
    row_name<card_case>);

struct length_case {
    std::string text;
    bool pattern; // -s, else -f
    // Also decides the outcome: empty means accepted, anything else means the handler must stop.
    std::string out;
};

inline void PrintTo(const length_case &c, std::ostream *os) {
    *os << (c.pattern ? "-s " : "-f ") << shown(c.text);
}

class ArgumentLength : public testing::TestWithParam<length_case> {};

// The content plays no part here: "ABCDEFGH" and "9q" are accepted for their 8 and 2 characters.
TEST_P(ArgumentLength, OnlyTheLengthIsChecked) {
    const length_case &c = GetParam();
    std::string arg = c.text;
    optarg = arg.data();
    bool stopped;
    std::string out = run_captured([&] { c.pattern ? OPT_S_1() : OPT_F_1(); }, stopped);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(stopped, !c.out.empty());
    if (!stopped) {
        const char *kept = c.pattern ? eingabe_opt_s : eingabe_opt_f;
        // Compares just as many characters as were given, so nothing is claimed about what follows
        // them in the buffer.
        EXPECT_EQ(std::string(kept, c.text.size()), c.text);
    }
}

// A pattern needs exactly 8 characters and a switch exactly 2, each tried with fewer and more.
// Counting ends at 100, so 300 zeros are reported as 100.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentLength,
    testing::Values(
        length_case{"010r0xt1", true, ""}, length_case{"ABCDEFGH", true, ""},
        length_case{"0101", true, pattern_length_message(4) + fatal_lines},
        length_case{"010101010", true, pattern_length_message(9) + fatal_lines},
        length_case{"", true, pattern_length_message(0) + fatal_lines},
        length_case{std::string(300, '0'), true, pattern_length_message(100) + fatal_lines},
        length_case{"3t", false, ""}, length_case{"9q", false, ""},
        length_case{"3", false, switch_length_message(1) + fatal_lines},
        length_case{"3tt", false, switch_length_message(3) + fatal_lines},
        length_case{std::string(120, '1'), false, switch_length_message(100) + fatal_lines}),
    row_name<length_case>);

// Units go from large to small, each at most once, and the sum must be a whole number of
// milliseconds: 2h0m5s250ms is 7200000 + 5000 + 250 = 7205250. 1.2500s passes as 1250, while
// 1.2345s would be 1234.5 and is refused.
TEST(Duration, WholeMillisecondsFrom1msTo24h) {
    struct row {
        const char *text;
        long ms; // -1: refused
    };
    for (const row &r : std::vector<row>{
             {"300ms", 300},
             {"2s", 2000},
             {"1.5s", 1500},
             {"0.001s", 1},
             {"1ms", 1},
             {"86400s", 86400000},
             {"86400000ms", 86400000},
             {"1.250s", 1250},
             {"1.2500s", 1250},
             {"007ms", 7},
             {"1.0ms", 1},
             {"90s", 90000},
             {"5m", 300000},
             {"1h", 3600000},
             {"1h30m", 5400000},
             {"1m30s", 90000},
             {"2h0m5s250ms", 7205250},
             {"1.5h", 5400000},
             {"24h", 86400000},
             {"0.5m", 30000},
             {"0ms", -1},
             {"0h0m", -1},
             {"24h1ms", -1},
             {"25h", -1},
             {"30m1h", -1},
             {"1s1s", -1},
             {"1m1m", -1},
             {"1h30", -1},
             {"1h 30m", -1},
             {"1hm", -1},
             {"1d", -1},
             {"0.0000001h", -1},
             {"0.0004s", -1},
             {"1.5ms", -1},
             {"1.2345s", -1},
             {"86400001ms", -1},
             {"86400.001s", -1},
             {"300", -1},
             {"ms", -1},
             {"", -1},
             {".5s", -1},
             {"1.s", -1},
             {"-1s", -1},
             {"1 s", -1},
             {"1s ", -1},
             {"1S", -1},
             {"1sec", -1},
             {"1e3ms", -1},
             {"99999999999999999999999s", -1},
         }) {
        // No row expects 12345, so a parser that accepts a text without setting the result is
        // caught.
        unsigned ms = 12345;
        bool ok = DAUER_LESEN(r.text, ms);
        EXPECT_EQ(ok, r.ms >= 0) << "'" << r.text << "'";
        if (ok) {
            EXPECT_EQ(static_cast<long>(ms), r.ms) << "'" << r.text << "'";
        }
    }
}
