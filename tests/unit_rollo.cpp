// Where a cover stands, reckoned from how long its relays ran, and what a
// command makes of it.
#include "moveltad/rules/leser.h"
#include "moveltad/rules/rollo.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct rollo_test : ::testing::Test {
    rollo r;
    rollo_lage l;
    rollo_uhr::time_point t0 = rollo_uhr::now();

    void SetUp() override {
        r.name = "Blind";
        r.hoch = {2, 3};
        r.runter = {2, 4};
        r.auf_ms = r.zu_ms = 20000;
        // The runs here are the way's time alone; the overrun has its table.
        r.nachlauf_ms = 0;
    }
    rollo_uhr::time_point bei(int ms) const {
        return t0 + milliseconds(ms);
    }
    // A command carried out at ms as the service does it: the relay on,
    // and the run's end where its hold puts it.
    rollo_plan fahren(const std::string &aktion, int position, int ms) {
        rollo_plan p;
        std::string grund;
        EXPECT_TRUE(ROLLO_PLANEN(r, l, aktion, position, bei(ms), p, grund)) << grund;
        ROLLO_SEHEN(r, l, p.richtung, bei(ms));
        if (p.richtung != 0) {
            l.bis = bei(ms) + milliseconds(p.dauer_ms);
            l.ziel = p.ziel;
        }
        return p;
    }
};

} // namespace

TEST_F(rollo_test, RunsWithATravelTimeGiveThePosition) {
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "stopped");
    // Not known: a whole run, after which it is.
    rollo_plan p = fahren("open", -1, 0);
    EXPECT_EQ(p.richtung, 1);
    EXPECT_EQ(p.dauer_ms, 20000u);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "opening");
    ROLLO_SEHEN(r, l, 0, bei(20004));
    ASSERT_TRUE(l.bekannt);
    EXPECT_EQ(l.position, 100);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "open");
    // From 100 to 40: its share of the travel time, and exactly 40 when
    // the hold ends it, however late the line confirmed the off.
    p = fahren("position", 40, 30000);
    EXPECT_EQ(p.richtung, -1);
    EXPECT_EQ(p.dauer_ms, 12000u);
    EXPECT_NEAR(ROLLO_POSITION(r, l, bei(36000)), 70, 1e-9);
    ROLLO_SEHEN(r, l, 0, bei(42000 + 7));
    EXPECT_EQ(l.position, 40);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "stopped");
    // Stopped on the way: as far as it ran.
    fahren("close", -1, 50000);
    ROLLO_SEHEN(r, l, 0, bei(54000));
    EXPECT_NEAR(l.position, 20, 1e-9);
    // A reversal ends one run and starts the other.
    fahren("open", -1, 60000);
    ROLLO_SEHEN(r, l, 0, bei(62000));
    EXPECT_NEAR(l.position, 30, 1e-9);
    p = fahren("close", -1, 62500);
    EXPECT_EQ(p.dauer_ms, 6000u);
    ROLLO_SEHEN(r, l, 0, bei(68500));
    EXPECT_EQ(l.position, 0);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "closed");
    // At the end already: nothing runs.
    p = fahren("close", -1, 70000);
    EXPECT_EQ(p.richtung, 0);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "closed");
}

TEST_F(rollo_test, ARunThatEndsLateIsReckonedByItsTime) {
    fahren("open", -1, 0);
    ROLLO_SEHEN(r, l, 0, bei(20000));
    // To 40, but the line was lost and its relay went off 4 s late.
    fahren("position", 40, 30000);
    ROLLO_SEHEN(r, l, 0, bei(42000 + 4000));
    EXPECT_NEAR(l.position, 20, 1e-9);
    // A run to an end cannot go past it.
    fahren("close", -1, 50000);
    ROLLO_SEHEN(r, l, 0, bei(54000 + 30000));
    EXPECT_EQ(l.position, 0);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "closed");
}

TEST_F(rollo_test, APositionIsOnlyKnownAfterAWholeRun) {
    std::string grund;
    rollo_plan p;
    EXPECT_FALSE(ROLLO_PLANEN(r, l, "position", 50, bei(0), p, grund));
    EXPECT_NE(grund.find("not known"), std::string::npos) << grund;
    // A run cut short from nowhere known leaves it unknown.
    fahren("close", -1, 0);
    ROLLO_SEHEN(r, l, 0, bei(5000));
    EXPECT_FALSE(l.bekannt);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "stopped");
    // Its times kept across a restart are whole milliseconds: a run that
    // ended a few of them before its hold's end still ran its course.
    fahren("open", -1, 6000);
    ROLLO_SEHEN(r, l, 0, bei(6000 + 20000 - 3));
    ASSERT_TRUE(l.bekannt);
    EXPECT_EQ(l.position, 100);
    l = rollo_lage{};
    // A relay switched by hand for longer than a whole run ends at its end.
    ROLLO_SEHEN(r, l, -1, bei(10000));
    ROLLO_SEHEN(r, l, 0, bei(31000));
    ASSERT_TRUE(l.bekannt);
    EXPECT_EQ(l.position, 0);
}

TEST_F(rollo_test, AChangeNotSeenMakesThePositionUnknown) {
    fahren("open", -1, 0);
    ROLLO_SEHEN(r, l, 0, bei(20000));
    ASSERT_TRUE(l.bekannt);
    // Stopped, then seen running after a gap: when it started is not known.
    ROLLO_SEHEN(r, l, -1, bei(30000), true);
    ROLLO_SEHEN(r, l, 0, bei(31000));
    EXPECT_FALSE(l.bekannt);
    // Known again, then a run whose end came in a gap.
    fahren("open", -1, 40000);
    ROLLO_SEHEN(r, l, 0, bei(60000));
    ASSERT_TRUE(l.bekannt);
    fahren("position", 50, 61000);
    ROLLO_SEHEN(r, l, 0, bei(90000), true);
    EXPECT_FALSE(l.bekannt);
    // Seen as it was after a gap: nothing is lost.
    fahren("open", -1, 100000);
    ROLLO_SEHEN(r, l, 0, bei(120000));
    ROLLO_SEHEN(r, l, 0, bei(130000), true);
    EXPECT_TRUE(l.bekannt);
    EXPECT_EQ(l.position, 100);
}

TEST_F(rollo_test, WithoutATravelTimeOnlyAWholeRunIsOpenOrClosed) {
    r.auf_ms = r.zu_ms = 0;
    r.max_lauf_ms = 60000;
    std::string grund;
    rollo_plan p;
    EXPECT_FALSE(ROLLO_PLANEN(r, l, "position", 50, bei(0), p, grund));
    p = fahren("close", -1, 0);
    EXPECT_EQ(p.dauer_ms, 60000u);
    EXPECT_EQ(p.ziel, -1);
    ROLLO_SEHEN(r, l, 0, bei(60003));
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "closed");
    fahren("open", -1, 70000);
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "opening");
    ROLLO_SEHEN(r, l, 0, bei(80000));
    EXPECT_EQ(ROLLO_ZUSTAND(r, l), "stopped");
    EXPECT_FALSE(ROLLO_PLANEN(r, l, "up", -1, bei(90000), p, grund));
    EXPECT_EQ(grund, "no such action: up");
}

TEST(Cover, NamesAndBodiesAreReadStrictly) {
    struct name_row {
        std::string name;
        bool gut;
    };
    for (const name_row &c : std::vector<name_row>{{"Blind", true},
                                                   {"living-room_2", true},
                                                   // Each end of each range.
                                                   {"azAZ09", true},
                                                   {"{", false},
                                                   {"@", false},
                                                   {"[", false},
                                                   {"`", false},
                                                   {":", false},
                                                   {"/", false},
                                                   {std::string(64, 'a'), true},
                                                   {std::string(65, 'a'), false},
                                                   {"", false},
                                                   {"a b", false},
                                                   {"a/b", false},
                                                   {"a+", false},
                                                   {"#", false},
                                                   {"..", false},
                                                   {"K\xc3\xbc"
                                                    "che",
                                                    false}}) {
        EXPECT_EQ(ROLLO_NAME_GUELTIG(c.name), c.gut) << c.name;
    }
    struct koerper_row {
        std::string koerper;
        std::string aktion; // "" refused
        int position;
    };
    for (const koerper_row &c : std::vector<koerper_row>{
             {R"({"action":"open"})", "open", -1},
             {R"({"action":"stop"})", "stop", -1},
             {R"({"position":0})", "position", 0},
             {R"({"position":100})", "position", 100},
             {R"({"tilt":0})", "tilt", 0},
             {R"({"tilt":100})", "tilt", 100},
             {R"({"tilt":-1})", "", -1},
             {R"({"tilt":12.5})", "", -1},
             {R"({"tilt":5,"position":5})", "", -1},
             {R"({"position":101})", "", -1},
             {R"({"position":-1})", "", -1},
             {R"({"position":50.5})", "", -1},
             {R"({"position":"50"})", "", -1},
             {R"({"action":"OPEN"})", "", -1},
             {R"({"action":"open","position":5})", "", -1},
             {R"({"action":"up"})", "", -1},
             {R"({"position":18446744073709551615})", "", -1},
             {"[]", "", -1},
             {"", "", -1},
         }) {
        std::string aktion;
        int position = -1;
        const bool gut = ROLLO_KOERPER_LESEN(c.koerper, aktion, position);
        EXPECT_EQ(gut, !c.aktion.empty()) << c.koerper;
        if (gut) {
            EXPECT_EQ(aktion, c.aktion) << c.koerper;
            EXPECT_EQ(position, c.position) << c.koerper;
        }
    }
    std::string aktion;
    EXPECT_TRUE(ROLLO_BEFEHL_LESEN("Close", aktion));
    EXPECT_EQ(aktion, "close");
    EXPECT_FALSE(ROLLO_BEFEHL_LESEN("CLOSE ", aktion));
    std::string name;
    EXPECT_TRUE(ROLLO_PFAD_LESEN("/api/covers/Blind", name));
    EXPECT_EQ(name, "Blind");
    EXPECT_FALSE(ROLLO_PFAD_LESEN("/api/covers/", name));
    EXPECT_FALSE(ROLLO_PFAD_LESEN("/api/covers/Blind/x", name));
}

TEST_F(rollo_test, ACommandAgainWhileItRunsKeepsTheRunningEnd) {
    struct row {
        std::string was;
        unsigned fahrzeit_ms;
        std::string aktion;
        unsigned erwartet_ms; // the second command's run, 4 s after the first
    };
    for (const row &c : std::vector<row>{
             {"open again, position not known", 20000, "open", 16000},
             {"close again, position not known", 20000, "close", 16000},
             {"open again, no travel: max_run's end", 0, "open", 116000},
         }) {
        SCOPED_TRACE(c.was);
        r.auf_ms = r.zu_ms = c.fahrzeit_ms;
        l = rollo_lage{};
        fahren(c.aktion, -1, 0);
        EXPECT_EQ(fahren(c.aktion, -1, 4000).dauer_ms, c.erwartet_ms);
    }
    // From a known position it is planned again from where it is now.
    r.auf_ms = r.zu_ms = 20000;
    l = rollo_lage{};
    l.bekannt = true;
    l.position = 40;
    EXPECT_EQ(fahren("open", -1, 0).dauer_ms, 12000u);
    EXPECT_EQ(fahren("open", -1, 4000).dauer_ms, 8000u);
    // A position further on is planned from there, beyond the first end.
    EXPECT_EQ(fahren("position", 100, 5000).dauer_ms, 7000u);
}

// One command from a given standing (or run), its plan, and where the
// cover is when the run ends: by itself at the plan's end, or cut at ende_ms.
TEST(Cover, TheReckoningOfStartsStopsReversalsDelaysOverrunsAndTilt) {
    struct fall {
        const char *was;
        // The cover: open_time, close_time, motor_delay, tilt_time,
        // end_overrun (-1: its default), max_run (0: not set).
        unsigned auf, zu, anlauf, kipp;
        int nachlauf;
        unsigned max_lauf;
        // Where it is: known or not, position, slats; a run under way
        // (direction) that started vorher_ms before the command.
        bool bekannt;
        double position, kippung;
        int vorher, vorher_ms;
        std::string aktion;
        int wert;
        int richtung;
        unsigned dauer_ms;
        int ende_ms; // -1: ends by itself
        double position_danach, kippung_danach;
    };
    const std::vector<fall> faelle = {
        {"open from anywhere: delay, way and 5 % on", 20000, 18000, 500, 0, -1, 0, false, 0, 0, 0,
         0, "open", -1, 1, 21500, -1, 100, 100},
        {"close from anywhere takes the close time", 20000, 18000, 500, 0, -1, 0, false, 0, 0, 0, 0,
         "close", -1, -1, 19400, -1, 0, 0},
        {"to a position: delay and the way's share, no overrun", 20000, 18000, 500, 0, -1, 0, true,
         100, 100, 0, 0, "position", 40, -1, 11300, -1, 40, 0},
        {"stopped on the way: the delay moved nothing", 20000, 18000, 500, 0, -1, 0, true, 0, 0, 0,
         0, "open", -1, 1, 21500, 5500, 25, 100},
        {"stopped within the delay: not moved", 20000, 18000, 500, 0, -1, 0, true, 30, 0, 0, 0,
         "open", -1, 1, 15500, 300, 30, 0},
        {"a run that ends late is reckoned by its time, less its delay", 20000, 18000, 500, 0, -1,
         0, true, 100, 100, 0, 0, "position", 40, -1, 11300, 15300, 100 - 14800 / 180.0, 0},
        {"an overrun set", 20000, 20000, 0, 0, 2000, 0, true, 50, 0, 0, 0, "open", -1, 1, 12000, -1,
         100, 100},
        {"no overrun", 20000, 20000, 0, 0, 0, 0, true, 50, 0, 0, 0, "open", -1, 1, 10000, -1, 100,
         100},
        {"the overrun cut to max_run", 20000, 20000, 500, 0, -1, 21000, false, 0, 0, 0, 0, "open",
         -1, 1, 21000, -1, 100, 100},
        {"max_run leaves no overrun", 20000, 20000, 500, 0, -1, 20500, false, 0, 0, 0, 0, "close",
         -1, -1, 20500, -1, 0, 0},
        {"at its end already: nothing runs", 20000, 20000, 500, 0, -1, 0, true, 0, 0, 0, 0, "close",
         -1, 0, 0, -1, 0, 0},
        {"where it is already: nothing runs", 20000, 20000, 500, 1000, -1, 0, true, 40, 30, 0, 0,
         "position", 40, 0, 0, -1, 40, 30},
        {"a reversal: the other way's delay in full", 20000, 20000, 500, 0, -1, 0, true, 100, 0, -1,
         3000, "open", -1, 1, 4000, -1, 100, 100},
        {"further the same way: the delay is over", 20000, 20000, 500, 0, -1, 0, true, 0, 0, 1,
         2000, "position", 50, 1, 8500, -1, 50, 100},
        {"further the same way within the delay: the rest of it", 20000, 20000, 500, 0, -1, 0, true,
         0, 0, 1, 200, "position", 50, 1, 10300, -1, 50, 100},
        {"open again never lengthens the run", 20000, 20000, 500, 0, -1, 0, false, 0, 0, 1, 4000,
         "open", -1, 1, 17500, -1, 100, 100},
        {"tilt alone: the slats turn, the position stays", 20000, 20000, 200, 1000, -1, 0, true, 50,
         0, 0, 0, "tilt", 60, 1, 800, -1, 50, 60},
        {"tilt down", 20000, 20000, 200, 1000, -1, 0, true, 50, 60, 0, 0, "tilt", 10, -1, 700, -1,
         50, 10},
        {"tilt where they are: nothing runs", 20000, 20000, 200, 1000, -1, 0, true, 50, 60, 0, 0,
         "tilt", 60, 0, 0, -1, 50, 60},
        {"open: the slats first, then the way, then on", 20000, 20000, 0, 1000, -1, 0, true, 50, 30,
         0, 0, "open", -1, 1, 11700, -1, 100, 100},
        {"down to a position: the slats close first", 20000, 20000, 0, 1000, -1, 0, true, 50, 100,
         0, 0, "position", 40, -1, 3000, -1, 40, 0},
        {"stopped while the slats turn", 20000, 20000, 200, 1000, -1, 0, true, 50, 0, 0, 0, "open",
         -1, 1, 12200, 700, 50, 50},
        {"stopped after the slats turned", 20000, 20000, 0, 1000, -1, 0, true, 50, 0, 0, 0, "open",
         -1, 1, 12000, 3000, 60, 100},
        {"from anywhere with slats: a whole run and its turn", 20000, 20000, 300, 1000, -1, 0,
         false, 0, 0, 0, 0, "close", -1, -1, 22300, -1, 0, 0},
        {"cut short from anywhere: still not known", 20000, 20000, 300, 1000, -1, 0, false, 0, 0, 0,
         0, "close", -1, -1, 22300, 21000, -1, -1},
    };
    const rollo_uhr::time_point t0 = rollo_uhr::now();
    for (const fall &f : faelle) {
        SCOPED_TRACE(f.was);
        rollo r;
        r.name = "Blind";
        r.auf_ms = f.auf;
        r.zu_ms = f.zu;
        r.anlauf_ms = f.anlauf;
        r.kipp_ms = f.kipp;
        r.nachlauf_ms = f.nachlauf;
        r.max_lauf_gesetzt = f.max_lauf != 0;
        r.max_lauf_ms = f.max_lauf != 0 ? f.max_lauf : r.max_lauf_ms;
        rollo_lage l;
        l.bekannt = f.bekannt;
        l.position = f.position;
        l.kippung = f.kippung;
        if (f.vorher != 0) {
            l.richtung = f.vorher;
            l.seit = t0 - milliseconds(f.vorher_ms);
            l.bis = l.seit + milliseconds(ROLLO_GRENZE(r, f.vorher));
        }
        rollo_plan p;
        std::string grund;
        ASSERT_TRUE(ROLLO_PLANEN(r, l, f.aktion, f.wert, t0, p, grund)) << grund;
        EXPECT_EQ(p.richtung, f.richtung);
        EXPECT_EQ(p.dauer_ms, f.dauer_ms);
        EXPECT_LE(p.dauer_ms, ROLLO_GRENZE(r, p.richtung));
        // As the service does it: the relay seen on, the hold's end set.
        ROLLO_SEHEN(r, l, p.richtung, t0);
        if (p.richtung != 0) {
            l.bis = t0 + milliseconds(p.dauer_ms);
            l.ziel = p.ziel;
            l.ziel_kippung = p.ziel_kippung;
        }
        const int ende = f.ende_ms >= 0 ? f.ende_ms : static_cast<int>(p.dauer_ms);
        ROLLO_SEHEN(r, l, 0, t0 + milliseconds(ende));
        if (f.position_danach < 0) {
            EXPECT_FALSE(l.bekannt);
            continue;
        }
        ASSERT_TRUE(l.bekannt);
        EXPECT_NEAR(l.position, f.position_danach, 1e-6);
        EXPECT_NEAR(l.kippung, f.kippung_danach, 1e-6);
    }
}

TEST(Cover, TiltIsRefusedWithoutATiltTimeOrAKnownPosition) {
    rollo r;
    r.name = "Blind";
    r.auf_ms = r.zu_ms = 20000;
    rollo_lage l;
    l.bekannt = true;
    rollo_plan p;
    std::string grund;
    EXPECT_FALSE(ROLLO_PLANEN(r, l, "tilt", 50, rollo_uhr::now(), p, grund));
    EXPECT_EQ(grund, "cover Blind has no tilt_time: its slats have no position");
    r.kipp_ms = 1000;
    l.bekannt = false;
    EXPECT_FALSE(ROLLO_PLANEN(r, l, "tilt", 50, rollo_uhr::now(), p, grund));
    EXPECT_EQ(grund, "cover Blind: its position is not known; open or close it first");
}
