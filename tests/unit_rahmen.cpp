// Frame building and checking, and the deadline that bounds every wait.
#include "link/frist.h"
#include "link/rahmen.h"

#include <gtest/gtest.h>
#include <vector>

TEST(Frame, BuildsWithXorChecksum) {
    struct row {
        unsigned char code, address, data;
        std::vector<unsigned char> frame;
    };
    for (const row &r : std::vector<row>{{2, 1, 0, {2, 1, 0, 3}},
                                         {3, 1, 0x81, {3, 1, 0x81, 0x83}},
                                         {1, 1, 0, {1, 1, 0, 0}},
                                         {3, 255, 255, {3, 255, 255, 3}}}) {
        unsigned char f[4];
        RAHMEN_BAUEN(f, r.code, r.address, r.data);
        EXPECT_EQ(std::vector<unsigned char>(f, f + 4), r.frame);
        EXPECT_TRUE(PRUEFSUMME_OK(f));
    }
}

TEST(Frame, ChecksumRejectsAnyChangedByte) {
    const unsigned char good[4] = {253, 1, 0x05, 0xF9};
    EXPECT_TRUE(PRUEFSUMME_OK(good));
    for (int i = 0; i < 4; ++i) {
        unsigned char bad[4] = {good[0], good[1], good[2], good[3]};
        bad[i] ^= 0x10;
        EXPECT_FALSE(PRUEFSUMME_OK(bad)) << "byte " << i;
    }
    const unsigned char zeros[4] = {0, 0, 0, 0};
    EXPECT_TRUE(PRUEFSUMME_OK(zeros));
}

TEST(Deadline, MillisecondsLeftRoundUp) {
    const zeit_t now = 1000LL * 1000000000LL;
    const zeit_t ms = NS_JE_MS;
    struct row {
        zeit_t left_ns;
        int ms;
    };
    // Never 0 while time is left: a wait must not end before its deadline.
    for (const row &r : std::vector<row>{{-5 * ms, 0},
                                         {0, 0},
                                         {1, 1},
                                         {999000, 1},
                                         {ms, 1},
                                         {ms + 1, 2},
                                         {20 * ms, 20},
                                         {19001000, 20},
                                         {100LL * 365 * 24 * 3600 * 1000 * ms, 2147483647}}) {
        EXPECT_EQ(FRIST_REST_MS(now + r.left_ns, now), r.ms) << r.left_ns << " ns";
    }
    EXPECT_EQ(FRIST_AB(now, 20) - now, 20 * ms);
    EXPECT_EQ(FRIST_REST_MS(FRIST_AB(now, 20), now), 20);
}

TEST(Deadline, WithoutAClockNothingIsLeftToWait) {
    // A failing clock must end every wait at once: a deadline reckoned from
    // it is one too, and whichever side failed, no time is left.
    const zeit_t now = 1000LL * 1000000000LL;
    EXPECT_EQ(FRIST_AB(ZEIT_FEHLER, 20), ZEIT_FEHLER);
    EXPECT_EQ(FRIST_REST_MS(FRIST_AB(ZEIT_FEHLER, 1000), ZEIT_FEHLER), 0);
    EXPECT_EQ(FRIST_REST_MS(FRIST_AB(now, 1000), ZEIT_FEHLER), 0);
    EXPECT_EQ(FRIST_REST_MS(ZEIT_FEHLER, now), 0);
}
