// The service's pure rules against small models of what they promise: the
// interlocks (never two on, the longest dead time), the holds' file (a
// crash leaves the old list or the new one), and the covers' runs.
#include "moveltad/common/drossel.h"
#include "moveltad/http/adresse.h"
#include "moveltad/line/datei.h"
#include "moveltad/line/halte.h"
#include "moveltad/rules/rollo.h"
#include "moveltad/rules/sperre.h"

#include "systemfehler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#ifdef SYS_rename
// Compares the service's rules with answers worked out here by simpler means: every relay byte
// against the groups, a grid of starts and goals against 200 ms a percent. The interlock tests
// share layouts, on_in and text_of; the file tests work in a directory from temp_dir and remove
// what they wrote. Failing system calls are provoked in a forked child, so the test process keeps
// working ones. Times are passed in or bracketed by clock readings, so nothing has to sleep.
constexpr long RENAME = SYS_rename;
#else
// Some architectures have no rename system call; there the call to make fail is renameat.
constexpr long RENAME = SYS_renameat;
#endif

// A scratch directory of the test's own, removed by the test.
std::string temp_dir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array. If it fails, the
    // files go straight into /tmp.
    char name[] = "/tmp/movelta-rules-XXXXXX";
    return mkdtemp(name) != nullptr ? name : "/tmp";
}

struct layout {
    const char *name;
    // The order matters: when several groups are violated, the first one is the one reported.
    std::vector<sperr_gruppe> gruppen;
};

// One card, two cards, and groups that share a relay with different dead
// times.
std::vector<layout> layouts() {
    // Each group is its relays as card and relay, then its dead time in ms. In "overlapping", 1/1
    // waits 100 ms for 1/2 but 700 ms for 1/3, as each pair meets in a different group. The last
    // layout takes the ends of the ranges: cards 0 and 255, relay 8, dead times 60000 and 1.
    return {
        {"one card", {{{{1, 1}, {1, 2}}, 500}}},
        {"two cards", {{{{1, 1}, {2, 1}}, 200}}},
        {"three on one card", {{{{1, 1}, {1, 2}, {1, 3}}, 50}}},
        {"overlapping",
         {{{{1, 1}, {1, 2}}, 100}, {{{1, 2}, {1, 3}, {2, 1}}, 300}, {{{1, 1}, {1, 3}}, 700}}},
        {"card 0 and relay 8", {{{{0, 8}, {0, 7}}, 60000}, {{{0, 8}, {255, 8}}, 1}}},
    };
}

// The relays of the card that are on in the byte and belong to the group.
std::vector<relais_ort> on_in(const sperr_gruppe &g, int karte, unsigned char relais) {
    std::vector<relais_ort> an;
    for (const relais_ort &o : g.relais) {
        // Relay n is bit n - 1, so byte 0x05 means relays 1 and 3. Relays of other cards are
        // skipped, since the byte says nothing about them.
        if (o.first == karte && ((relais >> (o.second - 1)) & 1) != 0) {
            an.push_back(o);
        }
    }
    return an;
}

// Joins the names in the group's order, as "A and B" or "A, B and C". The rule's message must
// match it exactly, order included.
std::string text_of(const std::vector<relais_ort> &an) {
    std::string t = "relays ";
    for (std::size_t i = 0; i < an.size(); ++i) {
        t += (i == 0 ? "" : i + 1 == an.size() ? " and " : ", ") + SPERR_TEXT(an[i]);
    }
    return t;
}

} // namespace

// Tries all 256 bytes for five cards in each layout and compares the message itself, where an
// empty one means that no group is violated.
TEST(Rules, AStateWithTwoOfAGroupOnIsAlwaysSeen) {
    for (const layout &l : layouts()) {
        SCOPED_TRACE(l.name);
        // Card 3 is in no layout, so it must come out as unaffected each time; 0 and 255 are the
        // ends of the range.
        for (int karte : {0, 1, 2, 3, 255}) {
            bool betroffen = false;
            for (const sperr_gruppe &g : l.gruppen) {
                for (const relais_ort &o : g.relais) {
                    betroffen = betroffen || o.first == karte;
                }
            }
            // One relay in a group is enough. Card 2 of "two cards" is affected, though no byte of
            // its own could put two of that group on.
            EXPECT_EQ(SPERRE_BETRIFFT(l.gruppen, karte), betroffen) << karte;
            // Counted in an int, because an unsigned char would wrap from 255 to 0 and the loop
            // would not end.
            for (int b = 0; b < 256; ++b) {
                const auto relais = static_cast<unsigned char>(b);
                // The first group with two or more on, as the model sees it.
                std::string erwartet;
                for (const sperr_gruppe &g : l.gruppen) {
                    const std::vector<relais_ort> an = on_in(g, karte, relais);
                    // Byte 0x07 on card 1 of "overlapping" violates all three groups, but only
                    // relays 1 and 2 of the first are expected in the text.
                    if (an.size() >= 2) {
                        erwartet = text_of(an);
                        break;
                    }
                }
                EXPECT_EQ(SPERRE_VERLETZT(l.gruppen, karte, relais), erwartet)
                    << "card " << karte << " byte " << b;
            }
        }
    }
}

TEST(Rules, EveryPartnerWaitsTheLongestDeadTimeOfTheGroupsItShares) {
    for (const layout &l : layouts()) {
        SCOPED_TRACE(l.name);
        // A set, so that a relay in several groups is asked about once.
        std::set<relais_ort> alle;
        for (const sperr_gruppe &g : l.gruppen) {
            alle.insert(g.relais.begin(), g.relais.end());
        }
        // A relay in no group, too: it has no partner.
        alle.insert({9, 4});
        for (const relais_ort &ort : alle) {
            std::map<relais_ort, unsigned> modell;
            for (const sperr_gruppe &g : l.gruppen) {
                // Only groups that contain the relay itself give it partners.
                if (std::find(g.relais.begin(), g.relais.end(), ort) == g.relais.end()) {
                    continue;
                }
                for (const relais_ort &o : g.relais) {
                    if (o != ort) {
                        // A new partner starts at 0 and takes the group's dead time; a further
                        // shared group can only raise it.
                        modell[o] = std::max(modell[o], g.totzeit_ms);
                    }
                }
            }
            std::map<relais_ort, unsigned> partner;
            for (const auto &p : SPERR_PARTNER(l.gruppen, ort)) {
                // emplace reports a key that is already there. Without this check the map would
                // hide a partner named twice.
                EXPECT_TRUE(partner.emplace(p.first, p.second).second)
                    << SPERR_TEXT(p.first) << " named twice";
            }
            // Comparing whole maps catches missing and surplus partners as well as wrong times.
            EXPECT_EQ(partner, modell) << SPERR_TEXT(ort);
        }
    }
}

// Cards run from 0 to 255 and relays from 1 to 8. Leading zeros are fine, so 007/3 is card 7;
// signs, blanks and a second slash are not.
TEST(Rules, RelaysAreReadAsCardSlashRelayAndNothingElse) {
    struct row {
        const char *text;
        bool gut;
        relais_ort ort;
    };
    for (const row &c : std::vector<row>{
             {"0/1", true, {0, 1}},
             {"255/8", true, {255, 8}},
             {"007/3", true, {7, 3}},
             {"256/1", false, {}},
             {"1/0", false, {}},
             {"1/9", false, {}},
             {"/1", false, {}},
             {"1/", false, {}},
             {"1/12", false, {}},
             {"1//2", false, {}},
             {"1/2/3", false, {}},
             {"-1/2", false, {}},
             {"1000/2", false, {}},
             {"1 /2", false, {}},
         }) {
        // Starts as a pair no text can give, so success without a result would be noticed.
        relais_ort ort{-1, -1};
        EXPECT_EQ(SPERR_RELAIS_LESEN(c.text, ort), c.gut) << c.text;
        if (c.gut) {
            EXPECT_EQ(ort, c.ort) << c.text;
        }
    }
}

// Saves and loads one file in turn with ordinary holds, one begun ahead of the clock and one still
// pending, then tries malformed files and a missing one. The file keeps wall-clock times; loading
// must turn them into deadlines on the steady clock.
TEST(Rules, HoldsComeBackWithTheirTimeAndNeverLater) {
    const std::string dir = temp_dir();
    const std::string datei = HALTE_DATEI(dir, "r");
    EXPECT_EQ(datei, dir + "/holds-r.json");
    // Without a directory there is no file name either.
    EXPECT_EQ(HALTE_DATEI("", "r"), "");
    // Wall-clock milliseconds, because a steady clock's reading means nothing after a restart. The
    // times saved below are offsets from this one reading.
    const long long wand = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::vector<halt> halte(3);
    halte[0].karte = 0;
    halte[0].relais = 1;
    halte[0].zurueck = true;
    halte[0].gehalten = false;
    halte[0].wand_ms = wand + 60000; // a minute to go
    halte[1].karte = 255;
    halte[1].relais = 8;
    // Both flags are the reverse of the first hold's, so mixing them up in the file would show.
    halte[1].zurueck = false;
    halte[1].gehalten = true;
    halte[1].wand_ms = wand - 60000; // due while the service was down
    halte[2] = halte[1];
    // Differs from the second hold only in its relay, so the two must stay separate entries.
    halte[2].relais = 4;
    // With them, when two relays of interlocks last went off.
    const std::vector<aus_zeit> aus = {{1, 2, wand - 1000}, {255, 8, wand + 20}};
    // And when two covers' relays went on.
    const std::vector<an_zeit> an = {{2, 3, wand - 700}, {0, 1, wand - 5}};
    std::string grund;
    ASSERT_TRUE(HALTE_SPEICHERN(datei, halte, aus, an, grund)) << grund;
    // The load happens between this reading and the one after it, which bounds the deadlines
    // without knowing the exact moment.
    const auto vorher = std::chrono::steady_clock::now();
    std::vector<halt> geladen;
    std::vector<aus_zeit> aus_geladen;
    std::vector<an_zeit> an_geladen;
    ASSERT_TRUE(HALTE_LADEN(datei, geladen, aus_geladen, an_geladen, grund)) << grund;
    const auto nachher = std::chrono::steady_clock::now();
    ASSERT_EQ(geladen.size(), halte.size());
    // Compared by index: the order has to survive as well as the values.
    for (std::size_t i = 0; i < halte.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(geladen[i].karte, halte[i].karte);
        EXPECT_EQ(geladen[i].relais, halte[i].relais);
        EXPECT_EQ(geladen[i].zurueck, halte[i].zurueck);
        EXPECT_EQ(geladen[i].gehalten, halte[i].gehalten);
        // Loading sets a deadline but leaves the saved end of an ordinary hold as it was.
        EXPECT_EQ(geladen[i].wand_ms, halte[i].wand_ms);
    }
    ASSERT_EQ(aus_geladen.size(), aus.size());
    for (std::size_t i = 0; i < aus.size(); ++i) {
        EXPECT_EQ(aus_geladen[i].karte, aus[i].karte);
        EXPECT_EQ(aus_geladen[i].relais, aus[i].relais);
        EXPECT_EQ(aus_geladen[i].wand_ms, aus[i].wand_ms);
    }
    ASSERT_EQ(an_geladen.size(), an.size());
    for (std::size_t i = 0; i < an.size(); ++i) {
        EXPECT_EQ(an_geladen[i].karte, an[i].karte);
        EXPECT_EQ(an_geladen[i].relais, an[i].relais);
        EXPECT_EQ(an_geladen[i].wand_ms, an[i].wand_ms);
    }
    // The minute left is kept; one that is past is due at once.
    EXPECT_GE(geladen[0].frist, vorher + std::chrono::seconds(59));
    // At most the full minute may be left. The lower bound is 59 s because saving has already used
    // up a little of it.
    EXPECT_LE(geladen[0].frist, nachher + std::chrono::seconds(60));
    EXPECT_LE(geladen[1].frist, nachher);
    // One that began ahead of the clock (set back a day since) lasts no
    // longer than itself: 2 s from the load, and so on disk.
    std::vector<halt> voraus(1, halte[0]);
    // Start and end both lie a day ahead, 2000 ms apart. Counting to the end alone would hold for
    // a day and 2 s; the length from start to end is what must remain.
    voraus[0].ab_wand_ms = wand + 86400000;
    voraus[0].wand_ms = voraus[0].ab_wand_ms + 2000;
    ASSERT_TRUE(HALTE_SPEICHERN(datei, voraus, {}, {}, grund)) << grund;
    const auto davor = std::chrono::steady_clock::now();
    ASSERT_TRUE(HALTE_LADEN(datei, geladen, aus_geladen, an_geladen, grund)) << grund;
    const auto danach = std::chrono::steady_clock::now();
    ASSERT_EQ(geladen.size(), 1u);
    EXPECT_GE(geladen[0].frist, davor + std::chrono::seconds(2));
    EXPECT_LE(geladen[0].frist, danach + std::chrono::seconds(2));
    // The end is moved as well, to about 2 s after the load. The allowance is the time passed
    // since the first load plus 1000 ms of slack.
    EXPECT_LE(geladen[0].wand_ms,
              wand + 2000 +
                  std::chrono::duration_cast<std::chrono::milliseconds>(danach - vorher).count() +
                  1000);
    // One journaled before its frame went out keeps its whole length from
    // the load, whatever its end said: it never ends early.
    halt offen = halte[1];
    offen.relais = 5;
    offen.wand_ms = wand - 500;
    // By its end this hold was over 500 ms ago, yet the pending length of 30 s decides.
    offen.offen_ms = 30000;
    ASSERT_TRUE(HALTE_SPEICHERN(datei, {offen}, {}, {}, grund)) << grund;
    const auto laden = std::chrono::steady_clock::now();
    ASSERT_TRUE(HALTE_LADEN(datei, geladen, aus_geladen, an_geladen, grund)) << grund;
    ASSERT_EQ(geladen.size(), 1u);
    EXPECT_GE(geladen[0].frist, laden + std::chrono::seconds(30));
    EXPECT_LE(geladen[0].frist, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // wand was read before the load, so an end reckoned from the load cannot be earlier than this.
    EXPECT_GE(geladen[0].wand_ms, wand + 30000);
    // The pending length is used up by the load; from here on the end in wand_ms counts.
    EXPECT_EQ(geladen[0].offen_ms, 0);
    // A file that is not a list of holds is refused, not half taken.
    struct row {
        std::string text, grund;
    };
    // Apart from the first, each row spoils one thing in an entry: a value out of range, a wrong
    // type or a missing key. Holds carry due_ms, while off_ms and on_ms mark the relay times kept
    // in the same list.
    for (const row &c : std::vector<row>{
             {"{}", "is not a list of holds"},
             {"[{\"card\":256,\"relay\":1,\"back\":true,\"held\":false,\"due_ms\":1}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":9,\"back\":true,\"held\":false,\"due_ms\":1}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":0,\"back\":true,\"held\":false,\"due_ms\":1}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"back\":1,\"held\":false,\"due_ms\":1}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"back\":true,\"due_ms\":1}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"back\":true,\"held\":true,\"due_ms\":\"1\"}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"off_ms\":\"1\"}]", "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":9,\"off_ms\":1}]", "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"on_ms\":1.5}]", "holds an entry that is not a hold"},
             {"[{\"card\":-1,\"relay\":1,\"on_ms\":1}]", "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"back\":true,\"held\":true,\"due_ms\":1,"
              "\"pending_ms\":-1}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"back\":true,\"held\":true,\"due_ms\":1,"
              "\"pending_ms\":\"5\"}]",
              "holds an entry that is not a hold"},
             // Longer than any hold: its deadline would overflow the clock.
             {"[{\"card\":1,\"relay\":1,\"back\":true,\"held\":true,\"due_ms\":1,"
              "\"pending_ms\":9000000000000000000}]",
              "holds an entry that is not a hold"},
             {"[{\"card\":1,\"relay\":1,\"back\":true,\"held\":true,\"due_ms\":1,"
              "\"from_ms\":\"5\"}]",
              "holds an entry that is not a hold"},
         }) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the load reads it.
        std::ofstream(datei) << c.text;
        geladen.assign(2, halt{});
        EXPECT_FALSE(HALTE_LADEN(datei, geladen, aus_geladen, an_geladen, grund)) << c.text;
        // Only part of the message is compared; it may say more around the reason.
        EXPECT_NE(grund.find(c.grund), std::string::npos) << grund;
    }
    // None there: no holds, no error.
    std::remove(datei.c_str());
    // Two old holds are put in first, so an empty list afterwards proves that the load cleared it.
    geladen.assign(2, halt{});
    EXPECT_TRUE(HALTE_LADEN(datei, geladen, aus_geladen, an_geladen, grund));
    EXPECT_TRUE(geladen.empty());
    EXPECT_TRUE(aus_geladen.empty());
    EXPECT_TRUE(an_geladen.empty());
    rmdir(dir.c_str());
}

TEST(Rules, AReplacedFileIsTheOldOrTheNewOneNeverHalfOfOne) {
    const std::string dir = temp_dir();
    const std::string datei = dir + "/state.json";
    std::ofstream(datei) << "old";
    struct stat alt {};
    // Taken before the replacement, to compare inode numbers afterwards.
    ASSERT_EQ(stat(datei.c_str(), &alt), 0);
    std::string grund;
    ASSERT_TRUE(DATEI_ERSETZEN(datei, "new", grund)) << grund;
    std::string text;
    bool da = false;
    ASSERT_TRUE(DATEI_LESEN(datei, text, da, grund)) << grund;
    EXPECT_TRUE(da);
    EXPECT_EQ(text, "new");
    // Written aside and renamed over: a new file, not the old one rewritten.
    struct stat neu {};
    ASSERT_EQ(stat(datei.c_str(), &neu), 0);
    // A file written aside exists together with the old one, so their inode numbers must differ.
    EXPECT_NE(neu.st_ino, alt.st_ino);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(neu.st_mode & 0777, 0600u);
    // After a success the name written aside must be gone.
    EXPECT_NE(access((datei + ".new").c_str(), F_OK), 0);

    // A sync or a rename that fails is reported, and the old text stays.
    struct row {
        long syscall_number;
        std::string grund;
    };
    for (const row &c : std::vector<row>{
             {SYS_fsync, "cannot sync " + datei + ".new: Input/output error"},
             {RENAME, "cannot rename " + datei + ".new: Input/output error"},
         }) {
        SCOPED_TRACE(c.grund);
        // The child's message comes back through the pipe, and its verdict through the exit
        // status.
        int rohr[2];
        ASSERT_EQ(pipe(rohr), 0);
        // A seccomp filter cannot be taken off again, so it is set in a child and the test process
        // keeps its working calls.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(rohr[0]);
            std::string g;
            if (!fail_syscall(c.syscall_number, EIO)) {
                // 77 tells the parent that the filter could not be set, apart from the results of
                // the test itself. _exit is used so the child neither flushes the parent's copied
                // buffers nor runs its exit handlers.
                _exit(77);
            }
            const bool ok = DATEI_ERSETZEN(datei, "newer", g);
            if (write(rohr[1], g.data(), g.size()) < 0) {
                _exit(3);
            }
            // Turned round on purpose: 0 means the replacement reported its failure, 1 that it
            // claimed success.
            _exit(ok ? 1 : 0);
        }
        // The parent must close its own writing end, or read would not see the end of the data and
        // the loop would hang.
        close(rohr[1]);
        std::string gesagt;
        char puffer[512];
        ssize_t n;
        // Read to the end before waiting, so the child cannot block on a full pipe while the
        // parent waits for it.
        while ((n = read(rohr[0], puffer, sizeof puffer)) > 0) {
            gesagt.append(puffer, static_cast<std::size_t>(n));
        }
        close(rohr[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no seccomp filter on this architecture";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "reported as done";
        EXPECT_EQ(gesagt, c.grund);
        ASSERT_TRUE(DATEI_LESEN(datei, text, da, grund)) << grund;
        // The text from the successful replacement above, since neither failure may touch the
        // file.
        EXPECT_EQ(text, "new");
        // A failed attempt may leave its file behind; it must not reach the next row or keep the
        // directory from being removed.
        std::remove((datei + ".new").c_str());
    }
    std::remove(datei.c_str());
    rmdir(dir.c_str());
}

TEST(Rules, ACoverRunsTowardItsGoalForTheTimeTheWayTakesAndNoLonger) {
    rollo r;
    r.name = "blind";
    r.hoch = {1, 1};
    r.runter = {1, 2};
    // The whole way is 100 %, so 20000 ms makes 200 ms for each percent in both directions.
    r.auf_ms = r.zu_ms = 20000;
    // At 0 and 100 it runs on by 5 % of the travel: 1 s.
    const auto jetzt = rollo_uhr::now();
    for (int von = 0; von <= 100; von += 10) {
        rollo_lage l;
        l.bekannt = true;
        l.position = von;
        for (int nach = 0; nach <= 100; nach += 5) {
            rollo_plan p;
            std::string grund;
            ASSERT_TRUE(ROLLO_PLANEN(r, l, "position", nach, jetzt, p, grund)) << grund;
            const int weg = nach - von;
            // Up is 1, down is -1, and 0 means it is already there.
            EXPECT_EQ(p.richtung, weg > 0 ? 1 : weg < 0 ? -1 : 0) << von << " to " << nach;
            // The extra second is added only if the cover moves: from 0 to 0 takes no time at all.
            const unsigned nach_ende = weg != 0 && (nach == 0 || nach == 100) ? 1000u : 0u;
            // From 30 to 75 is 45 * 200 = 9000 ms; from 30 to 100 is 70 * 200 + 1000 = 15000 ms.
            EXPECT_EQ(p.dauer_ms, static_cast<unsigned>(std::abs(weg)) * 200u + nach_ende)
                << von << " to " << nach;
            // The longest run, from one end to the other, is 21000 ms and must still fit the
            // limit.
            EXPECT_LE(p.dauer_ms, ROLLO_GRENZE(r, p.richtung));
            if (weg != 0) {
                EXPECT_EQ(p.ziel, nach);
            }
        }
        // Open and close must plan the same run as the positions 100 and 0, without a usable
        // position being passed.
        for (const char *aktion : {"open", "close"}) {
            rollo_plan p;
            std::string grund;
            ASSERT_TRUE(ROLLO_PLANEN(r, l, aktion, -1, jetzt, p, grund));
            const int ziel = std::string(aktion) == "open" ? 100 : 0;
            EXPECT_EQ(p.dauer_ms,
                      static_cast<unsigned>(std::abs(ziel - von)) * 200u + (ziel == von ? 0 : 1000))
                << aktion;
            EXPECT_EQ(p.richtung, ziel == von ? 0 : ziel > von ? 1 : -1) << aktion << von;
        }
        rollo_plan p;
        std::string grund;
        // Stopping is a plan without direction or duration, wherever the cover stands.
        ASSERT_TRUE(ROLLO_PLANEN(r, l, "stop", -1, jetzt, p, grund));
        EXPECT_EQ(p.richtung, 0);
        EXPECT_EQ(p.dauer_ms, 0u);
    }
    // Where it stands is not known: no position, and open or close is a
    // whole run. Without a travel time: no position at all, and a run lasts
    // the longest a run may.
    rollo_lage unbekannt;
    rollo ohne = r;
    // A travel time of 0 means none is given, so the longest run of 45000 ms applies. The cover r
    // still has its times and needs 20000 + 1000.
    ohne.auf_ms = ohne.zu_ms = 0;
    ohne.max_lauf_ms = 45000;
    struct row {
        const rollo *cover;
        const char *aktion;
        bool gut;
        int richtung;
        unsigned dauer_ms;
        std::string grund;
    };
    for (const row &c : std::vector<row>{
             {&r, "position", false, 0, 0, "its position is not known; open or close it first"},
             {&r, "open", true, 1, 21000, ""},
             {&r, "close", true, -1, 21000, ""},
             {&ohne, "position", false, 0, 0, "has no travel time: it has no position"},
             {&ohne, "open", true, 1, 45000, ""},
             {&ohne, "close", true, -1, 45000, ""},
             {&r, "jump", false, 0, 0, "no such action: jump"},
         }) {
        SCOPED_TRACE(c.aktion);
        rollo_plan p;
        // 5 is no direction, so a refused plan must have been reset to 0 to pass.
        p.richtung = 5;
        std::string grund;
        // 50 is passed for every action; open and close must still run the full way.
        EXPECT_EQ(ROLLO_PLANEN(*c.cover, unbekannt, c.aktion, 50, jetzt, p, grund), c.gut);
        EXPECT_EQ(p.richtung, c.richtung);
        EXPECT_EQ(p.dauer_ms, c.dauer_ms);
        if (!c.gut) {
            EXPECT_NE(grund.find(c.grund), std::string::npos) << grund;
        }
    }
}

// The whole 127 block counts for IPv4, but only ::1 for IPv6. An IPv4 address mapped into IPv6 is
// judged by the address inside it.
TEST(Rules, OnlyLoopbackAddressesAreThisMachine) {
    struct row {
        const char *text;
        bool lokal;
    };
    for (const row &c : std::vector<row>{
             {"127.0.0.1", true},
             {"127.255.0.9", true},
             {"128.0.0.1", false},
             {"10.0.0.127", false},
             {"0.0.0.0", false},
             {"::1", true},
             {"::ffff:127.0.0.1", true},
             {"::ffff:10.1.2.3", false},
             // Byte 12 is 127, but it is no IPv4 address.
             {"2001:db8::7f00:1", false},
             {"::2", false},
         }) {
        // Large enough and aligned for either family; both pointers look at the same zeroed
        // storage.
        sockaddr_storage a{};
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        // inet_pton returns 1 only for text of the family asked for, so what is not IPv4 is tried
        // as IPv6. The family is set by hand because inet_pton fills in the address alone.
        if (inet_pton(AF_INET, c.text, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &v6->sin6_addr), 1) << c.text;
            v6->sin6_family = AF_INET6;
        }
        EXPECT_EQ(ADRESSE_LOKAL(reinterpret_cast<sockaddr *>(&a)), c.lokal) << c.text;
        // The text must come back letter for letter, so the rows use the usual short spelling.
        EXPECT_EQ(ADRESSE_TEXT(reinterpret_cast<sockaddr *>(&a)), c.text);
    }
    // With no address to look at, the answer is not local.
    EXPECT_FALSE(ADRESSE_LOKAL(nullptr));
}

// A flood of refused messages: a few lines a window, then one that counts
// what was left out, and a new window shows lines again.
TEST(LogThrottle, AFloodIsAFewLinesAndACount) {
    using namespace std::chrono;
    // Three lines in each window of 10 s.
    log_drossel d(3, seconds(10));
    const steady_clock::time_point t0 = steady_clock::now();
    // No step expects 99, so the first call has to set the count to 0 itself.
    unsigned long weg = 99;
    struct schritt {
        // Counted from t0, not from the step before.
        milliseconds nach;
        bool zeigen;
        // Stays 0 while lines are held back; the count comes with the first line that is let
        // through again.
        unsigned long weg;
    };
    for (const schritt &s : std::vector<schritt>{
             {milliseconds(0), true, 0},
             {milliseconds(1), true, 0},
             {milliseconds(2), true, 0},
             {milliseconds(3), false, 0},
             {milliseconds(9999), false, 0},
             // The next window: the two left out are told, and it shows again.
             {milliseconds(10000), true, 2},
             {milliseconds(10001), true, 0},
             {milliseconds(10002), true, 0},
             {milliseconds(10003), false, 0},
             // A quiet window in between: only the one left out is told.
             {milliseconds(40000), true, 1},
         }) {
        SCOPED_TRACE(s.nach.count());
        // The throttle remembers earlier calls, so the steps must run in the order of their times.
        // The call also sets weg, which is why the count is compared after it.
        EXPECT_EQ(d.zulassen(t0 + s.nach, weg), s.zeigen);
        EXPECT_EQ(weg, s.weg);
    }
}
