// Who switched what, without a server: the record and its words and journal
// fields for every cause, the ring's bound, the file across a restart and
// its bound, the query, and the tokens' comparison.
#include "moveltad/common/text.h"
#include "moveltad/line/verlauf.h"
#include "moveltad/rules/zugang.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The list is built on first use and handed out by reference, so the plain function below can add
// to it and a test can read it. It lives as long as the process: a test that counts its entries
// has to clear it first.
std::vector<aenderung> &GEMELDET() {
    static std::vector<aenderung> liste;
    return liste;
}

// Goes into a history's melden hook and keeps a copy of each change reported there.
void MERKEN(const aenderung &a) {
    GEMELDET().push_back(a);
}

// relais is a mask, not a number: relay 3 is 0x04, and 0x03 means relays 1 and 2. The number and
// the time are left for the caller or the history to set.
aenderung AENDERUNG(unsigned char karte, unsigned char vorher, unsigned char nachher,
                    unsigned char relais, ausloeser_art art = ausloeser_art::http) {
    aenderung a;
    a.karte = karte;
    a.vorher = vorher;
    a.nachher = nachher;
    a.relais = relais;
    a.wer.art = art;
    return a;
}

// A directory of its own for one test, removed with all it holds at the end. Declare it before the
// history that writes into it, so that the history is destroyed first.
struct ordner {
    std::string pfad;
    ordner() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char muster[] = "/tmp/movelta-verlauf-XXXXXX";
        const char *p = mkdtemp(muster);
        EXPECT_NE(p, nullptr);
        pfad = p != nullptr ? p : "/tmp";
    }
    ~ordner() {
        const std::string befehl = "rm -rf '" + pfad + "'";
        EXPECT_EQ(std::system(befehl.c_str()), 0);
    }
};

// A file that does not exist counts as 0 lines, and a last line without a newline counts as one.
std::size_t ZEILEN(const std::string &datei) {
    std::ifstream f(datei);
    std::size_t n = 0;
    std::string z;
    while (std::getline(f, z)) {
        ++n;
    }
    return n;
}

// Compares whole fields, name and value, so a longer value that merely starts the same does not
// pass.
bool HAT(const std::vector<std::string> &felder, const std::string &feld) {
    return std::find(felder.begin(), felder.end(), feld) != felder.end();
}

} // namespace

// Every cause: its words name it and its details, its journal fields carry
// them under their names, and it has a MESSAGE_ID of its own.
TEST(History, EveryCauseIsNamedInItsWordsAndJournalFields) {
    struct fall {
        ausloeser wer;
        std::vector<std::string> felder; // besides the common ones
        std::string worte;               // part of the words
    };
    // Gives every cause the same request, so MOVELTA_REQUEST=a1 can be checked among the common
    // fields.
    auto mit = [](ausloeser_art art) {
        ausloeser w;
        w.art = art;
        w.anfrage = "a1";
        return w;
    };
    std::vector<fall> faelle;
    {
        ausloeser w = mit(ausloeser_art::http);
        w.peer = "127.0.0.1";
        w.token = "ci-runner";
        w.seite = true;
        faelle.push_back({w,
                          {"MOVELTA_SOURCE=http", "MOVELTA_PEER=127.0.0.1",
                           "MOVELTA_TOKEN=ci-runner", "MOVELTA_PAGE=1"},
                          "by http peer=127.0.0.1 token=ci-runner page=1 request=a1"});
    }
    {
        ausloeser w = mit(ausloeser_art::mqtt);
        w.thema = "movelta/1/relay/3/set";
        faelle.push_back({w,
                          {"MOVELTA_SOURCE=mqtt", "MOVELTA_TOPIC=movelta/1/relay/3/set"},
                          "by mqtt topic=movelta/1/relay/3/set"});
    }
    {
        ausloeser w = mit(ausloeser_art::lent);
        w.uid = 1000;
        w.pid = 4242;
        w.befehl = "Sindabor.bin -r 1 -f 3t";
        // The command has spaces, so the words put it in quotes while the journal field carries it
        // bare.
        faelle.push_back({w,
                          {"MOVELTA_SOURCE=lent", "MOVELTA_UID=1000", "MOVELTA_PID=4242",
                           "MOVELTA_COMMAND=Sindabor.bin -r 1 -f 3t"},
                          "by lent uid=1000 pid=4242 command='Sindabor.bin -r 1 -f 3t'"});
    }
    {
        ausloeser w = mit(ausloeser_art::hold);
        // wegen names the earlier request that led to this change; it is kept apart from the
        // change's own request, a1.
        w.wegen = "a0";
        faelle.push_back({w, {"MOVELTA_SOURCE=hold", "MOVELTA_CAUSE=a0"}, "by hold cause=a0"});
    }
    {
        ausloeser w = mit(ausloeser_art::cover);
        w.rollo = "south";
        w.schritt = "stop";
        faelle.push_back({w,
                          {"MOVELTA_SOURCE=cover", "MOVELTA_COVER=south", "MOVELTA_STEP=stop"},
                          "by cover cover=south step=stop"});
    }
    {
        ausloeser w = mit(ausloeser_art::interlock);
        w.wegen = "a7";
        w.schritt = "card 1 relay 2";
        faelle.push_back(
            {w,
             {"MOVELTA_SOURCE=interlock", "MOVELTA_CAUSE=a7", "MOVELTA_STEP=card 1 relay 2"},
             "by interlock cause=a7 step=card 1 relay 2"});
    }
    faelle.push_back({mit(ausloeser_art::power_on), {"MOVELTA_SOURCE=power_on"}, "by power_on"});
    faelle.push_back({mit(ausloeser_art::found), {"MOVELTA_SOURCE=found"}, "by found"});
    // Ties the table to the number of causes: a cause added without a row here stops the test.
    ASSERT_EQ(faelle.size(), AUSLOESER_ARTEN);
    // Collects the message ids over all rows; as a set it reaches the number of causes only if no
    // two share one.
    std::set<std::string> ids;
    for (const fall &f : faelle) {
        SCOPED_TRACE(AUSLOESER_NAME(f.wer.art));
        // The mask 0x04 and the step from 0x01 to 0x05 both name relay 3. Relay 1 is on before and
        // after and was not asked for, so the words leave it out.
        aenderung a = AENDERUNG(3, 0x01, 0x05, 0x04);
        a.nr = 9;
        a.wer = f.wer;
        const std::vector<std::string> felder = AENDERUNG_FELDER(a);
        for (const char *feld :
             {"MOVELTA_CARD=3", "MOVELTA_RELAYS=3", "MOVELTA_RELAY=3", "MOVELTA_BEFORE=00000001",
              "MOVELTA_AFTER=00000101", "MOVELTA_REQUEST=a1", "MOVELTA_SEQ=9", "PRIORITY=6"}) {
            EXPECT_TRUE(HAT(felder, feld)) << feld;
        }
        for (const std::string &feld : f.felder) {
            EXPECT_TRUE(HAT(felder, feld)) << feld;
        }
        const std::string worte = AENDERUNG_WORTE(a);
        EXPECT_TRUE(HAT(felder, "MESSAGE=" + worte));
        // Position 0 means the words begin with this; the cause follows behind it.
        EXPECT_EQ(worte.find("card 3 relay 3 on (00000001 -> 00000101) "), 0U) << worte;
        EXPECT_NE(worte.find(f.worte), std::string::npos) << worte;
        for (const std::string &feld : felder) {
            // The prefix is 11 characters long, and the id behind it must be 32, the length of a
            // 128-bit id in hex.
            if (feld.compare(0, 11, "MESSAGE_ID=") == 0) {
                EXPECT_EQ(feld.size(), 11U + 32U);
                ids.insert(feld);
            }
            // The journal's field names: capitals, digits and '_' only.
            const std::string name = feld.substr(0, feld.find('='));
            EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
                      std::string::npos)
                << name;
        }
        // The file's line reads back as the same change.
        aenderung zurueck;
        // Both sides are compared as JSON, so each field that is written must survive the reading.
        ASSERT_TRUE(AENDERUNG_LESEN(AENDERUNG_JSON(a), zurueck));
        EXPECT_EQ(AENDERUNG_JSON(zurueck), AENDERUNG_JSON(a));
    }
    EXPECT_EQ(ids.size(), AUSLOESER_ARTEN);
}

TEST(History, WordsSayWhatChangedWhatStayedAndAStateNotKnownBefore) {
    // Both relays are in the mask, but relay 1 was on already: it is said to stay on, while relay
    // 2 is said to go on.
    aenderung a = AENDERUNG(1, 0x01, 0x03, 0x03);
    // The first 55 characters end inside the new byte, which leaves the cause out of the
    // comparison.
    EXPECT_EQ(AENDERUNG_WORTE(a).substr(0, 55),
              "card 1 relay 1 stays on, relay 2 on (00000001 -> 000000");
    a = AENDERUNG(1, 0, 0x80, 0x80, ausloeser_art::found);
    // With this flag off the old byte means nothing, so the words say unknown and the JSON gives
    // null instead of the 0 held in vorher.
    a.vorher_bekannt = false;
    EXPECT_EQ(AENDERUNG_WORTE(a), "card 1 relay 8 on (unknown -> 10000000) by found");
    EXPECT_TRUE(AENDERUNG_JSON(a)["before"].is_null());
    // Text from outside is cut and made printable before it is kept, and
    // made so twice it stays the same.
    for (const std::string &roh :
         {std::string("a\nb\x1b[2J") + std::string(500, 'x'), std::string("\xff\xc3\xa4\\n\"q"),
          std::string(127, 'x') + "\xc3\xa4"}) {
        // Without a second argument the room is 128 bytes, counted in bytes and not in characters.
        const std::string sauber = VERLAUF_TEXT(roh);
        EXPECT_LE(sauber.size(), 128U);
        EXPECT_TRUE(UTF8_GUELTIG(sauber));
        EXPECT_EQ(sauber.find_first_of("\n\x1b\x7f"), std::string::npos);
        EXPECT_EQ(VERLAUF_TEXT(sauber), sauber);
    }
    // The newline and the lone byte 0xff each become one question mark; the valid two-byte
    // character and the backslash stay.
    EXPECT_EQ(VERLAUF_TEXT("a\nb\xff\xc3\xa4\\"), "a?b?\xc3\xa4\\");
    // 127 bytes and a two-byte character make 129, and the cut drops the whole character instead
    // of leaving half of it.
    EXPECT_EQ(VERLAUF_TEXT(std::string(127, 'x') + "\xc3\xa4"), std::string(127, 'x'));
    // What fits its room exactly is kept whole.
    EXPECT_EQ(VERLAUF_TEXT(std::string(128, 'x')), std::string(128, 'x'));
    // Here 126 and 2 make exactly 128, so the same character stays.
    EXPECT_EQ(VERLAUF_TEXT(std::string(126, 'x') + "\xc3\xa4"), std::string(126, 'x') + "\xc3\xa4");
    EXPECT_EQ(VERLAUF_TEXT(std::string(300, 'x'), 256), std::string(256, 'x'));
}

TEST(History, TheRingKeepsTheNewestWithinItsBound) {
    verlauf v(10, "");
    v.melden = MERKEN;
    // The list is shared by all tests of the process, and the count below must start from nothing.
    GEMELDET().clear();
    for (int i = 0; i < 1000; ++i) {
        v.aufnehmen(AENDERUNG(static_cast<unsigned char>(i % 3), 0, 1, 1));
    }
    // Each change is reported as it is taken in, also the 990 that the ring has since dropped.
    EXPECT_EQ(GEMELDET().size(), 1000U);
    verlauf_filter alle;
    // A limit far above the ring's size, so that only the ring's own bound cuts the answer.
    alle.grenze = 100000;
    const std::vector<aenderung> kept = v.abfragen(alle);
    ASSERT_EQ(kept.size(), 10U);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Numbers start at 1 and the newest comes first, so ten kept out of 1000 are 1000 down to
        // 991.
        EXPECT_EQ(kept[i].nr, 1000U - i);
    }
}

TEST(History, QueriesFilterByCardRelaySinceAndLimit) {
    verlauf v(100, "");
    v.melden = MERKEN;
    aenderung a = AENDERUNG(1, 0x00, 0x01, 0x01);
    // Fixed times in place of the clock let the since filter below be checked to the millisecond.
    a.zeit_ms = 1000;
    v.aufnehmen(a);
    a = AENDERUNG(2, 0x00, 0x04, 0x04);
    a.zeit_ms = 2000;
    v.aufnehmen(a);
    // Relay 2 asked for and left as it was; relay 3 found changed.
    a = AENDERUNG(1, 0x04, 0x00, 0x02, ausloeser_art::http);
    a.zeit_ms = 3000;
    v.aufnehmen(a);
    // Reduces an answer to its record numbers, in the order the history returns them.
    auto nrn = [&](verlauf_filter f) {
        std::vector<unsigned long long> n;
        for (const aenderung &x : v.abfragen(f)) {
            n.push_back(x.nr);
        }
        return n;
    };
    using nr = std::vector<unsigned long long>;
    verlauf_filter f;
    EXPECT_EQ(nrn(f), (nr{3, 2, 1}));
    f.karte = 1;
    EXPECT_EQ(nrn(f), (nr{3, 1}));
    // Cleared before each new condition, so that the filters are tried one at a time.
    f = {};
    f.relais = 3;
    // A relay matches if its bit changed or if it was asked for. Record 3 goes from 0x04 to 0x00
    // with mask 0x02, so it is found under relay 3 by the change and under relay 2 by the request.
    EXPECT_EQ(nrn(f), (nr{3, 2}));
    f.relais = 2;
    EXPECT_EQ(nrn(f), (nr{3}));
    f = {};
    f.seit_ms = 2000;
    // The bound is inclusive: the record at exactly 2000 is still returned.
    EXPECT_EQ(nrn(f), (nr{3, 2}));
    f = {};
    f.grenze = 1;
    EXPECT_EQ(nrn(f), (nr{3}));
}

TEST(History, TheQueryIsReadStrictly) {
    // abfrage is a flat list of names and values in turn. In the accepted rows -1 stands for a
    // filter not given, and 100 is the limit when none is asked for.
    struct fall {
        std::vector<std::string> abfrage;
        bool gut;
        int karte, relais;
        long long seit;
        std::size_t grenze;
    };
    // Card numbers end at 255 and relays run from 1 to 8. A time is either plain milliseconds or
    // UTC with its Z, and a fraction needs three digits: .250Z is taken, .5Z is not.
    for (const fall &c : std::vector<fall>{
             {{}, true, -1, -1, -1, 100},
             {{"card", "3", "relay", "8", "limit", "5"}, true, 3, 8, -1, 5},
             {{"since", "2026-12-25T12:00:00Z"}, true, -1, -1, 1798200000000LL, 100},
             {{"since", "2026-12-25T12:00:00.250Z"}, true, -1, -1, 1798200000250LL, 100},
             {{"since", "1798200000000"}, true, -1, -1, 1798200000000LL, 100},
             {{"card", "256"}, false, 0, 0, 0, 0},
             {{"card", "-1"}, false, 0, 0, 0, 0},
             {{"card", ""}, false, 0, 0, 0, 0},
             {{"relay", "0"}, false, 0, 0, 0, 0},
             {{"relay", "9"}, false, 0, 0, 0, 0},
             {{"limit", "0"}, false, 0, 0, 0, 0},
             {{"limit", "1e3"}, false, 0, 0, 0, 0},
             {{"since", "yesterday"}, false, 0, 0, 0, 0},
             {{"since", "2026-13-25T12:00:00Z"}, false, 0, 0, 0, 0},
             {{"since", "2026-12-25T12:00:00"}, false, 0, 0, 0, 0},
             {{"since", "2026-12-25T12:00:00.5Z"}, false, 0, 0, 0, 0},
             {{"since", "99999999999999999999"}, false, 0, 0, 0, 0},
             {{"who", "me"}, false, 0, 0, 0, 0},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.abfrage));
        verlauf_filter f;
        std::string grund;
        ASSERT_EQ(VERLAUF_FILTER_LESEN(c.abfrage, f, grund), c.gut) << grund;
        if (c.gut) {
            EXPECT_EQ(f.karte, c.karte);
            EXPECT_EQ(f.relais, c.relais);
            EXPECT_EQ(f.seit_ms, c.seit);
            EXPECT_EQ(f.grenze, c.grenze);
        } else {
            // A refusal must come with its reason.
            EXPECT_FALSE(grund.empty());
        }
    }
}

// A restart keeps the recent past: the newest within the bound, numbered
// on, and the disk holds no more than twice the bound.
TEST(History, ARestartKeepsTheRecentPastWithinItsBound) {
    // Declared ahead of both histories, so the directory outlasts them.
    ordner o;
    const std::string datei = o.pfad + "/history-test.jsonl";
    {
        verlauf v(10, datei);
        v.melden = MERKEN;
        std::string grund;
        // Loading comes before the first record, since the numbering goes on from what the file
        // holds.
        ASSERT_TRUE(v.laden(grund)) << grund;
        for (int i = 0; i < 25; ++i) {
            // The new byte and the topic both carry i, so record 25 can be told by 24 and t24
            // after the restart.
            aenderung a = AENDERUNG(1, 0, static_cast<unsigned char>(i), 0xff);
            a.wer.art = ausloeser_art::mqtt;
            a.wer.thema = "t" + std::to_string(i);
            v.aufnehmen(a);
        }
    }
    // A file is moved to .1 when it has its 10 lines, replacing the one there. After 25 records,
    // 11 to 20 are in .1 and 21 to 25 in the current file.
    EXPECT_EQ(ZEILEN(datei + ".1"), 10U);
    EXPECT_EQ(ZEILEN(datei), 5U);
    // A crash tore the last line.
    {
        std::ofstream f(datei, std::ios::app);
        f << R"({"seq":26,"time_ms":1,"ca)";
    }
    verlauf v(10, datei);
    v.melden = MERKEN;
    std::string grund;
    ASSERT_TRUE(v.laden(grund)) << grund;
    verlauf_filter alle;
    std::vector<aenderung> kept = v.abfragen(alle);
    // Takes both files: the five of the current one and the newest five of .1, so records 25 down
    // to 16.
    ASSERT_EQ(kept.size(), 10U);
    EXPECT_EQ(kept.front().nr, 25U);
    EXPECT_EQ(kept.front().wer.thema, "t24");
    EXPECT_EQ(kept.front().nachher, 24);
    EXPECT_EQ(kept.back().nr, 16U);
    // The torn line does not use up its number; counting goes on from 25, the last whole record.
    EXPECT_EQ(v.aufnehmen(AENDERUNG(1, 0, 0, 1)).nr, 26U);
    // Thousands more stay within the bound on disk.
    for (int i = 0; i < 2000; ++i) {
        v.aufnehmen(AENDERUNG(1, 0, 0, 1));
    }
    // Two files of at most 10 lines each.
    EXPECT_LE(ZEILEN(datei) + ZEILEN(datei + ".1"), 20U);
}

TEST(History, AFileThatCannotBeReadIsSaid) {
    ordner o;
    const std::string datei = o.pfad + "/dir";
    // A directory stands where the older file belongs. It cannot be read as a file even by root,
    // whom mere permissions would not stop.
    ASSERT_EQ(mkdir((datei + ".1").c_str(), 0700), 0);
    verlauf v(10, datei);
    std::string grund;
    EXPECT_FALSE(v.laden(grund));
    EXPECT_NE(grund.find(datei + ".1"), std::string::npos) << grund;
}

// The end of a file is no failure: an EINTR left in errno by an earlier
// call must not make the load read on for ever (the start would stall).
TEST(History, AStaleInterruptDoesNotStallTheLoad) {
    ordner o;
    const std::string datei = o.pfad + "/history-test.jsonl";
    // Both parts exist, so the load meets the end of a file twice.
    for (const std::string &teil : {datei + ".1", datei}) {
        std::ofstream f(teil);
        f << R"({"seq":1})"
          << "\n";
    }
    // The load runs in a child, because a loop without end can be killed there and would hang the
    // whole test run here.
    const pid_t kind = fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
        verlauf v(10, datei);
        std::string grund;
        // Set right before the load, so that nothing in between can overwrite it.
        errno = EINTR;
        // Leaves at once with the result as exit status, without running the exit handlers and
        // buffers inherited from the test program.
        _exit(v.laden(grund) ? 0 : 1);
    }
    int status = 0;
    pid_t fertig = 0;
    const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With WNOHANG a child still running gives 0, so this looks every 10 ms and gives up after 10
    // s.
    while ((fertig = waitpid(kind, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < frist) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fertig == 0) {
        EXPECT_EQ(kill(kind, SIGKILL), 0);
        // The killed child is waited for as well, so that no zombie is left behind.
        EXPECT_EQ(waitpid(kind, &status, 0), kind);
        FAIL() << "the load did not end within 10 s";
    }
    ASSERT_EQ(fertig, kind);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(History, MetricsCountEveryCause) {
    // The ring holds 4 but 8 changes follow. The 7 counted for hold show that the counters do not
    // come from what the ring still keeps.
    verlauf v(4, "");
    v.melden = MERKEN;
    for (int i = 0; i < 7; ++i) {
        v.aufnehmen(AENDERUNG(1, 0, 1, 1, ausloeser_art::hold));
    }
    v.aufnehmen(AENDERUNG(1, 0, 1, 1, ausloeser_art::lent));
    const std::string m = v.metriken();
    EXPECT_NE(m.find("movelta_switches_total{source=\"hold\"} 7\n"), std::string::npos) << m;
    EXPECT_NE(m.find("movelta_switches_total{source=\"lent\"} 1\n"), std::string::npos) << m;
    // A cause that has not occurred is listed too, with 0.
    EXPECT_NE(m.find("movelta_switches_total{source=\"power_on\"} 0\n"), std::string::npos) << m;
    // Two calls in a row must give two different request names.
    EXPECT_NE(v.neue_anfrage(), v.neue_anfrage());
}

// Only the secret itself opens: every length from none to twice the
// secret's and more, each byte changed at each place, and the secret with
// something after it.
TEST(Tokens, EveryWrongTokenOfEveryLengthIsRefused) {
    const std::string geheim = "s3cr3t-Token_0123456789abcdef";
    EXPECT_TRUE(GLEICH_ZEITFEST(geheim, geheim));
    for (std::size_t n = 0; n <= 2 * geheim.size() + 1; ++n) {
        std::string falsch;
        for (std::size_t i = 0; i < n; ++i) {
            // Repeats the secret from its start, so each wrong token agrees with it as far as both
            // go and only the length tells them apart.
            falsch += geheim[i % geheim.size()];
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(GLEICH_ZEITFEST(falsch, geheim), n == geheim.size());
        // Wrong bytes at every length, the right one included, so a matching length alone opens
        // nothing.
        EXPECT_FALSE(GLEICH_ZEITFEST(std::string(n, 'x'), geheim));
        EXPECT_FALSE(GLEICH_ZEITFEST(std::string(n, '\0'), geheim));
    }
    for (std::size_t i = 0; i < geheim.size(); ++i) {
        // Runs through 1, 2, 4 up to 128; the next shift no longer fits the byte, becomes 0 and
        // ends the loop.
        for (unsigned char bit = 1; bit != 0; bit = static_cast<unsigned char>(bit << 1)) {
            std::string falsch = geheim;
            falsch[i] = static_cast<char>(falsch[i] ^ bit);
            EXPECT_FALSE(GLEICH_ZEITFEST(falsch, geheim)) << i << " " << int(bit);
        }
    }
    // Wrapped round, the secret twice is still not the secret.
    EXPECT_FALSE(GLEICH_ZEITFEST(geheim + geheim, geheim));
    // Built with a count because a zero in a plain literal would end the string and add nothing.
    EXPECT_FALSE(GLEICH_ZEITFEST(geheim + std::string(1, '\0'), geheim));
    EXPECT_FALSE(GLEICH_ZEITFEST("", ""));
}

TEST(Tokens, TheTokenFoundNamesItsRight) {
    // The third secret is the second with one more character, so a comparison by prefix could pick
    // the wrong entry or accept a shortened token.
    const std::vector<token_eintrag> tokens = {
        {"wall", "display-secret", recht::lesen},
        {"ci", "ci-secret", recht::schalten},
        {"ci2", "ci-secret2", recht::schalten},
    };
    const token_eintrag *t = TOKEN_FINDEN(tokens, "ci-secret");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, "ci");
    t = TOKEN_FINDEN(tokens, "display-secret");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->r, recht::lesen);
    EXPECT_EQ(TOKEN_FINDEN(tokens, "ci-secre"), nullptr);
    EXPECT_EQ(TOKEN_FINDEN(tokens, ""), nullptr);
    // With no tokens set up nothing is found, whatever is asked.
    EXPECT_EQ(TOKEN_FINDEN({}, "ci-secret"), nullptr);
    recht r{};
    EXPECT_TRUE(RECHT_LESEN("read", r));
    EXPECT_EQ(r, recht::lesen);
    EXPECT_TRUE(RECHT_LESEN("switch", r));
    EXPECT_EQ(r, recht::schalten);
    // The words for the rights are a closed set; one outside it is refused.
    EXPECT_FALSE(RECHT_LESEN("admin", r));
    EXPECT_STREQ(RECHT_NAME(recht::lesen), "read");
}
