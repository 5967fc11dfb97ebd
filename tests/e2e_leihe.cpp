// The program on a line that moveltad holds: through the service's socket,
// with the same output as on a free line, and the service's state kept.
#include "dienstprozess.h"
#include "leihname.h"
#include "prozess.h"
#include "rahmenlog.h"

#include "link/leihe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// The device's name as {dev}, so that two chains' runs compare.
std::string neutral(std::string text, const std::string &device) {
    for (std::size_t at; (at = text.find(device)) != std::string::npos;) {
        text.replace(at, device.size(), "{dev}");
    }
    return text;
}

std::string pattern(const daemon_process &d, int card) {
    json j = json::parse(HTTP(d.port, "GET", "/api/cards/" + std::to_string(card)).koerper, nullptr,
                         false);
    return j.is_object() && j["pattern"].is_string() ? j["pattern"].get<std::string>() : "?";
}

// A raw client of the socket; its greeting is read.
struct client {
    int fd = -1;
    std::string greeting;
    explicit client(const std::string &path) {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            greeting = next();
        }
    }
    ~client() {
        close(fd);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    std::string next() const {
        char buf[2048];
        struct timeval t = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    std::string ask(const std::string &frame) const {
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(frame.size())
                   ? next()
                   : "";
    }
};

} // namespace

TEST(Lent, RunsThroughTheServiceAreAsOnAFreeLine) {
    struct row {
        std::vector<std::string> args;
        std::string after; // card 1's pattern afterwards
    };
    for (const row &c : std::vector<row>{
             {{"-r", "1", "-g"}, "00000101"},
             {{"-r", "1", "-s", "10101010"}, "10101010"},
             {{"-r", "1", "-f", "3t"}, "00000001"},
             {{"-r", "2", "-f", "8t", "-r", "1", "-s", "xxxx1xxx"}, "10001101"},
             {{"-i"}, "00000101"},
             {{"-r", "1", "-f", "2t", "--for", "100ms"}, "00000101"},
             {{"-r", "1", "-f", "7t", "--json"}, "01000101"},
             {{"-r", "1", "-g", "--trace"}, "00000101"},
             // Failures, as on a free line.
             {{"-r", "9", "-g"}, "00000101"},
             {{"-r", "1", "-s", "1"}, "00000101"},
         }) {
        std::string label;
        for (const std::string &a : c.args) {
            label += a + " ";
        }
        SCOPED_TRACE(label);
        sim_process free_chain = start_sim({"-n", "2", "-R", "5,0"});
        std::vector<std::string> args = {"-d", free_chain.device};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result free_run = run_movelta(args);

        sim_process held_chain = start_sim({"-n", "2", "-R", "5,0"});
        daemon_process d({"-d", held_chain.device, "--poll", "0"});
        ASSERT_TRUE(d.ready()) << d.log();
        // The service's own start, however many tries it took, is over once
        // it is up: what comes after is the run's.
        const std::size_t own = frames_logged(held_chain);
        ASSERT_GE(own, 3u) << "the start's scan and two queries";
        args[1] = held_chain.device;
        run_result lent_run = run_movelta(args);
        // The service knows at once what the run did, and the same cards:
        // a scan's closing frame is no card.
        EXPECT_EQ(pattern(d, 1), c.after);
        std::vector<int> karten;
        const json liste = json::parse(HTTP(d.port, "GET", "/api/cards").koerper, nullptr, false);
        for (const json &k : liste["cards"]) {
            karten.push_back(k["card"].get<int>());
        }
        EXPECT_EQ(karten, (std::vector<int>{1, 2}));

        EXPECT_EQ(neutral(lent_run.out, held_chain.device),
                  neutral(free_run.out, free_chain.device));
        EXPECT_EQ(lent_run.status, free_run.status) << lent_run.err;
        if (label.find("--trace") == std::string::npos) {
            EXPECT_EQ(neutral(lent_run.err, held_chain.device),
                      neutral(free_run.err, free_chain.device));
        } else {
            EXPECT_NE(lent_run.err.find("> 02 01 00 03"), std::string::npos) << lent_run.err;
            EXPECT_NE(lent_run.err.find("< fd 01 05 f9"), std::string::npos) << lent_run.err;
        }
        // The same frames reached the chain, after the service's own start.
        std::vector<std::string> free_frames = stop_sim(free_chain);
        EXPECT_EQ(d.stop(), 0);
        std::vector<std::string> held_frames = stop_sim(held_chain);
        ASSERT_GE(held_frames.size(), own);
        held_frames.erase(held_frames.begin(),
                          held_frames.begin() + static_cast<std::ptrdiff_t>(own));
        EXPECT_EQ(held_frames, free_frames);
    }
}

TEST(Lent, TheSocketLendsOnlyToWhoMayOpenTheDeviceAndTakesOnlyFrames) {
    sim_process sim = start_sim({"-R", "5"});
    // A directory that everyone may enter, as /run/movelta is.
    const std::string dir = temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    setenv("RUNTIME_DIRECTORY", dir.c_str(), 1);
    daemon_process d({"-d", sim.device, "--poll", "0"});
    unsetenv("RUNTIME_DIRECTORY");
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(dir, sim.device);
    {
        client c(path);
        ASSERT_EQ(c.greeting.substr(0, 1), "O") << c.greeting;
        // Nothing but a whole, checked frame of the three kinds goes out.
        for (const std::string &bad :
             {std::string("\x02\x01\x00", 3), std::string("\x02\x01\x00\x03\x00", 5),
              std::string("\x02\x01\x00\x04", 4), std::string("\x07\x01\x00\x06", 4)}) {
            EXPECT_EQ(c.ask(bad), "Enot a frame the line takes");
        }
        EXPECT_EQ(c.ask(std::string("\x03\x01\xff\xfd", 4)),
                  std::string("A\x00\xfc\x01\xff\x02", 6));
        EXPECT_EQ(pattern(d, 1), "11111111");
        // A client that keeps the line and says nothing more holds up
        // no one for long.
        EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "0").status, 200);
    }
    if (getuid() == 0) {
        // Someone who may not open the device is refused as the device
        // would refuse; a member of its group with rw is served.
        ASSERT_EQ(chmod(sim.device.c_str(), 0660), 0);
        const struct passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        struct stat info {};
        ASSERT_EQ(stat(sim.device.c_str(), &info), 0);
        for (const bool member : {false, true}) {
            SCOPED_TRACE(member ? "in the device's group" : "a stranger");
            int pipe_fd[2];
            ASSERT_EQ(pipe(pipe_fd), 0);
            pid_t pid = fork();
            if (pid == 0) {
                const gid_t gruppe = member ? info.st_gid : nobody->pw_gid;
                if (setgroups(1, &gruppe) != 0 || setgid(nobody->pw_gid) != 0 ||
                    setuid(nobody->pw_uid) != 0) {
                    _exit(3);
                }
                client c(path);
                const std::string g = c.greeting.substr(0, 1) == "O" ? "O" : c.greeting;
                _exit(write(pipe_fd[1], g.data(), g.size()) == static_cast<ssize_t>(g.size()) ? 0
                                                                                              : 4);
            }
            close(pipe_fd[1]);
            char buf[256] = {};
            ssize_t n = read(pipe_fd[0], buf, sizeof buf - 1);
            close(pipe_fd[0]);
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                      member ? "O" : "EPermission denied");
        }
        EXPECT_NE(d.log().find("line socket: refused uid " + std::to_string(nobody->pw_uid)),
                  std::string::npos)
            << d.log();
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket goes with the service";
    rmdir(dir.c_str());
}

TEST(Lent, ProgramsAndHttpClientsSwitchAtOnceAndNoChangeIsLost) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    std::atomic<int> failed{0};
    std::mutex warum_m;
    std::string warum;
    std::vector<std::thread> clients;
    // Two programs toggle relays 1 and 2 (10 and 11 times: off and on),
    // two HTTP clients switch relays 3 and 4, ending on.
    for (int relay : {1, 2}) {
        clients.emplace_back([&, relay] {
            for (int i = 0; i < 9 + relay; ++i) {
                run_result r =
                    run_movelta({"-d", sim.device, "-r", "1", "-f", std::to_string(relay) + "t"});
                const bool gut = r.status == 0 && r.out.find("OK\n") != std::string::npos;
                failed += gut ? 0 : 1;
                if (!gut) {
                    std::lock_guard<std::mutex> wache(warum_m);
                    warum += "relay " + std::to_string(relay) + ": status " +
                             std::to_string(r.status) + ": " + r.err + "\n";
                }
            }
        });
    }
    for (int relay : {3, 4}) {
        clients.emplace_back([&, relay] {
            for (int i = 0; i < 20; ++i) {
                http_antwort a =
                    HTTP(d.port, "PUT", "/api/cards/1/relays/" + std::to_string(relay) + "/value",
                         i % 2 ? "1" : "0");
                failed += a.status == 200 ? 0 : 1;
                if (a.status != 200) {
                    std::lock_guard<std::mutex> wache(warum_m);
                    warum += "relay " + std::to_string(relay) + ": HTTP " +
                             std::to_string(a.status) + ": " + a.koerper + "\n";
                }
            }
        });
    }
    for (std::thread &t : clients) {
        t.join();
    }
    EXPECT_EQ(failed, 0) << warum << d.log();
    EXPECT_EQ(pattern(d, 1), "00001110");
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    EXPECT_EQ(r.out, com_line(sim.device) + relay_lines(0x0E));
}

TEST(Lent, ASocketOfThatNameFromAnotherProcessIsNotTheLine) {
    // The service lends nothing here; a socket of the line's name, bound by
    // someone else, must not be taken for the line: it would answer
    // whatever it likes.
    sim_process sim = start_sim({"-R", "5"});
    setenv("RUNTIME_DIRECTORY", "/dev/null/none", 1);
    daemon_process d({"-d", sim.device, "--poll", "0"});
    unsetenv("RUNTIME_DIRECTORY");
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string dir = temp_dir();
    const std::string path = socket_path(dir, sim.device);
    int fake = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fake, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fake, 4), 0);
    std::thread answer([&] {
        struct pollfd p = {fake, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            int c = accept(fake, nullptr, nullptr);
            const std::string hello("O\0\0\0\0", 5);
            const std::string all_on("A\0\xfd\x01\xff\xff", 6);
            send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
            send(c, all_on.data(), all_on.size(), MSG_NOSIGNAL);
            close(c);
        }
    });
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    shutdown(fake, SHUT_RDWR);
    answer.join();
    close(fake);
    unlink(path.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Sindabor.bin: " + sim.device + " is held by process " +
                         std::to_string(d.pid()) + " (moveltad)\n");
}

TEST(Lent, AHoldWhoseServiceStoppedMeanwhileIsPutBackOnTheFreeLine) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    lauf_nebenher run({"-d", sim.device, "-r", "1", "-f", "1t", "--for", "1s"});
    // The start's scan and query, then the run's query and set.
    EXPECT_TRUE(wait_for_frames(sim, 4));
    EXPECT_EQ(d.stop(), 0);
    const run_result &r = run.ende();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\nOK\n");
    std::vector<std::string> frames = stop_sim(sim);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.back(), "03 01 00 02") << "put back, on the line itself";
}

TEST(Lent, EveryNameOfTheDeviceLeadsToTheService) {
    // The service holds the line by a link, as by /dev/serial/by-id/...;
    // the program names the device itself.
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    sim_process sim = start_sim({"-R", "0x81", "-L", link});
    daemon_process d({"-d", link, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-f", "2t"});
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pattern(d, 1), "10000011");
    EXPECT_EQ(d.stop(), 0);
    stop_sim(sim);
    rmdir(dir.c_str());
}

TEST(Lent, EachClientSendsOneFrameAtATime) {
    // A scan of a long chain at line speed keeps the first frame's answer
    // away while the second frame comes: that one is refused, the first
    // still answered whole.
    sim_process sim = start_sim({"-n", "200", "-p"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    client c(socket_path(d.runtime_dir(), sim.device));
    ASSERT_EQ(c.greeting.substr(0, 1), "O") << c.greeting;
    const std::string init("\x01\x01\x00\x00", 4);
    const std::string get("\x02\x01\x00\x03", 4);
    ASSERT_EQ(send(c.fd, init.data(), 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(send(c.fd, get.data(), 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(c.next(), "Eone frame at a time: its answer has not come");
    // The scan's own answer, whatever a loaded machine makes of its pace.
    EXPECT_EQ(c.next().substr(0, 1), "A");
    EXPECT_EQ(d.stop(), 0);
}

TEST(Lent, AnHttpSwitchBesideBusyClientsWaitsATurn) {
    // Paced: each exchange takes the line's real time.
    sim_process sim = start_sim({"-p", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0", "--trust", "1h"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(d.runtime_dir(), sim.device);
    // Ten clients of the socket, each sending queries back to back, and a
    // script's loop of runs beside them.
    std::atomic<bool> genug{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back([&] {
            client c(path);
            for (int n = 0; n < 3000 && !genug; ++n) {
                failed += c.ask(std::string("\x02\x01\x00\x03", 4)).substr(0, 1) == "A" ? 0 : 1;
            }
        });
    }
    clients.emplace_back([&] {
        for (int n = 0; n < 300 && !genug; ++n) {
            failed += run_movelta({"-d", sim.device, "-r", "1", "-f", "5t"}).status == 0 ? 0 : 1;
        }
    });
    const bool unterwegs = wait_for_frames(sim, 2 + 100);
    const double sent = monotonic_now();
    const http_antwort a = HTTP(d.port, "PUT", "/api/cards/1/relays/3/value", "1");
    genug = true;
    for (std::thread &t : clients) {
        t.join();
    }
    ASSERT_TRUE(unterwegs) << "the clients are under way";
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> frames = after(timed(stop_sim(sim)), sent);
    const auto set = std::find_if(frames.begin(), frames.end(), [](const timed_frame &f) {
        return f.frame.compare(0, 2, "03") == 0 &&
               (std::stoul(f.frame.substr(6, 2), nullptr, 16) & 0x04) != 0;
    });
    ASSERT_NE(set, frames.end());
    // A turn of each client ahead of it (a query and the frame right after
    // it), and the exchange on the line when it came.
    EXPECT_LE(set - frames.begin(), 2 * 11 + 1);
}

TEST(Lent, IdleConnectionsGiveTheirPlaceToANewClient) {
    sim_process sim = start_sim({"-R", "5"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(d.runtime_dir(), sim.device);
    // Every place taken by a client that sends nothing.
    std::vector<std::unique_ptr<client>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<client>(path));
        ASSERT_EQ(idle.back()->greeting.substr(0, 1), "O") << i;
    }
    std::unique_ptr<client> late;
    EXPECT_TRUE(until(
        [&] {
            late = std::make_unique<client>(path);
            return late->greeting.substr(0, 1) == "O";
        },
        15000))
        << late->greeting;
    EXPECT_EQ(late->ask(std::string("\x02\x01\x00\x03", 4)).substr(0, 1), "A");
    EXPECT_NE(d.log().find("line socket: closed a connection idle for"), std::string::npos)
        << d.log();
    EXPECT_EQ(d.stop(), 0);
}

// A program's read, a pulse falling due, then its set from that read: the
// line waits for the set before the put-back, which that set would undo and
// leave the relay on for good. A round counts when the read still showed
// the pulse and the set came after it was due, soon after the read.
TEST(Lent, APutBackWaitsForTheSetAfterAProgramsRead) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(d.runtime_dir(), sim.device);
    using uhr = std::chrono::steady_clock;
    auto relais5_aus = [&] {
        const auto ende = uhr::now() + std::chrono::seconds(3);
        while (uhr::now() < ende) {
            const std::string p = pattern(d, 1);
            if (p.size() == 8 && p[3] == '0') {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    int gezaehlt = 0;
    for (int runde = 0; runde < 10 && gezaehlt < 3; ++runde) {
        client c(path);
        ASSERT_EQ(c.greeting.substr(0, 1), "O") << c.greeting;
        const http_antwort a =
            HTTP(d.port, "POST", "/api/cards/1/relays/5", R"({"state":"on","for":"200ms"})");
        ASSERT_EQ(a.status, 200) << a.koerper;
        const auto t0 = uhr::now();
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(185));
        const std::string gelesen = c.ask(std::string("\x02\x01\x00\x03", 4));
        const auto gelesen_um = uhr::now();
        ASSERT_EQ(gelesen.size(), 6u) << d.log();
        const auto byte = static_cast<unsigned char>(gelesen[4]);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(215));
        const bool zaehlt =
            (byte & 0x10) != 0 && uhr::now() - gelesen_um < std::chrono::milliseconds(40);
        const char setzen[4] = {3, 1, static_cast<char>(byte), static_cast<char>(3 ^ 1 ^ byte)};
        ASSERT_EQ(c.ask(std::string(setzen, 4)).size(), 6u) << d.log();
        if (zaehlt) {
            ++gezaehlt;
            ASSERT_TRUE(relais5_aus()) << "the pulse was never put back\n" << d.log();
        } else if (!relais5_aus()) {
            // Out of step on a busy machine: off again, and another round.
            ASSERT_EQ(c.ask(std::string("\x03\x01\x00\x02", 4)).size(), 6u);
        }
    }
    EXPECT_GE(gezaehlt, 1) << "no round where the pulse fell due between the read and the set";
}

// A program's set from its read goes out before another client's switch
// that came meanwhile: between the two, that switch would be undone by the
// set and lost, though it was answered done. Behind a scan of a long paced
// chain both wait, the read first; a round counts when the line took them
// in that order.
TEST(Lent, AnotherClientsSwitchWaitsUntilTheSetAfterAProgramsRead) {
    sim_process sim = start_sim({"-n", "200", "-p", "-R", "0", "-T"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(d.runtime_dir(), sim.device);
    auto frames_since = [&](std::size_t from) {
        std::ifstream log(sim.log_path);
        std::vector<std::string> out;
        std::size_t n = 0;
        for (std::string line; std::getline(log, line); ++n) {
            if (n >= from) {
                out.push_back(line);
            }
        }
        return out;
    };
    auto muster = [](unsigned byte) {
        std::string m;
        for (int r = 7; r >= 0; --r) {
            m += (byte >> r & 1u) != 0 ? '1' : '0';
        }
        return m;
    };
    const std::string init("\x01\x01\x00\x00", 4);
    const std::string get("\x02\x01\x00\x03", 4);
    int gezaehlt = 0;
    unsigned wahr = 0; // card 1 as it should be
    for (int runde = 0; runde < 8 && gezaehlt < 2; ++runde) {
        client scanner(path), reader(path);
        ASSERT_EQ(scanner.greeting.substr(0, 1), "O") << scanner.greeting;
        ASSERT_EQ(reader.greeting.substr(0, 1), "O") << reader.greeting;
        const std::size_t vorher = frames_logged(sim);
        ASSERT_EQ(send(scanner.fd, init.data(), 4, MSG_NOSIGNAL), 4);
        ASSERT_TRUE(until([&] { return frames_logged(sim) > vorher; }, 5000));
        ASSERT_EQ(send(reader.fd, get.data(), 4, MSG_NOSIGNAL), 4);
        const int relais = 3 + runde;
        http_antwort geschaltet;
        std::thread http([&] {
            geschaltet = HTTP(d.port, "PUT",
                              "/api/cards/1/relays/" + std::to_string(relais) + "/value", "1");
        });
        const std::string gelesen = reader.next();
        const auto gelesen_um = std::chrono::steady_clock::now();
        std::string gesetzt;
        bool flink = false; // the set followed its read at once
        if (gelesen.size() == 6) {
            const auto byte = static_cast<unsigned char>(gelesen[4] ^ 0x01);
            const char setzen[4] = {3, 1, static_cast<char>(byte), static_cast<char>(3 ^ 1 ^ byte)};
            flink = std::chrono::steady_clock::now() - gelesen_um < std::chrono::milliseconds(20);
            gesetzt = reader.ask(std::string(setzen, 4));
        }
        http.join();
        EXPECT_EQ(scanner.next().substr(0, 1), "A");
        ASSERT_EQ(gelesen.size(), 6u) << d.log();
        // A set late after its read, the switch between, is refused: it
        // would undo the switch.
        ASSERT_TRUE(gesetzt.size() == 6u || (!flink && gesetzt.substr(0, 1) == "E"))
            << gesetzt << d.log();
        ASSERT_EQ(geschaltet.status, 200) << geschaltet.koerper;
        wahr = (wahr ^ 0x01u) | (1u << (relais - 1));
        const std::vector<timed_frame> zeiten = timed(frames_since(vorher));
        const std::vector<std::string> frames = frames_of(zeiten);
        ASSERT_GE(frames.size(), 4u);
        // The run keeps the line for its set a while after the read; a frame
        // of another that came only after that while is the load's.
        const bool gleich = zeiten[2].at - zeiten[1].at < 0.04;
        if (frames[1] != "02 01 00 03" || !flink ||
            (frames.back() != set_frame(1, wahr) && !gleich)) {
            // The switch came first, or the set late on a loaded machine:
            // the round shows nothing; the card is as its last set left it.
            wahr = static_cast<unsigned>(std::stoul(frames.back().substr(6, 2), nullptr, 16));
            continue;
        }
        ++gezaehlt;
        std::string kette;
        for (const timed_frame &f : zeiten) {
            kette += std::to_string(f.at) + " " + f.frame + "\n";
        }
        EXPECT_EQ(frames.back(), set_frame(1, wahr)) << kette;
        EXPECT_EQ(pattern(d, 1), muster(wahr)) << kette;
    }
    EXPECT_GE(gezaehlt, 1) << "no round where the read went before the switch";
    EXPECT_EQ(d.stop(), 0);
}

// A program's set built on a read older than a put-back would turn the
// pulse's relay on again for good: a set that sets back a relay changed
// since the client's read is refused and says why; one that leaves such a
// relay as it is now goes out.
TEST(Lent, ASetFromAReadOlderThanAChangeNeverUndoesIt) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(d.runtime_dir(), sim.device);
    auto setzen = [](unsigned char byte) {
        const char f[4] = {3, 1, static_cast<char>(byte), static_cast<char>(3 ^ 1 ^ byte)};
        return std::string(f, 4);
    };
    // Relay 5 in the set: as the client read it (on), or as it is now (off).
    for (const bool wie_gelesen : {true, false}) {
        SCOPED_TRACE(wie_gelesen ? "relay 5 as read" : "relay 5 as now");
        client c(path);
        ASSERT_EQ(c.greeting.substr(0, 1), "O") << c.greeting;
        const http_antwort a =
            HTTP(d.port, "POST", "/api/cards/1/relays/5", R"({"state":"on","for":"1s"})");
        ASSERT_EQ(a.status, 200) << a.koerper;
        const std::string gelesen = c.ask(std::string("\x02\x01\x00\x03", 4));
        ASSERT_EQ(gelesen.size(), 6u) << d.log();
        const auto byte = static_cast<unsigned char>(gelesen[4]);
        ASSERT_NE(byte & 0x10, 0) << "read before the put-back";
        // The put-back, long after the read.
        ASSERT_TRUE(until([&] { return pattern(d, 1) == "00000000"; })) << d.log();
        const unsigned char wert =
            static_cast<unsigned char>((wie_gelesen ? byte : byte & ~0x10) | 0x04);
        const std::string antwort = c.ask(setzen(wert));
        if (wie_gelesen) {
            EXPECT_EQ(antwort, "Ecard 1: relay 5 changed since this run read the card; its set "
                               "would undo that");
            EXPECT_EQ(pattern(d, 1), "00000000");
        } else {
            EXPECT_EQ(antwort.size(), 6u) << antwort;
            EXPECT_EQ(pattern(d, 1), "00000100");
            ASSERT_EQ(c.ask(setzen(0)).size(), 6u);
        }
    }
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> frames = stop_sim(sim);
    // Relay 5 went on twice, by the pulses, and off twice, by their put-backs.
    int an = 0;
    for (const std::string &f : frames) {
        an +=
            f.compare(0, 5, "03 01") == 0 && (std::stoul(f.substr(6, 2), nullptr, 16) & 0x10) != 0;
    }
    EXPECT_EQ(an, 2);
}

// Idle connections are closed after a few seconds, so that they never take
// every place: a run finds one at once, and a run holding relays with --for
// (which connects again for the put-back) still puts them back.
TEST(Lent, IdleConnectionsAreClosedAfterAFewSeconds) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = socket_path(d.runtime_dir(), sim.device);
    run_result gehalten;
    std::thread halten([&] {
        gehalten = run_movelta({"-d", sim.device, "-r", "1", "-f", "7t", "--for", "4500ms"}, 20000);
    });
    // Its set on the chain: it holds no connection now.
    EXPECT_TRUE(until([&] {
        std::ifstream log(sim.log_path);
        const std::string alles((std::istreambuf_iterator<char>(log)),
                                std::istreambuf_iterator<char>());
        return alles.find("03 01 40 42") != std::string::npos;
    }));
    std::vector<std::unique_ptr<client>> idle;
    for (std::size_t i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<client>(path));
        EXPECT_EQ(idle.back()->greeting.substr(0, 1), "O") << i;
    }
    // Each sees the line hang up within a few seconds, with no one new asking.
    const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int geschlossen = 0;
    for (const auto &c : idle) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            bis - std::chrono::steady_clock::now());
        struct pollfd p = {c->fd, POLLIN, 0};
        char byte = 0;
        geschlossen += poll(&p, 1, static_cast<int>(std::max<long long>(rest.count(), 0))) == 1 &&
                       recv(c->fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    const run_result r = run_movelta({"-d", sim.device, "-r", "1", "-f", "3t"});
    halten.join();
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> frames = stop_sim(sim);
    EXPECT_EQ(geschlossen, 64);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(gehalten.status, 0) << gehalten.err;
    EXPECT_EQ(gehalten.out, com_line(sim.device) + "OK\nOK\n");
    ASSERT_FALSE(frames.empty());
    // Relay 7 back off, relay 3 left on.
    EXPECT_EQ(frames.back(), set_frame(1, 0x04));
}
