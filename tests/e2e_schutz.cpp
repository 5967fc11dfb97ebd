// Faults of the service that a user would suffer and that nothing else
// notices: partner requests refused instead of ending as the latest wants, a put-back
// retried without end or done early, a card's state served stale or never
// told known again.
#include "dienstprozess.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

json card(const daemon_process &d, int n) {
    return json::parse(HTTP(d.port, "GET", "/api/cards/" + std::to_string(n)).koerper, nullptr,
                       false);
}

std::string config(const std::string &text) {
    const std::string path = temp_dir() + "/service.toml";
    std::ofstream(path) << text;
    return path;
}

// The event stream, read as it comes.
struct stream {
    int fd;
    std::string text;
    explicit stream(int port) : fd(open_stream(port)) {}
    ~stream() {
        if (fd >= 0) {
            close(fd);
        }
    }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    // Reads until the text after from holds piece, for ms at most.
    bool until_after(std::size_t from, const std::string &piece, int ms = 5000) {
        auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char puffer[4096];
        while (text.find(piece, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > bis) {
                return false;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                ssize_t n = recv(fd, puffer, sizeof puffer, 0);
                if (n <= 0) {
                    return false;
                }
                text.append(puffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
};

} // namespace

TEST(Guard, PartnerRequestsWaitingTogetherEndAsTheLatestWants) {
    struct row {
        int erst, danach;
        const char *pattern;
        unsigned frame;
    };
    // Relay 8 too: the last of a card's relays.
    for (const row &c : {row{1, 2, "00000010", 0x02}, row{7, 8, "10000000", 0x80}}) {
        SCOPED_TRACE(c.pattern);
        // The two requests wait together behind a busy line.
        const std::string e = std::to_string(c.erst);
        const std::string n = std::to_string(c.danach);
        busy_line l("[[interlock]]\nrelays = [\"1/" + e + "\", \"1/" + n +
                    "\"]\ndead_time = \"100ms\"\n");
        ASSERT_TRUE(l.waiting({{"/api/cards/1/relays/" + e + "/value", "1"},
                               {"/api/cards/1/relays/" + n + "/value", "1"}}))
            << l.d.log();
        l.answered();
        // The second overtakes the first: one frame, as the latest wants,
        // and both are answered with what the card confirmed.
        for (const http_antwort &a : l.antworten) {
            EXPECT_EQ(a.status, 200) << a.koerper;
        }
        EXPECT_EQ(card(l.d, 1)["pattern"], c.pattern);
        EXPECT_EQ(l.d.stop(), 0);
        EXPECT_EQ(l.sets(stop_sim(l.sim)), (std::vector<std::string>{set_frame(1, c.frame)}));
    }
}

TEST(Guard, APutBackThatMayNotBeDoneEndsItsHoldOnce) {
    const std::string dir = temp_dir();
    sim_process sim = start_sim({"-R", "0x01"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "g", "--config",
         config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"50ms\"\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    // Long enough that the next request is surely there before it falls
    // due, however busy the machine.
    ASSERT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"off","for":"2s"})").status,
              200);
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 200);
    // Relay 1's put-back would put both on: the hold ends, on disk too,
    // where only the interlock's last offs stay.
    const std::string datei = dir + "/holds-g.json";
    EXPECT_TRUE(until([&] {
        std::ifstream in(datei);
        const json j = json::parse(in, nullptr, false);
        return j.is_array() && std::all_of(j.begin(), j.end(), [](const json &e) {
                   return e.contains("off_ms") && !e.contains("due_ms");
               });
    })) << d.log().substr(0, 2000);
    // Told once, not tried again and again.
    EXPECT_TRUE(until([&] { return d.log().find("relay 1 not put back") != std::string::npos; }));
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200);
    EXPECT_EQ(occurrences(d.log(), "not put back"), 1u) << d.log().substr(0, 2000);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(sets_only(stop_sim(sim)),
              (std::vector<std::string>{set_frame(1, 0x00), set_frame(1, 0x02)}));
    std::remove(datei.c_str());
    rmdir(dir.c_str());
}

TEST(Guard, APulseGoesBackNoEarlierThanAskedWhileTheLineIsBusy) {
    // Each status answer comes 10 ms after its frame, so that an exchange,
    // and the read ahead of a put-back, takes that long. Without a poll the
    // thread wakes for the read ahead alone; with a poll every 15 ms it
    // wakes again and again while the pulse runs. Neither may take the
    // put-back early.
    for (const char *poll : {"0", "15ms"}) {
        SCOPED_TRACE(poll);
        sim_process sim = start_sim({"-n", "2", "-T", "-f", "late=10", "-c", "2"});
        daemon_process d({"-d", sim.device, "--poll", poll, "--trust", "1h"});
        ASSERT_TRUE(d.ready()) << d.log();
        ASSERT_EQ(
            HTTP(d.port, "POST", "/api/cards/1/relays/3", R"({"state":"on","for":"600ms"})").status,
            200);
        EXPECT_TRUE(until([&] { return card(d, 1)["pattern"] == "00000000"; })) << d.log();
        EXPECT_EQ(d.stop(), 0);
        const std::vector<timed_frame> sets = timed_sets(stop_sim(sim));
        ASSERT_EQ(frames_of(sets),
                  (std::vector<std::string>{set_frame(1, 0x04), set_frame(1, 0x00)}));
        // The hold counts from the card's confirmation, which follows its frame.
        EXPECT_GE(sets[1].at - sets[0].at, 0.6);
    }
}

TEST(Guard, ACardKnownAgainWithTheSameStateIsTold) {
    // Every set is carried out and its confirmation spoiled: the card is
    // unknown until the next poll reads it, unchanged.
    sim_process sim = start_sim({"-f", "data=0x55", "-c", "3"});
    daemon_process d({"-d", sim.device, "--poll", "300ms", "--trust", "1h"});
    ASSERT_TRUE(d.ready()) << d.log();
    stream s(d.port);
    ASSERT_GE(s.fd, 0);
    const std::size_t vorher = s.text.size();
    // Relay 1 off, as it is: the frame goes out all the same.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "0").status, 504);
    ASSERT_TRUE(s.until_after(vorher, R"("pattern":null)")) << s.text;
    const std::size_t unbekannt = s.text.find(R"("pattern":null)", vorher);
    // Listeners hear it known again, and so does everyone asking.
    EXPECT_TRUE(s.until_after(unbekannt, R"("pattern":"00000000")")) << s.text;
    EXPECT_EQ(card(d, 1)["pattern"], "00000000");
    EXPECT_EQ(d.stop(), 0);
}

TEST(Guard, ACardWhoseLentSetFailedIsUnknown) {
    // The set is carried out, its confirmation spoiled: the service cannot
    // tell what the card now has.
    sim_process sim = start_sim({"-f", "data=0x55", "-c", "3"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "1h"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(card(d, 1)["pattern"], "00000000");
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "00000001"});
    EXPECT_EQ(r.status, 1) << r.err;
    json k = card(d, 1);
    EXPECT_TRUE(k["pattern"].is_null()) << k;
    EXPECT_TRUE(k["relays"].is_null()) << k;
    // And the next set reads the card first.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 504);
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> frames = stop_sim(sim);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(frames.end() - 3, frames.end()),
              (std::vector<std::string>{"03 01 01 03", "02 01 00 03", "03 01 03 01"}));
}

TEST(Guard, ARefusedOrFailedSetTellsNoCardState) {
    // Listeners hear a card's state only from a set that was done.
    sim_process sim = start_sim({"-n", "2", "-f", "silence", "-c", "3", "-C", "2"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "1h", "--config",
                      config("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n")});
    ASSERT_TRUE(d.ready()) << d.log();
    stream s(d.port);
    ASSERT_GE(s.fd, 0);
    // The line's own events of its start may still come after the stream's
    // first state; a set done first comes behind them, as the line's
    // thread tells in turn: counted from its event on, only what follows.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/4/value", "1").status, 200);
    const std::string zuvor = R"("pattern":"00001000")";
    ASSERT_TRUE(s.until_after(0, zuvor)) << s.text;
    const std::size_t vorher = s.text.find(zuvor) + zuvor.size();
    struct row {
        const char *method, *path, *body;
        int status;
    };
    for (const row &c : {row{"POST", "/api/cards/1", R"({"pattern":"x1xxxx11"})", 409},
                         row{"PUT", "/api/cards/9/relays/1/value", "1", 404},
                         row{"PUT", "/api/cards/1/relays/9/value", "1", 404}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(HTTP(d.port, c.method, c.path, c.body).status, c.status);
    }
    // The set whose answer is lost tells the card unknown, nothing else.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/2/relays/1/value", "1").status, 504);
    ASSERT_TRUE(s.until_after(vorher, R"("pattern":null)")) << s.text;
    // Then one that is done.
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", "1").status, 200);
    ASSERT_TRUE(s.until_after(vorher, R"("pattern":"00001100")")) << s.text;
    EXPECT_EQ(occurrences(s.text.substr(vorher), "event: card\n"), 2u) << s.text;
    EXPECT_EQ(d.stop(), 0);
}

TEST(Guard, AHoldThatCannotBeKeptOnDiskIsLoggedAndOnlyThen) {
    for (const bool versperrt : {false, true}) {
        SCOPED_TRACE(versperrt ? "the file's replacement cannot be written" : "a state dir");
        sim_process sim = start_sim({});
        const std::string state = temp_dir();
        // Where the new file would go is a directory.
        if (versperrt) {
            ASSERT_EQ(mkdir((state + "/holds-kept.json.new").c_str(), 0700), 0);
        }
        daemon_process d({"-d", sim.device, "--poll", "0", "--id", "kept", "--state-dir", state});
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_EQ(
            HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"on","for":"5s"})").status,
            200);
        EXPECT_EQ(d.log().find("holds not kept: ") != std::string::npos, versperrt) << d.log();
        std::ifstream datei(state + "/holds-kept.json");
        EXPECT_EQ(datei.good(), !versperrt);
        d.kill9();
    }
}

TEST(Guard, ARequestRefusedOnItsOwnLeavesTheOthersOfItsTurnDone) {
    // Two clients' requests for card 1 wait together: one would put both
    // relays of a group on and is refused; the other's still goes out.
    struct bitte {
        const char *von, *ziel, *koerper;
        int status;
    };
    const std::vector<bitte> bitten = {
        {"127.0.0.1", "/api/cards/1", R"({"pattern":"xxxxxx11"})", 409},
        {"127.0.0.2", "/api/cards/1/relays/3/value", "1", 200}};
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<const char *> von;
    for (const bitte &b : bitten) {
        requests.emplace_back(b.ziel, b.koerper);
        von.push_back(b.von);
    }
    busy_line l("[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n");
    ASSERT_TRUE(l.waiting(requests, von)) << l.d.log();
    l.answered();
    for (std::size_t i = 0; i < bitten.size(); ++i) {
        EXPECT_EQ(l.antworten[i].status, bitten[i].status) << l.antworten[i].koerper;
    }
    EXPECT_EQ(card(l.d, 1)["pattern"], "00000100");
    EXPECT_EQ(l.d.stop(), 0);
    EXPECT_EQ(l.sets(stop_sim(l.sim)), (std::vector<std::string>{set_frame(1, 0x04)}));
}
