// The virtual chain's chaos and its record: lost, spoilt and late answers
// as a noisy line has them, power cuts, and every change of a card's relays
// written down with its time and cause, replayable by seed.
#include "aufzeichnung.h"
#include "prozess.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// The device as a reader of the chain's answers, without the program.
struct card_line {
    int fd;
    explicit card_line(const std::string &device)
        : fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~card_line() {
        if (fd >= 0) {
            close(fd);
        }
    }
    card_line(const card_line &) = delete;
    card_line &operator=(const card_line &) = delete;

    // Sends one frame and collects its answer: four bytes, or what came
    // within ms. first_ms: when the first byte came, -1 if none.
    std::vector<uint8_t> exchange(const std::vector<uint8_t> &frame, int ms, double &first_ms) {
        std::vector<uint8_t> got;
        first_ms = -1;
        const steady::time_point start = steady::now();
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            return got;
        }
        const steady::time_point end = start + std::chrono::milliseconds(ms);
        while (got.size() < 4 && steady::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left) + 1) != 1) {
                continue;
            }
            uint8_t buf[64];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                if (got.empty()) {
                    first_ms =
                        std::chrono::duration<double, std::milli>(steady::now() - start).count();
                }
                got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }
};

std::vector<uint8_t> frame(uint8_t code, uint8_t card, uint8_t data) {
    return {code, card, data, static_cast<uint8_t>(code ^ card ^ data)};
}

bool valid(const std::vector<uint8_t> &a) {
    return a.size() == 4 && a[3] == (a[0] ^ a[1] ^ a[2]);
}

// The lines but their times, to compare two runs.
std::vector<std::string> ohne_zeit(const std::vector<aenderung> &r) {
    std::vector<std::string> out;
    for (const aenderung &a : r) {
        out.push_back(a.zeile.substr(a.zeile.find(' ') + 1));
    }
    return out;
}

} // namespace

// A set's answer spoilt after the card carried it out, or the frame lost
// before it reached the card: the record tells them apart, and the card's
// state (read back) agrees with it.
TEST(Chaos, TheRecordSaysWhatASetDidWhateverBecameOfItsAnswer) {
    struct row {
        std::vector<std::string> fault;
        bool carried_out;
        const char *answer; // in the record
    };
    for (const row &r : std::vector<row>{
             {{}, true, "good"},
             {{"--fault", "silence"}, true, "silence"},
             {{"--fault", "checksum"}, true, "checksum"},
             {{"--fault", "late=60"}, true, "late"},
             {{"--fault", "lost"}, false, nullptr},
         }) {
        const std::string name = r.fault.empty() ? "none" : r.fault[1];
        SCOPED_TRACE(name);
        const std::string record = temp_dir() + "/record";
        std::vector<std::string> args = {"-n",          "2", "-R",       "0x81",
                                         "--fault-cmd", "3", "--record", record};
        args.insert(args.end(), r.fault.begin(), r.fault.end());
        sim_process sim = start_sim(args);
        card_line line(sim.device);
        ASSERT_GE(line.fd, 0);
        double first = 0;
        const std::vector<uint8_t> a = line.exchange(frame(3, 1, 0xf0), 200, first);
        if (name == "none" || name == "late=60") {
            EXPECT_EQ(a, frame(252, 1, 0xf0));
        } else if (name == "checksum") {
            EXPECT_EQ(a.size(), 4u);
            EXPECT_FALSE(valid(a));
        } else {
            EXPECT_TRUE(a.empty());
        }
        if (name == "late=60") {
            EXPECT_GE(first, 60.0);
        }
        const uint8_t now = r.carried_out ? 0xf0 : 0x81;
        EXPECT_EQ(line.exchange(frame(2, 1, 0), 2000, first), frame(253, 1, now));
        const std::vector<aenderung> before = aufzeichnung_lesen(record);
        std::vector<std::string> want = {"1 81 81 start", "2 00 00 start"};
        if (r.carried_out) {
            want.push_back(std::string("1 81 f0 frame 0301f0f2 ") + r.answer);
        }
        EXPECT_EQ(ohne_zeit(before), want);
        // A power cut turns off what is on, and only that is recorded.
        ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
        std::vector<aenderung> after;
        for (int i = 0; i < 500 && after.size() <= before.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = aufzeichnung_lesen(record);
        }
        want.push_back(std::string("1 ") + (r.carried_out ? "f0" : "81") + " 00 power");
        EXPECT_EQ(ohne_zeit(after), want);
        EXPECT_EQ(line.exchange(frame(2, 1, 0), 2000, first), frame(253, 1, 0));
        for (std::size_t i = 1; i < after.size(); ++i) {
            EXPECT_LE(after[i - 1].at, after[i].at) << after[i].zeile;
        }
        stop_sim(sim);
        unlink(record.c_str());
        rmdir(record.substr(0, record.rfind('/')).c_str());
    }
}

// About the rate asked for is spoilt, each answer as its record line says,
// power cuts come, and the same seed gives the same run.
TEST(Chaos, ARateOfLostSpoiltAndLateAnswersReplaysBySeed) {
    const int sets = 300;
    auto run = [&](const std::string &seed, std::map<std::string, int> &kinds) {
        const std::string record = temp_dir() + "/record";
        sim_process sim = start_sim(
            {"--chaos", seed, "--chaos-rate", "8", "--chaos-power", "40", "--record", record});
        card_line line(sim.device);
        EXPECT_GE(line.fd, 0);
        std::vector<std::vector<uint8_t>> answers;
        std::vector<double> firsts;
        for (int i = 0; i < sets; ++i) {
            double first = 0;
            // Each set a byte of its own, never 0: every one carried out is a
            // change, and one missing from the record never reached the card.
            answers.push_back(
                line.exchange(frame(3, 1, static_cast<uint8_t>(i % 255 + 1)), 150, first));
            firsts.push_back(first);
        }
        stop_sim(sim);
        std::vector<aenderung> r = aufzeichnung_lesen(record);
        unlink(record.c_str());
        rmdir(record.substr(0, record.rfind('/')).c_str());
        std::size_t at = 1; // after the start line
        int spoilt = 0;
        for (int i = 0; i < sets; ++i) {
            const uint8_t value = static_cast<uint8_t>(i % 255 + 1);
            const std::vector<uint8_t> &a = answers[static_cast<std::size_t>(i)];
            SCOPED_TRACE("set " + std::to_string(i));
            if (at < r.size() && r[at].grund == "power") {
                kinds["power"] += 1;
                EXPECT_EQ(r[at].nachher, 0u);
                ++at;
            }
            if (at >= r.size() || r[at].nachher != value) {
                kinds["lost"] += 1;
                ++spoilt;
                EXPECT_TRUE(a.empty());
                continue;
            }
            const std::string &kind = r[at].antwort;
            kinds[kind] += 1;
            spoilt += kind != "good";
            ++at;
            if (kind == "good" || kind == "late") {
                EXPECT_EQ(a, frame(252, 1, value));
            } else if (kind == "silence") {
                EXPECT_TRUE(a.empty());
            } else if (kind == "checksum") {
                EXPECT_EQ(a.size(), 4u);
                EXPECT_FALSE(valid(a));
            } else if (kind == "cut") {
                EXPECT_GE(a.size(), 1u);
                EXPECT_LE(a.size(), 3u);
            } else {
                ADD_FAILURE() << "a kind not asked for: " << kind;
            }
            if (kind == "late") {
                EXPECT_GE(firsts[static_cast<std::size_t>(i)], 5.0);
            }
        }
        EXPECT_EQ(at, r.size()) << "lines that no set explains";
        // 8 % of 300 is 24; far from it is no such rate.
        EXPECT_GE(spoilt, 9);
        EXPECT_LE(spoilt, 45);
        return ohne_zeit(r);
    };
    std::map<std::string, int> kinds, again, other;
    const std::vector<std::string> first = run("12", kinds);
    for (const char *k : {"lost", "silence", "checksum", "cut", "late", "power"}) {
        EXPECT_GT(kinds[k], 0) << k;
    }
    EXPECT_EQ(run("12", again), first);
    EXPECT_NE(run("13", other), first);
}

TEST(Chaos, RefusesARecordItCannotWrite) {
    run_result r = run_process({MOVELTA_SIM_BIN, "--record", "/nonexistent/dir/record"}, 5000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("movelta-sim: cannot open record /nonexistent/dir/record"),
              std::string::npos)
        << r.err;
}
