// moveltad switches only what someone asked for, from the card's real
// state, and every hold ends: against the chain, whose frames are the proof.
#include "dienstprozess.h"
#include "prozess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

// The frames after the start's scan and first queries.
std::vector<std::string> after(const std::vector<std::string> &frames, std::size_t n) {
    return std::vector<std::string>(frames.begin() + static_cast<long>(std::min(n, frames.size())),
                                    frames.end());
}

json card(int port, int n) {
    return json::parse(HTTP(port, "GET", "/api/cards/" + std::to_string(n)).koerper, nullptr,
                       false);
}

// A state directory in memory where there is one: a loaded disk's sync
// would make a card's byte older than a frame may be built on unread.
std::string im_speicher() {
    std::string muster = "/dev/shm/movelta-test-XXXXXX";
    if (mkdtemp(muster.data()) == nullptr) {
        return temp_dir();
    }
    return muster;
}

} // namespace

TEST(Truth, AStateThatIsNotTheCardsIsReadBeforeASet) {
    struct row {
        const char *name;
        std::vector<std::string> sim;
        std::vector<std::string> daemon;
        int status;                      // of the switch (relay 1 on)
        std::vector<std::string> frames; // after the start's scan and query
    };
    for (const row &c : std::vector<row>{
             // The status answer lost: unknown, read again, and nothing set
             // while it cannot be read.
             {"status lost", {"-R", "0xf0", "-f", "silence", "-c", "2"}, {}, 504, {"02 01 00 03"}},
             // Trust 0 reads before every set, as Sindabor.bin -f does.
             {"trust 0", {"-R", "0xf0"}, {"--trust", "0"}, 200, {"02 01 00 03", "03 01 f1 f3"}},
             // Confirmed a moment ago: no read.
             {"trusted", {"-R", "0xf0"}, {"--trust", "1h"}, 200, {"03 01 f1 f3"}},
         }) {
        SCOPED_TRACE(c.name);
        sim_process sim = start_sim(c.sim);
        std::vector<std::string> args = {"-d", sim.device, "--poll", "0"};
        args.insert(args.end(), c.daemon.begin(), c.daemon.end());
        daemon_process d(args);
        ASSERT_TRUE(d.ready()) << d.log();
        if (c.status == 504) {
            json k = card(d.port, 1);
            EXPECT_TRUE(k["relays"].is_null()) << k;
            EXPECT_TRUE(k["pattern"].is_null()) << k;
            EXPECT_EQ(k["reason"], "card 1: no answer within 20 ms") << k;
            // Nor is a relay's value a 0 it does not know.
            http_antwort wert = HTTP(d.port, "GET", "/api/cards/1/relays/5/value");
            EXPECT_EQ(wert.status, 504);
            EXPECT_NE(wert.koerper.find("no answer"), std::string::npos) << wert.koerper;
        }
        http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
        EXPECT_EQ(a.status, c.status) << a.koerper;
        d.stop();
        EXPECT_EQ(after(stop_sim(sim), 2), c.frames);
    }
}

TEST(Truth, ASetCarriedOutButAnsweredWronglyIsReadBeforeTheNext) {
    // Every set is carried out, and its confirmation spoiled.
    sim_process sim = start_sim({"-f", "data=0x55", "-c", "3"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "1h"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 504);
    EXPECT_TRUE(card(d.port, 1)["relays"].is_null());
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/2/value", "1").status, 504);
    d.stop();
    // The second set keeps relay 1 on, as the card had it, not as the
    // service had hoped.
    EXPECT_EQ(after(stop_sim(sim), 2),
              (std::vector<std::string>{"03 01 01 03", "02 01 00 03", "03 01 03 01"}));
}

TEST(Truth, ACardThatLostPowerIsReadOnceTrustRunsOut) {
    sim_process sim = start_sim({"-R", "0x80"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "300ms"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
    ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
    // The trust running out is what is tested: no condition to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    http_antwort a = HTTP(d.port, "POST", "/api/cards/1/relays/2", R"({"state":"on"})");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.koerper)["pattern"], "00000010");
    d.stop();
    // Relay 1 and 8 stay off, as the cut left them.
    std::vector<std::string> frames = after(stop_sim(sim), 2);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.back(), "03 01 02 00");
    EXPECT_EQ(frames[frames.size() - 2], "02 01 00 03");
}

TEST(Truth, OneSilentCardIsUnknownNotALostLine) {
    // Card 2 no longer answers its status queries.
    sim_process sim = start_sim({"-n", "2", "-f", "silence", "-c", "2", "-C", "2"});
    daemon_process d({"-d", sim.device, "--poll", "100ms"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(until([&] { return card(d.port, 2)["relays"].is_null(); }));
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200) << "the line is up";
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/2/relays/1/value", "1").status, 504);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
    EXPECT_EQ(card(d.port, 1)["pattern"], "00000001");
    d.stop();
    // Card 2 was never set from a state that was not its own.
    EXPECT_EQ(sets_only(stop_sim(sim)), std::vector<std::string>{"03 01 01 03"});
}

TEST(Truth, ALineLostDuringASetIsTheLineLost) {
    sim_process sim = start_sim({"-f", "hangup", "-c", "3"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 503);
    json l = json::parse(HTTP(d.port, "GET", "/api/cards").koerper);
    EXPECT_EQ(l["online"], false) << l;
    d.stop();
}

TEST(Truth, APulseOutlivesAKill) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    {
        daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "t"});
        ASSERT_TRUE(d.ready()) << d.log();
        ASSERT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/3", R"({"state":"on","for":"1500ms"})")
                      .status,
                  200);
        std::ifstream datei(dir + "/holds-t.json");
        json halte = json::parse(datei, nullptr, false);
        ASSERT_TRUE(halte.is_array()) << "the hold is on disk before the answer";
        ASSERT_EQ(halte.size(), 1u);
        EXPECT_EQ(halte[0]["relay"], 3);
        d.kill9();
    }
    // Started again: the running pulse goes on and ends on time.
    daemon_process d({"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "t"});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_NE(d.log().find("1 hold(s) from before the start"), std::string::npos) << d.log();
    EXPECT_TRUE(until([&] { return card(d.port, 1)["pattern"] == "00000000"; }, 5000)) << d.log();
    d.stop();
    EXPECT_EQ(sets_only(stop_sim(sim)), (std::vector<std::string>{"03 01 04 06", "03 01 00 02"}));
    std::ifstream datei(dir + "/holds-t.json");
    EXPECT_EQ(json::parse(datei, nullptr, false), json::array());
    std::remove((dir + "/holds-t.json").c_str());
    rmdir(dir.c_str());
}

TEST(Truth, APulseDueWhileTheLineIsDownGoesBackWhenItReturns) {
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    auto sim = std::make_unique<sim_process>(start_sim({"--link", link}));
    daemon_process d({"-d", link, "--poll", "100ms", "--trust", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(
        HTTP(d.port, "POST", "/api/cards/1/relays/2", R"({"state":"on","for":"300ms"})").status,
        200);
    stop_sim(*sim);
    sim.reset();
    ASSERT_TRUE(d.ready(503)) << d.log();
    EXPECT_TRUE(until([&] { return d.log().find("not put back yet") != std::string::npos; }))
        << d.log();
    // Back, with the relay still on as the pulse left it.
    sim = std::make_unique<sim_process>(start_sim({"--link", link, "-R", "0x02"}));
    ASSERT_TRUE(d.ready(200)) << d.log();
    EXPECT_TRUE(until([&] { return card(d.port, 1)["pattern"] == "00000000"; })) << d.log();
    d.stop();
    EXPECT_EQ(sets_only(stop_sim(*sim)), std::vector<std::string>{"03 01 00 02"});
    rmdir(dir.c_str());
}

TEST(Truth, APutBackYieldsToAChangeBySomeoneElse) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(
        HTTP(d.port, "POST", "/api/cards/1/relays/4", R"({"state":"on","for":"400ms"})").status,
        200);
    // The relay goes off behind the service's back while the pulse runs.
    ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
    EXPECT_TRUE(until([&] { return d.log().find("changed meanwhile") != std::string::npos; }))
        << d.log();
    d.stop();
    // Only the pulse's own set: the put-back saw the relay changed and left it.
    EXPECT_EQ(sets_only(stop_sim(sim)), std::vector<std::string>{"03 01 08 0a"});
}

TEST(Truth, ACardConfirmedInTheSameTurnIsNotReadAgain) {
    // Two holds on a card with an interlock fall due together: one put-back
    // a frame, the second from the first's confirmation, the holds' writes
    // between them quick.
    const std::string dir = im_speicher();
    const long long jetzt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    std::ofstream(dir + "/holds-t.json")
        << R"([{"card":1,"relay":5,"back":false,"held":true,"due_ms":)" << jetzt + 300
        << R"(},{"card":1,"relay":6,"back":false,"held":true,"due_ms":)" << jetzt + 300 << "}]\n";
    const std::string config = dir + "/t.toml";
    std::ofstream(config) << "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n";
    sim_process sim = start_sim({"-R", "0x30"});
    daemon_process d(
        {"-d", sim.device, "--poll", "0", "--state-dir", dir, "--id", "t", "--config", config});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(until([&] { return card(d.port, 1).value("pattern", "") == "00000000"; }))
        << d.log();
    EXPECT_EQ(d.stop(), 0);
    // The first put-back after a read of the card: its own, or the start's
    // when a loaded machine started the service after they fell due. The
    // second right after it, from its confirmation.
    const std::vector<std::string> frames = after(stop_sim(sim), 1);
    ASSERT_GE(frames.size(), 3U) << frames.size();
    EXPECT_EQ(std::vector<std::string>(frames.end() - 3, frames.end()),
              (std::vector<std::string>{"02 01 00 03", "03 01 20 22", "03 01 00 02"}));
    std::error_code weg;
    std::filesystem::remove_all(dir, weg);
}

TEST(Truth, APartnersCardIsReadBeforeTheFrameThatTurnsItOff) {
    // 2/1 on, with 2/8 beside it; then the chain loses power unseen.
    const std::string config = temp_dir() + "/p.toml";
    std::ofstream(config) << "[[interlock]]\nrelays = [\"1/1\", \"2/1\"]\ndead_time = \"100ms\"\n";
    sim_process sim = start_sim({"-n", "2", "-R", "0x00,0x81"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config", config});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
    EXPECT_EQ(d.stop(), 0);
    // Card 2 is read, 2/1 found off: no frame for it, so 2/8 stays off;
    // card 1 is read again at the end of the dead time from that read.
    EXPECT_EQ(after(stop_sim(sim), 3), (std::vector<std::string>{"02 01 00 03", "02 02 00 00",
                                                                 "02 01 00 03", "03 01 01 03"}));
}
