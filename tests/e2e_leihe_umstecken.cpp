// A USB adapter unplugged and plugged again comes back as another node
// (another inode, often another minor): the service opens that one, holds
// it, and lends it, so that the program on any name of the new node runs
// through the service and never beside it. Here a chain on a pty behind a
// link is stopped, and a new one started on a new pty behind the same link.
#include "dienstprozess.h"
#include "leihname.h"
#include "prozess.h"

#include "link/leihe.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

bool online(const daemon_process &d) {
    const json j = json::parse(HTTP(d.port, "GET", "/api/cards").koerper, nullptr, false);
    return j.is_object() && j.value("online", false);
}

std::string pattern(const daemon_process &d, int card) {
    const json j = json::parse(HTTP(d.port, "GET", "/api/cards/" + std::to_string(card)).koerper,
                               nullptr, false);
    return j.is_object() && j["pattern"].is_string() ? j["pattern"].get<std::string>() : "?";
}

bool exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// What a second owner gets that opens the device itself: 0 if it could
// take the lock, else the errno (EWOULDBLOCK while the service holds it);
// and who holds the record lock beside it.
struct direkt {
    int fehler = -1;
    long halter = 0;
};

direkt direct_open(const std::string &device) {
    direkt d;
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        d.fehler = errno;
        return d;
    }
    d.fehler = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    struct flock frage {};
    frage.l_type = F_WRLCK;
    frage.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &frage) == 0 && frage.l_type != F_UNLCK) {
        d.halter = frage.l_pid;
    }
    close(fd);
    return d;
}

std::string reason(const daemon_process &d) {
    const json j = json::parse(HTTP(d.port, "GET", "/api/cards").koerper, nullptr, false);
    return j.is_object() && j["reason"].is_string() ? j["reason"].get<std::string>() : "";
}

// Another owner of the device, with both locks, as a program's run takes
// them; gives them up when it goes.
struct besitzer {
    int fd = -1;
    explicit besitzer(const std::string &device) {
        fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct flock satz {};
        satz.l_type = F_WRLCK;
        satz.l_whence = SEEK_SET;
        if (fd >= 0 && (flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_SETLK, &satz) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~besitzer() {
        weg();
    }
    besitzer(const besitzer &) = delete;
    besitzer &operator=(const besitzer &) = delete;
    void weg() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
};

// A socket file of that name whose process has gone: nothing listens.
bool leave_stale_socket(const std::string &path) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0) {
        close(s);
    }
    return ok;
}

// The chain on a new pty behind link, the old one stopped before: the
// service sees its line go and come back on another node.
struct umgesteckt {
    std::string dir = temp_dir();
    std::string link = dir + "/relays";
    sim_process alt = start_sim({"-R", "0", "-L", link});
    std::optional<sim_process> neu;
    std::string alter_name; // the socket lent for the old node

    ~umgesteckt() {
        unlink(link.c_str());
        rmdir(dir.c_str());
    }
    umgesteckt() = default;
    umgesteckt(const umgesteckt &) = delete;
    umgesteckt &operator=(const umgesteckt &) = delete;

    // Unplugged: the chain gone, its link with it; seen lost.
    bool abziehen(const daemon_process &d) {
        alter_name = socket_path(d.runtime_dir(), link);
        stop_sim(alt);
        return until([&] { return !online(d); });
    }
    // Plugged in again: a new pty, the link moved to it; seen back.
    bool anstecken(const daemon_process &d) {
        neu.emplace(start_sim({"-R", "0", "-L", link}));
        return until([&] { return online(d); }, 15000);
    }
    // The same, with vorher done to the new pty before the link leads to it.
    template <typename F> bool anstecken_nach(F vorher) {
        neu.emplace(start_sim({"-R", "0"}));
        return vorher(neu->device) && symlink(neu->device.c_str(), link.c_str()) == 0;
    }
};

} // namespace

// By its link and by its own name, the new node leads to the service,
// which holds it: a program that opens it itself is refused as busy.
TEST(LentReplug, TheNewNodeIsTheServicesAndLeadsToIt) {
    umgesteckt u;
    daemon_process d({"-d", u.link, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(exists(socket_path(d.runtime_dir(), u.link))) << d.log();
    ASSERT_TRUE(u.abziehen(d)) << d.log();
    ASSERT_TRUE(u.anstecken(d)) << d.log();
    ASSERT_NE(u.neu->device, u.alt.device);
    const direkt zweiter = direct_open(u.neu->device);
    const run_result per_link = run_movelta({"-d", u.link, "-r", "1", "-f", "1t"});
    const std::string nach_link = pattern(d, 1);
    const run_result per_name = run_movelta({"-d", u.neu->device, "-r", "1", "-f", "2t"});
    const std::string nach_name = pattern(d, 1);
    const bool neuer_name = exists(socket_path(d.runtime_dir(), u.neu->device));
    const bool alter_name = exists(u.alter_name);
    const pid_t dienst = d.pid();
    EXPECT_EQ(d.stop(), 0);
    const std::vector<std::string> frames = stop_sim(*u.neu);
    EXPECT_EQ(zweiter.fehler, EWOULDBLOCK) << "the new node is not locked";
    EXPECT_EQ(zweiter.halter, dienst);
    EXPECT_EQ(per_link.status, 0) << per_link.err;
    EXPECT_EQ(per_link.out, com_line(u.link) + "OK\n");
    EXPECT_EQ(per_name.status, 0) << per_name.err;
    EXPECT_EQ(per_name.out, com_line(u.neu->device) + "OK\n");
    // The service's own state followed: both runs went through it.
    EXPECT_EQ(nach_link, "00000001");
    EXPECT_EQ(nach_name, "00000011");
    EXPECT_TRUE(neuer_name);
    EXPECT_FALSE(alter_name) << "the old node's socket is still there";
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "03 01 03 01");
}

// The new node is lent before anything is sent to it: a program that
// finds it held by the service while the service scans a chain that does
// not answer is told the service has it, and has lost it.
TEST(LentReplug, TheNewNodeIsLentBeforeTheServiceSendsToIt) {
    umgesteckt u;
    daemon_process d({"-d", u.link, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(u.abziehen(d)) << d.log();
    u.neu.emplace(start_sim({"-R", "0", "-f", "silence", "-L", u.link}));
    // The service's scan on the new node.
    ASSERT_TRUE(wait_for_frames(*u.neu, 1, 15000)) << d.log();
    const bool gleich_da = exists(socket_path(d.runtime_dir(), u.neu->device));
    const run_result r = run_movelta({"-d", u.neu->device, "-r", "1", "-f", "1t"});
    const pid_t dienst = d.pid();
    EXPECT_EQ(d.stop(), 0);
    stop_sim(*u.neu);
    EXPECT_TRUE(gleich_da) << "the service scanned the new node before lending it";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Sindabor.bin: " + u.neu->device + " belongs to moveltad (pid " +
                              std::to_string(dienst) + "), which has lost it: ",
                          0),
              0u)
        << r.err;
}

// A socket of the new node's name that a dead process left is replaced,
// and the one found is the service's.
TEST(LentReplug, AStaleSocketOfTheNewNodesNameIsReplaced) {
    umgesteckt u;
    daemon_process d({"-d", u.link, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(u.abziehen(d)) << d.log();
    // Left by a process that died, before the link leads to the node.
    ASSERT_TRUE(u.anstecken_nach([&](const std::string &device) {
        return leave_stale_socket(socket_path(d.runtime_dir(), device));
    }));
    ASSERT_TRUE(until([&] { return online(d); }, 15000)) << d.log();
    const run_result r = run_movelta({"-d", u.neu->device, "-r", "1", "-f", "3t"});
    const std::string nachher = pattern(d, 1);
    EXPECT_EQ(d.stop(), 0);
    stop_sim(*u.neu);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nachher, "00000100");
}

// A new node that another owner holds when the service opens it is not
// the service's: nothing is sent to it, and the old node's socket, whose
// lock the service gave up, is gone. Once the other owner has let go, the
// service takes it and lends it.
TEST(LentReplug, ANewNodeHeldByAnotherIsWaitedForAndTheOldNameGoes) {
    umgesteckt u;
    daemon_process d({"-d", u.link, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(u.abziehen(d)) << d.log();
    std::unique_ptr<besitzer> anderer;
    ASSERT_TRUE(u.anstecken_nach([&](const std::string &device) {
        anderer = std::make_unique<besitzer>(device);
        return anderer->fd >= 0;
    }));
    const std::string gesucht = " is held by process " + std::to_string(getpid());
    ASSERT_TRUE(until([&] { return reason(d).find(gesucht) != std::string::npos; }, 15000))
        << reason(d) << "\n"
        << d.log();
    // The door's thread removes the old name once the line's thread has
    // told it the node went, which is before the reason shows; waited for.
    const bool alter_name = !until([&] { return !exists(u.alter_name); });
    const bool neuer_name = exists(socket_path(d.runtime_dir(), u.neu->device));
    const bool still = frames_logged(*u.neu) == 0;
    anderer->weg();
    const bool wieder = until([&] { return online(d); }, 15000);
    const run_result r = run_movelta({"-d", u.link, "-r", "1", "-f", "5t"});
    const std::string nachher = pattern(d, 1);
    EXPECT_EQ(d.stop(), 0);
    stop_sim(*u.neu);
    EXPECT_FALSE(alter_name) << "the old node's socket outlived its lock";
    EXPECT_FALSE(neuer_name);
    EXPECT_TRUE(still) << "the service wrote to a node another owner held";
    EXPECT_TRUE(wieder) << d.log();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nachher, "00010000");
}

// Two services on two lines, one of them replugged: each program reaches
// the service of its own line, never the other's.
TEST(LentReplug, TwoServicesKeepTheirOwnLines) {
    umgesteckt u;
    const std::string dir = temp_dir();
    const std::string link = dir + "/other";
    sim_process andere = start_sim({"-R", "0", "-L", link});
    daemon_process d({"-d", u.link, "--poll", "0"});
    daemon_process e({"-d", link, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(e.ready()) << e.log();
    ASSERT_TRUE(u.abziehen(d)) << d.log();
    ASSERT_TRUE(u.anstecken(d)) << d.log();
    const run_result hier = run_movelta({"-d", u.neu->device, "-r", "1", "-f", "1t"});
    const run_result dort = run_movelta({"-d", link, "-r", "1", "-f", "2t"});
    const std::string d_muster = pattern(d, 1);
    const std::string e_muster = pattern(e, 1);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(e.stop(), 0);
    stop_sim(*u.neu);
    stop_sim(andere);
    unlink(link.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(hier.status, 0) << hier.err;
    EXPECT_EQ(dort.status, 0) << dort.err;
    EXPECT_EQ(d_muster, "00000001");
    EXPECT_EQ(e_muster, "00000010");
}

// A service started while its device is not there lends it once it is.
TEST(LentReplug, ADeviceThatComesAfterTheStartIsLent) {
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    daemon_process d({"-d", link, "--poll", "0"});
    ASSERT_TRUE(d.ready(503)) << d.log();
    sim_process sim = start_sim({"-R", "0", "-L", link});
    ASSERT_TRUE(until([&] { return online(d); }, 15000)) << d.log();
    const run_result r = run_movelta({"-d", link, "-r", "1", "-f", "4t"});
    const std::string nachher = pattern(d, 1);
    EXPECT_EQ(d.stop(), 0);
    stop_sim(sim);
    unlink(link.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nachher, "00001000");
}
