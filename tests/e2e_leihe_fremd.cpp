// The lent line's socket among sockets of others: a socket of the line's
// name that another user could have put there is never connected to, one
// that does not accept never holds a run up, and a normal user's service
// is found in that user's runtime directory.
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"

#include "link/leihe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string socket_name(const std::string &device) {
    struct stat info {};
    EXPECT_EQ(stat(device.c_str(), &info), 0);
    char name[64];
    LEIH_NAME(name, sizeof name, info.st_dev, info.st_ino);
    return name;
}

// A socket at path that no one listens on any more, as a service that was
// killed leaves it in the system's directory, which all runs share: removed,
// as the service itself replaces one. Its name is the test's own device's,
// so a listener that answers there is a fault.
void clear_stale(const std::string &path) {
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(probe, 0) << std::strerror(errno);
    const bool listens = connect(probe, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 ||
                         (errno != ECONNREFUSED && errno != ENOENT);
    const int why = errno;
    close(probe);
    EXPECT_FALSE(listens) << path << " is listened on: " << std::strerror(why);
    if (!listens && unlink(path.c_str()) != 0) {
        EXPECT_EQ(errno, ENOENT) << path << ": " << std::strerror(errno);
    }
}

// A listener bound at path; with full, its backlog is full (listen(0) and
// one connection that is never accepted), so that a blocking connect to it
// would wait for good.
struct squatter {
    int fd = -1;
    std::vector<int> waiting;
    std::string where;
    squatter(const std::string &path, bool full) : where(path) {
        clear_stale(path);
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        const auto *p = reinterpret_cast<const sockaddr *>(&a);
        EXPECT_EQ(bind(fd, p, sizeof a), 0) << path << ": " << std::strerror(errno);
        EXPECT_EQ(listen(fd, full ? 0 : 4), 0);
        while (full) {
            int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(c, p, sizeof a) != 0) {
                EXPECT_EQ(errno, EAGAIN);
                close(c);
                break;
            }
            waiting.push_back(c);
        }
    }
    ~squatter() {
        for (int c : waiting) {
            close(c);
        }
        close(fd);
        // Gone already where the test removed it; else not left to later runs.
        unlink(where.c_str());
    }
    squatter(const squatter &) = delete;
    squatter &operator=(const squatter &) = delete;
    // Whether anyone connected (for one that was not filled).
    bool was_connected() const {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            close(c);
        }
        return c >= 0;
    }
};

const struct passwd *nobody() {
    const struct passwd *p = getpwnam("nobody");
    EXPECT_NE(p, nullptr);
    return p;
}

std::string pattern(int port) {
    auto j = nlohmann::json::parse(HTTP(port, "GET", "/api/cards/1").koerper, nullptr, false);
    return j.is_object() && j["pattern"].is_string() ? j["pattern"].get<std::string>() : "?";
}

} // namespace

TEST(LentForeign, ASocketThatAnotherUserMayHavePutThereIsNeverConnectedTo) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to be another user";
    }
    const struct passwd *fremd = nobody();
    ASSERT_NE(fremd, nullptr);
    struct row {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool full;
    };
    for (const row &c : std::vector<row>{
             {"a directory of another user, backlog full", fremd->pw_uid, 0755, true},
             {"a directory of another user, backlog open", fremd->pw_uid, 0755, false},
             {"root's directory that everyone may write", 0, 0777, true},
             {"root's sticky directory that everyone may write", 0, 01777, false},
             {"root's directory that a foreign group may write", 0, 0775, false},
         }) {
        SCOPED_TRACE(c.what);
        sim_process sim = start_sim({"-R", "5"});
        // The service lends nothing: the foreign socket is the only one of
        // that name.
        setenv("RUNTIME_DIRECTORY", "/dev/null/none", 1);
        daemon_process d({"-d", sim.device, "--poll", "0"});
        unsetenv("RUNTIME_DIRECTORY");
        ASSERT_TRUE(d.ready()) << d.log();
        const std::string dir = temp_dir();
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.mode == 0775 ? fremd->pw_gid : 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        const std::string path = dir + "/" + socket_name(sim.device);
        squatter s(path, c.full);
        ASSERT_EQ(chown(path.c_str(), fremd->pw_uid, fremd->pw_gid), 0);

        run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
        EXPECT_FALSE(r.timed_out) << "a connect that waited for good";
        EXPECT_LT(r.seconds, 6.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Sindabor.bin: " + sim.device + " is held by process " +
                             std::to_string(d.pid()) + " (moveltad)\n");
        if (!c.full) {
            EXPECT_FALSE(s.was_connected());
        }
        EXPECT_EQ(d.stop(), 0);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
}

TEST(LentForeign, TheServiceIsFoundBesideAForeignSocketOfItsName) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to be another user";
    }
    const struct passwd *fremd = nobody();
    ASSERT_NE(fremd, nullptr);
    sim_process sim = start_sim({"-R", "5"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string dir = temp_dir();
    ASSERT_EQ(chown(dir.c_str(), fremd->pw_uid, fremd->pw_gid), 0);
    const std::string path = dir + "/" + socket_name(sim.device);
    squatter s(path, true);
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-f", "2t"});
    EXPECT_EQ(r.out, com_line(sim.device) + "OK\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pattern(d.port), "00000111");
    EXPECT_EQ(d.stop(), 0);
    unlink(path.c_str());
}

TEST(LentForeign, AListenerInTheSystemsDirectoryBeforeTheServiceHoldsUpNeither) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to write " << LEIH_VERZEICHNIS;
    }
    sim_process sim = start_sim({"-R", "5"});
    ASSERT_TRUE(mkdir(LEIH_VERZEICHNIS, 0755) == 0 || errno == EEXIST);
    const std::string path = std::string(LEIH_VERZEICHNIS) + "/" + socket_name(sim.device);
    squatter s(path, true);
    // The service in its default place, which that listener took first.
    setenv("RUNTIME_DIRECTORY", "", 1);
    daemon_process d({"-d", sim.device, "--poll", "0"});
    unsetenv("RUNTIME_DIRECTORY");
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_NE(d.log().find("the line is not lent: another process listens on " + path),
              std::string::npos)
        << d.log();
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 6.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Sindabor.bin: " + sim.device + " is held by process " +
                         std::to_string(d.pid()) + " (moveltad)\n");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(unlink(path.c_str()), 0) << "the listener's socket is not the service's to remove";
}

TEST(LentForeign, ANormalUsersServiceLendsInThatUsersRuntimeDirectory) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to be a normal user";
    }
    const struct passwd *user = nobody();
    ASSERT_NE(user, nullptr);
    sim_process sim = start_sim({"-R", "5"});
    // The user may open the device; /run/movelta is not the user's to write.
    ASSERT_EQ(chmod(sim.device.c_str(), 0666), 0);
    const std::string runtime = temp_dir();
    ASSERT_EQ(chown(runtime.c_str(), user->pw_uid, user->pw_gid), 0);
    const std::string log = temp_dir() + "/moveltad.log";
    const int port = free_port();
    pid_t service = fork();
    if (service == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 2) < 0 || setgroups(0, nullptr) != 0 ||
            setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) {
            _exit(125);
        }
        unsetenv("RUNTIME_DIRECTORY");
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        execl(MOVELTAD_BIN, MOVELTAD_BIN, "-d", sim.device.c_str(), "--poll", "0", "--listen",
              ("127.0.0.1:" + std::to_string(port)).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(service, 0);
    auto read_log = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string dir = runtime + "/movelta";
    EXPECT_TRUE(until([&] { return HTTP(port, "GET", "/healthz").status == 200; }, 10000))
        << read_log();
    const std::string said = read_log();
    const std::string reason = "line socket: cannot use " + std::string(LEIH_VERZEICHNIS) + ": ";
    EXPECT_NE(said.find(reason), std::string::npos) << said;
    EXPECT_EQ(said.find(reason), said.rfind(reason)) << "said once";
    EXPECT_NE(said.find("lends the line on " + dir + "/" + socket_name(sim.device)),
              std::string::npos)
        << said;

    // The user's own run, and root's, both through that service.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string as_user = "--reuid=" + std::to_string(user->pw_uid);
    run_result mine =
        run_process({"/usr/bin/setpriv", as_user, "--regid=" + std::to_string(user->pw_gid),
                     "--clear-groups", MOVELTA_BIN, "-d", sim.device, "-r", "1", "-f", "2t"});
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(mine.out, com_line(sim.device) + "OK\n");
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(pattern(port), "00000111");
    run_result roots = run_movelta({"-d", sim.device, "-r", "1", "-f", "3t"});
    EXPECT_EQ(roots.out, com_line(sim.device) + "OK\n");
    EXPECT_EQ(roots.status, 0) << roots.err;
    EXPECT_EQ(pattern(port), "00000011");
    EXPECT_EQ(end_child(service, SIGTERM), 0) << read_log();
    rmdir(dir.c_str());
    rmdir(runtime.c_str());
}

TEST(LentForeign, AHolderTheKernelCannotNameIsTakenOnlyIfItMayOpenTheDevice) {
    // A run in pid and network namespaces of its own: the kernel names the
    // service as process 0, so the listener's credentials decide; and it
    // lists none of the sockets here, so only the system's directory is
    // looked in.
    if (getuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and unshare, for namespaces";
    }
    const std::vector<std::string> in_own_namespace = {"/usr/bin/unshare", "--pid", "--fork",
                                                       "--mount-proc",     "--net", MOVELTA_BIN};
    ASSERT_TRUE(mkdir(LEIH_VERZEICHNIS, 0755) == 0 || errno == EEXIST);
    {
        sim_process sim = start_sim({"-R", "5"});
        setenv("RUNTIME_DIRECTORY", LEIH_VERZEICHNIS, 1);
        daemon_process d({"-d", sim.device, "--poll", "0"});
        unsetenv("RUNTIME_DIRECTORY");
        ASSERT_TRUE(d.ready()) << d.log();
        std::vector<std::string> argv = in_own_namespace;
        for (const char *a : {"-d", sim.device.c_str(), "-r", "1", "-f", "2t"}) {
            argv.emplace_back(a);
        }
        run_result r = run_process(argv);
        EXPECT_EQ(r.out, com_line(sim.device) + "OK\n");
        EXPECT_EQ(r.status, 0) << r.err << d.log();
        EXPECT_EQ(pattern(d.port), "00000111");
        EXPECT_EQ(d.stop(), 0);
    }
    // A listener of the name in the system's directory, as a user who may
    // not open the device: not the line.
    const struct passwd *fremd = nobody();
    ASSERT_NE(fremd, nullptr);
    sim_process sim = start_sim({"-R", "5"});
    ASSERT_EQ(chmod(sim.device.c_str(), 0600), 0);
    setenv("RUNTIME_DIRECTORY", "/dev/null/none", 1);
    daemon_process d({"-d", sim.device, "--poll", "0"});
    unsetenv("RUNTIME_DIRECTORY");
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string path = std::string(LEIH_VERZEICHNIS) + "/" + socket_name(sim.device);
    clear_stale(path);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t listener = fork();
    if (listener == 0) {
        int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // Bound where only root may write, listening as the other user.
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            setgid(fremd->pw_gid) != 0 || setuid(fremd->pw_uid) != 0 || listen(s, 4) != 0 ||
            write(ready[1], "!", 1) != 1) {
            _exit(3);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char got = 0;
    const bool listening = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    if (!listening) {
        ADD_FAILURE() << "the listener did not bind " << path << ": exit "
                      << end_child(listener, SIGTERM);
        return;
    }
    std::vector<std::string> argv = in_own_namespace;
    for (const char *a : {"-d", sim.device.c_str(), "-r", "1", "-g"}) {
        argv.emplace_back(a);
    }
    run_result r = run_process(argv);
    end_child(listener, SIGTERM);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Sindabor.bin: " + sim.device + " is held by a process outside this pid namespace\n");
    EXPECT_EQ(d.stop(), 0);
    unlink(path.c_str());
}
