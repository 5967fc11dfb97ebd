// The relay byte arithmetic of -s and -f, and the random bit.
#include "abfangen.h"
#include "cli/movelta.h"
#include "link/zufall.h"
#include "relay/berechnung.h"
#include "relay/relais.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// Hands out the given bits in turn and counts the calls.
static std::vector<int> next_bits;
// Index of the next scripted bit and, since it starts at 0, the count of bits handed out since the
// last reset.
static std::size_t bits_used;

static int scripted_random() {
    // Past the end of the script the answer is 0 and the index stays put, so it never leaves the
    // vector.
    return bits_used < next_bits.size() ? next_bits[bits_used++] : 0;
}

// Swaps the global source pointer for the script and puts the old one back after each test, so a
// later test in the same process finds it as it was.
class ScriptedRandom : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = zufall_quelle;
        zufall_quelle = scripted_random;
        bits_used = 0;
    }
    void TearDown() override {
        zufall_quelle = saved_;
    }
    int (*saved_)();
};

// One pattern on one relay byte: current is the byte before, bits the script for its 'r' places,
// and needs_status whether the result depends on current.
struct pattern_case {
    const char *pattern;
    unsigned current;
    std::vector<int> bits;
    unsigned expected;
    bool needs_status;
};

TEST_F(ScriptedRandom, PatternGivesTheRelayByte) {
    // Worked through, 010r0xt1 on 0x00 with bit 1 gives 0, 1, 0, the drawn 1, 0, the kept 0, the
    // toggled 1 and 1, which is 01010011 or 0x53. On 0xFF with bit 0 the kept place is 1 and the
    // toggled one 0, so 0x45.
    const std::vector<pattern_case> table = {
        {"11111111", 0x00, {}, 0xFF, false},
        {"00000000", 0xFF, {}, 0x00, false},
        {"0000000t", 0x00, {}, 0x01, true},
        {"0000000t", 0x01, {}, 0x00, true},
        {"x0000000", 0xA5, {}, 0x80, true},
        {"xxxxxxxx", 0xA5, {}, 0xA5, true},
        {"tttttttt", 0xA5, {}, 0x5A, true},
        {"10000000", 0x00, {}, 0x80, false}, // the first character is relay 8
        {"010r0xt1", 0x00, {1}, 0x53, true},
        {"010r0xt1", 0x00, {0}, 0x43, true},
        {"010r0xt1", 0xFF, {0}, 0x45, true},
        {"rrrrrrrr", 0x00, {1, 0, 1, 0, 0, 0, 0, 1}, 0xA1, false}, // drawn left to right
        {"r000000r", 0xFF, {0, 1}, 0x01, false},
    };
    for (const pattern_case &c : table) {
        next_bits = c.bits;
        bits_used = 0;
        // Only 'x' and 't' look at the old byte; a pattern of '0', '1' and 'r' can be applied
        // without reading the card first.
        EXPECT_EQ(MUSTER_BRAUCHT_STATUS(c.pattern), c.needs_status) << c.pattern;
        unsigned char out = 0;
        EXPECT_TRUE(MUSTER_ANWENDEN(c.pattern, static_cast<unsigned char>(c.current),
                                    scripted_random, out));
        EXPECT_EQ(out, c.expected) << c.pattern << " on " << c.current;
        // One draw per 'r', no more.
        EXPECT_EQ(bits_used,
                  std::string(c.pattern).find('r') == std::string::npos ? 0u : c.bits.size())
            << c.pattern;
    }
}

struct switch_case {
    unsigned relay;
    char action;
    unsigned current;
    int bit;
    unsigned expected;
};

TEST_F(ScriptedRandom, SwitchChangesOneRelay) {
    // Relay n is bit n - 1, so relay 5 is 0x10: a drawn 0 on 0xFF clears just that bit and leaves
    // 0xEF.
    const std::vector<switch_case> table = {
        {1, 't', 0x00, 0, 0x01}, {1, 't', 0xFF, 0, 0xFE}, {8, '1', 0x00, 0, 0x80},
        {8, '0', 0xFF, 0, 0x7F}, {3, 'x', 0xA5, 0, 0xA5}, {5, 'r', 0x00, 1, 0x10},
        {5, 'r', 0x00, 0, 0x00}, {5, 'r', 0xFF, 0, 0xEF}, {4, '1', 0x08, 0, 0x08},
        {2, '0', 0x01, 0, 0x01},
    };
    for (const switch_case &c : table) {
        // Rows without 'r' get a bit as well, so a needless draw would move bits_used and fail the
        // count below.
        next_bits = {c.bit};
        bits_used = 0;
        unsigned char out = 0;
        EXPECT_TRUE(EINZELN_ANWENDEN(c.relay, c.action, static_cast<unsigned char>(c.current),
                                     scripted_random, out));
        EXPECT_EQ(out, c.expected) << c.relay << c.action << " on " << c.current;
        EXPECT_EQ(bits_used, c.action == 'r' ? 1u : 0u);
    }
}

// A byte as its pattern, relay 8 first, sets that byte again from anything.
TEST(Pattern, TheTextOfAByteSetsThatByte) {
    // Eight characters and the terminating zero.
    char text[9];
    MUSTER_TEXT(0x05, text);
    EXPECT_STREQ(text, "00000101");
    MUSTER_TEXT(0x80, text);
    EXPECT_STREQ(text, "10000000");
    for (int b = 0; b < 256; ++b) {
        MUSTER_TEXT(static_cast<unsigned char>(b), text);
        unsigned char out = 0;
        // The start is the complement, so every bit has to change and one left alone would show.
        // The text holds no 'r', which is why a null source will do.
        ASSERT_TRUE(MUSTER_ANWENDEN(text, static_cast<unsigned char>(~b), nullptr, out));
        EXPECT_EQ(out, b) << text;
    }
}

// A relay's bit and its character agree with the pattern of its byte:
// relay r on alone is a 1 at relay r's place, relay 8 first.
TEST(Pattern, ARelaysBitAndPlaceAreThoseOfItsPattern) {
    EXPECT_EQ(std::string(MUSTER_LASSEN), "xxxxxxxx");
    for (int r = 1; r <= 8; ++r) {
        SCOPED_TRACE(r);
        char text[9];
        // Relay 3 gives 0x04, the text 00000100 and so place 5.
        MUSTER_TEXT(static_cast<unsigned char>(1U << (r - 1)), text);
        EXPECT_EQ(std::string(text).find('1'), MUSTER_STELLE(r));
        for (int b = 0; b < 256; ++b) {
            MUSTER_TEXT(static_cast<unsigned char>(b), text);
            ASSERT_EQ(RELAIS_AN(static_cast<unsigned>(b), r), text[MUSTER_STELLE(r)] == '1') << b;
        }
    }
}

// A source with no bit to give fails the computation; nothing is made up.
TEST(Pattern, NoRandomBitIsAFailureNotAZero) {
    auto keiner = []() { return -1; };
    // A value neither call would produce by chance as a default, so a write on the failing path
    // shows.
    unsigned char out = 0x5A;
    EXPECT_FALSE(MUSTER_ANWENDEN("0000000r", 0xFF, keiner, out));
    EXPECT_FALSE(EINZELN_ANWENDEN(3, 'r', 0xFF, keiner, out));
    EXPECT_EQ(out, 0x5A) << "untouched";
    // Without an 'r' the source is never asked.
    EXPECT_TRUE(MUSTER_ANWENDEN("1111000t", 0x00, keiner, out));
    EXPECT_EQ(out, 0xF1);
    EXPECT_TRUE(EINZELN_ANWENDEN(3, 't', 0x00, keiner, out));
    EXPECT_EQ(out, 0x04);
}

TEST(Pattern, AlphabetIsFiveLowerCaseCharacters) {
    std::string valid;
    // Counting upwards collects the valid characters in their ASCII order, which the expected
    // string follows.
    for (int c = 1; c < 256; ++c) {
        if (MUSTER_ZEICHEN_GUELTIG(static_cast<char>(c))) {
            valid += static_cast<char>(c);
        }
    }
    EXPECT_EQ(valid, "01rtx");
}

TEST(RandomBit, RealDeviceGivesBothBits) {
    bool seen[2] = {false, false};
    // Stops once both values came up; a fair source giving one value 1000 times running is
    // practically impossible.
    for (int i = 0; i < 1000 && !(seen[0] && seen[1]); ++i) {
        int bit = ZUFALL_BIT();
        // Must end the test here, because the bit is the index into seen.
        ASSERT_TRUE(bit == 0 || bit == 1);
        seen[bit] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}
