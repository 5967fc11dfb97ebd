// A service that has lost its line still holds the device: a program on it
// never switches past the service's interlocks, neither while every card is
// silent nor while the service opens a descriptor that died anew. The
// chain's frames are the proof: 1/1 and 1/2 are never on in one frame.
#include "dienstprozess.h"
#include "prozess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

std::string interlock() {
    const std::string path = temp_dir() + "/interlock.toml";
    std::ofstream(path) << "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n";
    return path;
}

bool online(const daemon_process &d) {
    const json j = json::parse(HTTP(d.port, "GET", "/api/cards").koerper, nullptr, false);
    return j.is_object() && j.value("online", false);
}

// A set frame for card 1 with both relays of the group on.
bool both_on(const std::vector<std::string> &frames) {
    for (const std::string &f : frames) {
        if (f.size() >= 8 && f.compare(0, 5, "03 01") == 0 &&
            (std::stoul(f.substr(6, 2), nullptr, 16) & 0x03) == 0x03) {
            return true;
        }
    }
    return false;
}

// A stopped chain is continued on every way out of the test.
struct angehalten {
    pid_t pid;
    explicit angehalten(pid_t p) : pid(p) {
        kill(pid, SIGSTOP);
    }
    ~angehalten() {
        weiter();
    }
    angehalten(const angehalten &) = delete;
    angehalten &operator=(const angehalten &) = delete;
    void weiter() const {
        kill(pid, SIGCONT);
    }
};

const std::vector<std::string> BEIDE = {"-r", "1", "-s", "xxxxxx1x"};

std::vector<std::string> auf(const std::string &device, std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"-d", device});
    return rest;
}

} // namespace

// Every card silent in a poll is a lost line for the service, not a gone
// device: it keeps the device, and a program on it is told so instead of
// switching the cards itself.
TEST(LentLost, ALineWhoseCardsWentSilentStaysTheServices) {
    sim_process sim = start_sim({"-R", "0x01"});
    daemon_process d({"-d", sim.device, "--poll", "100ms", "--config", interlock()});
    ASSERT_TRUE(d.ready()) << d.log();
    run_result still;
    run_result wieder;
    {
        angehalten stumm(sim.pid);
        ASSERT_TRUE(until([&] { return !online(d); })) << d.log();
        still = run_movelta(auf(sim.device, BEIDE));
        // Answering again, before the service's next try finds it.
        stumm.weiter();
        wieder = run_movelta(auf(sim.device, BEIDE));
    }
    const std::string dienst = "moveltad (pid " + std::to_string(d.pid()) + ")";
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> frames = stop_sim(sim);
    EXPECT_EQ(still.status, 1);
    EXPECT_EQ(still.err.rfind("Sindabor.bin: " + sim.device + " belongs to " + dienst +
                                  ", which has lost it: ",
                              0),
              0u)
        << still.err;
    EXPECT_EQ(lines(still.err).size(), 1u) << still.err;
    EXPECT_EQ(wieder.status, 1) << wieder.err;
    EXPECT_FALSE(both_on(frames)) << "1/1 and 1/2 went on together";
}

// A descriptor that died (hung up) is opened anew; until then the device
// stays locked by the old one, and the new one takes the locks over.
TEST(LentLost, ALineOpenedAnewStaysTheServicesMeanwhile) {
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    sim_process sim = start_sim({"-R", "0x01", "-L", link});
    daemon_process d({"-d", link, "--poll", "0", "--config", interlock()});
    ASSERT_TRUE(d.ready()) << d.log();
    // The node away for the service, as a replug not back yet, and its
    // descriptor hung up.
    ASSERT_EQ(rename(link.c_str(), (link + ".weg").c_str()), 0);
    const int h = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(h, 0);
    if (ioctl(h, TIOCVHANGUP) != 0) {
        const int fehler = errno;
        close(h);
        ASSERT_EQ(rename((link + ".weg").c_str(), link.c_str()), 0);
        GTEST_SKIP() << "no hang-up of the device: " << std::strerror(fehler);
    }
    close(h);
    // Beside the chain's own, which the hang-up took: it answers on.
    const int wach = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wach, 0);
    ASSERT_TRUE(until([&] { return !online(d); })) << d.log();
    const long halter_weg = record_holder(sim.device);
    const run_result weg = run_movelta(auf(sim.device, BEIDE));
    ASSERT_EQ(rename((link + ".weg").c_str(), link.c_str()), 0);
    ASSERT_TRUE(until([&] { return online(d); }, 10000)) << d.log();
    const long halter_wieder = record_holder(sim.device);
    const run_result verweigert = run_movelta(auf(sim.device, BEIDE));
    const run_result geliehen = run_movelta(auf(sim.device, {"-r", "1", "-f", "3t"}));
    const pid_t dienst = d.pid();
    EXPECT_EQ(d.stop(), 0);
    close(wach);
    const std::vector<std::string> frames = stop_sim(sim);
    unlink(link.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(halter_weg, dienst);
    EXPECT_EQ(weg.status, 1);
    EXPECT_NE(weg.err.find(sim.device + " belongs to moveltad (pid " + std::to_string(dienst) +
                           "), which has lost it: "),
              std::string::npos)
        << weg.err;
    EXPECT_EQ(halter_wieder, dienst);
    EXPECT_EQ(verweigert.status, 1) << verweigert.err;
    EXPECT_EQ(geliehen.status, 0) << geliehen.err;
    EXPECT_FALSE(both_on(frames)) << "1/1 and 1/2 went on together";
}

// A hold's put-back that finds the service without its line waits for its
// return (the restore's patience), then puts the relay back through it.
TEST(LentLost, APutBackWaitsForTheServiceToFindItsLineAgain) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "100ms"});
    ASSERT_TRUE(d.ready()) << d.log();
    lauf_nebenher run({"-d", sim.device, "-r", "1", "-f", "3t", "--for", "300ms"});
    bool unten = false;
    {
        // The run's set on the chain.
        const bool gesetzt = until([&] {
            std::ifstream log(sim.log_path);
            const std::string alles((std::istreambuf_iterator<char>(log)),
                                    std::istreambuf_iterator<char>());
            return alles.find("03 01 04 06") != std::string::npos;
        });
        const auto um = std::chrono::steady_clock::now();
        angehalten stumm(sim.pid);
        unten = gesetzt && until([&] { return !online(d); });
        // The put-back falls due while the line is down.
        std::this_thread::sleep_until(um + std::chrono::milliseconds(500));
    }
    const run_result &r = run.ende();
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> frames = stop_sim(sim);
    ASSERT_TRUE(unten) << d.log();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
    // The last set, whatever the poll read after it.
    const auto set = std::find_if(frames.rbegin(), frames.rend(),
                                  [](const std::string &f) { return f.compare(0, 2, "03") == 0; });
    ASSERT_NE(set, frames.rend());
    EXPECT_EQ(*set, "03 01 00 02") << "put back through the service";
}
