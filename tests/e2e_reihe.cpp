// The queue under load, with the chain's frames as proof: a poll gives way
// to a switch, a request whose client has gone is never sent, and a line
// that goes away is seen between exchanges.
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A status query's first bytes, as the chain logs it: "02 0a".
std::string read_prefix(unsigned card) {
    char text[8];
    std::snprintf(text, sizeof text, "02 %02x", card);
    return text;
}

} // namespace

TEST(Queue, ASwitchDuringALongPollWaitsForOneReadAtMost) {
    // 255 paced cards: a poll is 255 reads, over a second.
    sim_process sim = start_sim({"-n", "255", "-p", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "1s", "--trust", "1h"});
    ASSERT_TRUE(d.ready()) << d.log();
    // The start's scan and reads, then a poll twenty cards in: over two
    // seconds at the line's speed, and a loaded machine may take more.
    ASSERT_TRUE(wait_for_frames(sim, 1 + 255 + 20, 30000));
    const double sent = monotonic_now();
    const http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
    EXPECT_EQ(a.status, 200) << a.koerper;
    // The poll's next read after the set, whatever the machine's speed.
    std::size_t logged = 0;
    {
        std::ifstream log(sim.log_path);
        for (std::string line; std::getline(log, line);) {
            ++logged;
        }
    }
    ASSERT_TRUE(wait_for_frames(sim, logged + 1, 30000));
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> all = timed(stop_sim(sim));
    const auto set = std::find_if(all.begin(), all.end(), [&](const timed_frame &f) {
        return f.at > sent && f.frame == set_frame(1, 0x01);
    });
    ASSERT_NE(set, all.end());
    ASSERT_NE(set + 1, all.end());
    // The switch cut into the poll, and the poll goes on after it with the
    // card after the one it read last. That only the read on the line when
    // it came went first is a time from the client's side, which a loaded
    // machine stretches by a few reads: the benchmark's "switch during a
    // poll of 255 cards" measures it against one read and the set.
    const auto last_read = std::find_if(std::make_reverse_iterator(set), all.rend(),
                                        [](const timed_frame &f) { return f.frame[1] == '2'; });
    ASSERT_NE(last_read, all.rend());
    const unsigned card = std::stoul(last_read->frame.substr(3, 2), nullptr, 16);
    EXPECT_LT(card, 255U) << "the poll was over before the switch came";
    EXPECT_EQ(set[1].frame.substr(0, 5), read_prefix(card + 1)) << "the poll goes on where it was\n"
                                                                << d.log();
}

TEST(Queue, RequestsWhoseClientsHaveGoneAreNeverSent) {
    busy_line l;
    ASSERT_TRUE(l.waiting({})) << l.d.log();
    // Forty clients that give up while the line is busy, as curl -m does.
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        const std::string body = i % 2 != 0 ? "1" : "0";
        const std::string request =
            "PUT /api/cards/1/relays/" + std::to_string(1 + i % 2) +
            "/value HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n" + body;
        const int s = connect_to(l.d.port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(s);
    }
    ASSERT_TRUE(until([&] {
        return HTTP(l.d.port, "GET", "/metrics").koerper.find("\nmovelta_requests_waiting 40\n") !=
               std::string::npos;
    })) << HTTP(l.d.port, "GET", "/metrics").koerper;
    for (int s : clients) {
        close(s);
    }
    l.answered();
    ASSERT_TRUE(until([&] {
        return HTTP(l.d.port, "GET", "/metrics").koerper.find("\nmovelta_requests_waiting 0\n") !=
               std::string::npos;
    }));
    // The line's next turn after the hold: another client still here.
    EXPECT_EQ(HTTP(l.d.port, "PUT", "/api/cards/2/relays/1/value", "1").status, 200);
    EXPECT_EQ(l.d.stop(), 0);
    EXPECT_EQ(l.sets(stop_sim(l.sim)), std::vector<std::string>{set_frame(2, 0x01)})
        << "nothing for card 1: its clients had gone";
    EXPECT_EQ(occurrences(l.d.log(), "its client has gone before its turn"), 1u) << l.d.log();
}

TEST(Queue, AFloodFoldedIntoOneFrameIsRecordedOnceWithTheLatestFew) {
    busy_line l;
    // Thirty switches of one relay from one client, wait together: one
    // frame, the state the last wants.
    std::vector<std::pair<std::string, std::string>> requests;
    for (int i = 0; i < 30; ++i) {
        requests.push_back({"/api/cards/1/relays/3/value", i % 2 != 0 ? "1" : "0"});
    }
    ASSERT_TRUE(l.flood_waiting(requests)) << l.d.log();
    l.answered();
    for (const http_antwort &a : l.antworten) {
        EXPECT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(a.koerper, "1");
    }
    const nlohmann::json h =
        nlohmann::json::parse(HTTP(l.d.port, "GET", "/api/history?card=1").koerper);
    std::size_t http = 0;
    for (const nlohmann::json &c : h["changes"]) {
        http += c["source"]["kind"] == "http" ? 1 : 0;
    }
    // The first and the latest eight, not thirty copies of one change.
    EXPECT_EQ(http, 9U) << h.dump();
    EXPECT_NE(
        HTTP(l.d.port, "GET", "/metrics").koerper.find("\nmovelta_merged_requests_total 29\n"),
        std::string::npos);
    l.d.stop();
    EXPECT_EQ(l.sets(stop_sim(l.sim)), std::vector<std::string>{set_frame(1, 0x04)});
}

TEST(Queue, ACoversCommandsWaitingTogetherEndAsTheLatest) {
    // A cover on two cards: its stop is one card's off, then the other's.
    busy_line l("[[cover]]\nname = \"Gate\"\nup = \"1/3\"\ndown = \"2/3\"\ntravel = \"1s\"\n"
                "dead_time = \"100ms\"\n");
    // Three commands wait behind the busy line; only the last is carried
    // out, and no half of the stop comes after it.
    std::vector<std::pair<std::string, std::string>> requests;
    for (const char *aktion : {"open", "stop", "close"}) {
        requests.push_back({"/api/covers/Gate", std::string(R"({"action":")") + aktion + "\"}"});
    }
    ASSERT_TRUE(l.waiting(requests)) << l.d.log();
    l.answered();
    for (const http_antwort &a : l.antworten) {
        EXPECT_EQ(a.status, 200) << a.koerper;
    }
    ASSERT_TRUE(until([&] {
        return nlohmann::json::parse(HTTP(l.d.port, "GET", "/api/covers/Gate").koerper)["state"] ==
               "closed";
    })) << HTTP(l.d.port, "GET", "/api/covers/Gate").koerper;
    l.d.stop();
    // Down on for the run, off at its end: nothing of the two before.
    EXPECT_EQ(l.sets(stop_sim(l.sim)),
              (std::vector<std::string>{set_frame(2, 0x04), set_frame(2, 0x00)}));
}

TEST(Queue, ARelayTurnedOnOvertakesWhatWaitsForItsPartnerOnAnotherCard) {
    const std::string toggle = R"({"state":"toggle"})";
    auto muster = [](const char *m) { return std::string(R"({"pattern":")") + m + "\"}"; };
    struct row {
        const char *what;
        std::vector<std::pair<std::string, std::string>> requests; // in the queue's order
        std::vector<std::string> sets;                             // cards 1 and 2
        const char *card1, *card2;
    };
    const row rows[] = {
        {"a 1 overtakes the partner's 1",
         {{"/api/cards/2/relays/1/value", "1"}, {"/api/cards/1/relays/1/value", "1"}},
         {set_frame(1, 0x01)},
         "00000001",
         "00000000"},
        {"a toggle after the partner's 1 is a 1, and overtakes it",
         {{"/api/cards/2/relays/1/value", "1"}, {"/api/cards/1/relays/1", toggle}},
         {set_frame(1, 0x01)},
         "00000001",
         "00000000"},
        {"a 1 overtakes the partner's toggle",
         {{"/api/cards/2/relays/1", toggle}, {"/api/cards/1/relays/1/value", "1"}},
         {set_frame(1, 0x01)},
         "00000001",
         "00000000"},
        {"a 1 overtakes the partner's random state",
         {{"/api/cards/2", muster("xxxxxxxr")}, {"/api/cards/1/relays/1/value", "1"}},
         {set_frame(1, 0x01)},
         "00000001",
         "00000000"},
        {"a pattern's 1 overtakes the partner alone, not its card's other relays",
         {{"/api/cards/2", muster("xxxxxx11")}, {"/api/cards/1", muster("xxxxxxx1")}},
         {set_frame(2, 0x02), set_frame(1, 0x01)},
         "00000001",
         "00000010"},
        // The partner's toggle may leave it off: the relay's state is known
        // only at its turn, so both go out as they came.
        {"a toggle after the partner's toggle stays a toggle",
         {{"/api/cards/2/relays/1", toggle}, {"/api/cards/1/relays/1", toggle}},
         {set_frame(2, 0x01), set_frame(2, 0x00), set_frame(1, 0x01)},
         "00000001",
         "00000000"},
    };
    // Each row on a line of its own, all at once: each waits 3 s behind
    // its busy line.
    struct result {
        bool waited = false;
        std::string log;
        std::vector<http_antwort> answers;
        std::string card1, card2;
        std::vector<std::string> sets;
    };
    std::vector<result> results(std::size(rows));
    std::vector<std::thread> lines;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        lines.emplace_back([&, i] {
            const row &c = rows[i];
            result &r = results[i];
            busy_line l("[[interlock]]\nrelays = [\"1/1\", \"2/1\"]\ndead_time = \"100ms\"\n");
            r.waited = l.waiting(c.requests);
            l.answered();
            r.answers = l.antworten;
            auto pattern = [&](int karte) {
                return nlohmann::json::parse(
                           HTTP(l.d.port, "GET", "/api/cards/" + std::to_string(karte)).koerper,
                           nullptr, false)
                    .value("pattern", "");
            };
            r.card1 = pattern(1);
            r.card2 = pattern(2);
            r.log = l.d.log();
            l.d.stop();
            r.sets = l.sets(stop_sim(l.sim));
        });
    }
    for (std::thread &t : lines) {
        t.join();
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row &c = rows[i];
        const result &r = results[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(r.waited) << r.log;
        // Every request answered with what the cards confirmed.
        for (const http_antwort &a : r.answers) {
            EXPECT_EQ(a.status, 200) << a.koerper;
        }
        EXPECT_EQ(r.card1, c.card1);
        EXPECT_EQ(r.card2, c.card2);
        EXPECT_EQ(r.sets, c.sets);
    }
}

TEST(Queue, ALostLineIsSeenAtOnceAndTakenAgainWhenItReturns) {
    const std::string link = temp_dir() + "/line";
    auto chain = std::make_unique<sim_process>(start_sim({"-L", link}));
    // The default poll: thirty seconds.
    daemon_process d({"-d", link});
    ASSERT_TRUE(d.ready()) << d.log();
    const int events = open_stream(d.port);
    ASSERT_GE(events, 0);
    // Unplugged, as an adapter is: the device goes away between exchanges.
    stop_sim(*chain);
    chain.reset();
    EXPECT_TRUE(until([&] {
        return nlohmann::json::parse(HTTP(d.port, "GET", "/api/cards").koerper)["online"] == false;
    })) << "long before the next poll";
    std::string text;
    EXPECT_TRUE(until([&] {
        char puffer[4096];
        struct pollfd p = {events, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            const ssize_t n = recv(events, puffer, sizeof puffer, 0);
            text.append(puffer, static_cast<std::size_t>(n > 0 ? n : 0));
        }
        return text.find("\"online\":false") != std::string::npos;
    })) << text;
    close(events);
    EXPECT_NE(d.log().find("line lost: "), std::string::npos) << d.log();
    // Plugged in again under the same name: taken again.
    chain = std::make_unique<sim_process>(start_sim({"-L", link}));
    EXPECT_TRUE(until([&] { return HTTP(d.port, "GET", "/healthz").status == 200; })) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(Queue, ANetworkLineWhoseServerGoesAwayIsSeenAtOnce) {
    if (!has_ser2net()) {
        GTEST_SKIP() << "ser2net is not installed";
    }
    for (const bool telnet : {false, true}) {
        sim_process chain = start_sim({});
        auto server = std::make_unique<ser2net_server>(chain.device);
        const int telnet_port = server->telnet_port;
        const int raw_port = server->raw_port;
        const std::string url = telnet ? server->rfc2217() : server->raw();
        SCOPED_TRACE(url);
        // The default poll: thirty seconds.
        daemon_process d({"-d", url});
        ASSERT_TRUE(d.ready()) << d.log();
        // The server goes away between exchanges: its socket closes.
        server.reset();
        EXPECT_TRUE(until([&] {
            return nlohmann::json::parse(HTTP(d.port, "GET", "/api/cards").koerper)["online"] ==
                   false;
        })) << "long before the next poll\n"
            << d.log();
        EXPECT_NE(d.log().find("line lost: " + url + ": the line hung up"), std::string::npos)
            << d.log();
        // Back on the same port: taken again.
        server = std::make_unique<ser2net_server>(chain.device, ser2net_config::readme, telnet_port,
                                                  raw_port);
        EXPECT_TRUE(until([&] { return HTTP(d.port, "GET", "/healthz").status == 200; }, 15000))
            << d.log();
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(Queue, SourcesTakeTurnsSoThatOneClientsBurstDelaysNoOther) {
    // Three cards from one address, then one from another, all waiting
    // behind a dead time: the other's goes second, not last.
    struct bitte {
        const char *von;
        int karte;
    };
    const std::vector<bitte> bitten = {
        {"127.0.0.1", 1}, {"127.0.0.1", 2}, {"127.0.0.1", 3}, {"127.0.0.2", 4}};
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<const char *> von;
    for (const bitte &b : bitten) {
        requests.emplace_back("/api/cards/" + std::to_string(b.karte) + "/relays/1/value", "1");
        von.push_back(b.von);
    }
    busy_line l;
    ASSERT_TRUE(l.waiting(requests, von)) << l.d.log();
    l.answered();
    for (const http_antwort &a : l.antworten) {
        EXPECT_EQ(a.status, 200) << a.koerper;
    }
    EXPECT_EQ(l.d.stop(), 0);
    EXPECT_EQ(l.sets(stop_sim(l.sim)),
              (std::vector<std::string>{set_frame(1, 1), set_frame(4, 1), set_frame(2, 1),
                                        set_frame(3, 1)}));
}
