// The interlock rule alone: which partners a relay waits for, and how long.
#include "moveltad/rules/sperre.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// SPERR_PARTNER gathers the other members of the groups the relay belongs to, each once and in the
// order first met, with the longest dead time of the groups they share. The vectors are compared
// whole, so the order of the partners counts too.
TEST(InterlockRule, ARelayWaitsForEveryPartnerTheLongestDeadTimeOfTheirGroups) {
    using partner = std::vector<std::pair<relais_ort, unsigned>>;
    struct row {
        std::string was;
        std::vector<sperr_gruppe> gruppen;
        relais_ort ort;
        partner erwartet;
    };
    // Relays 1 and 2 of card 1 are in kurz and lang, so 600 must win over 100 in either order; the
    // 900 of fremd must not leak in.
    const sperr_gruppe kurz{{{1, 1}, {1, 2}}, 100};
    const sperr_gruppe lang{{{1, 2}, {1, 1}, {2, 3}}, 600};
    const sperr_gruppe fremd{{{3, 1}, {3, 2}}, 900};
    for (const row &c : std::vector<row>{
             {"one group", {kurz}, {1, 1}, {{{1, 2}, 100}}},
             {"a partner in two groups: the longer",
              {kurz, lang},
              {1, 1},
              {{{1, 2}, 600}, {{2, 3}, 600}}},
             {"the same, the long group first",
              {lang, kurz},
              {1, 1},
              {{{1, 2}, 600}, {{2, 3}, 600}}},
             {"only its own groups", {kurz, fremd}, {1, 2}, {{{1, 1}, 100}}},
             {"a partner on another card", {lang}, {2, 3}, {{{1, 2}, 600}, {{1, 1}, 600}}},
             {"a relay of no group", {kurz, fremd}, {1, 3}, {}},
         }) {
        SCOPED_TRACE(c.was);
        EXPECT_EQ(SPERR_PARTNER(c.gruppen, c.ort), c.erwartet);
    }
}
