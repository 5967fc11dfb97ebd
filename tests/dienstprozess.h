// moveltad as a child process, and one HTTP request at a time to it: for
// the end-to-end tests and the benchmark.
#pragma once

#include "netzserver.h"
#include "prozess.h"
#include "systemfehler.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct http_antwort {
    int status = 0;
    std::string kopf;
    std::string koerper;
};

// A request as raw bytes on a connection of its own, and the answer to it;
// status 0 if none came back.
// With von, from that loopback address.
inline http_antwort HTTP_ROH(int port, const std::string &anfrage, const char *von = nullptr) {
    http_antwort a;
    int s = -1;
    if (von == nullptr) {
        s = connect_to(port);
    } else {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in hier {};
        hier.sin_family = AF_INET;
        inet_pton(AF_INET, von, &hier.sin_addr);
        struct sockaddr_in dort {};
        dort.sin_family = AF_INET;
        dort.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &dort.sin_addr);
        if (s >= 0 && (bind(s, reinterpret_cast<sockaddr *>(&hier), sizeof hier) != 0 ||
                       connect(s, reinterpret_cast<sockaddr *>(&dort), sizeof dort) != 0)) {
            close(s);
            s = -1;
        }
    }
    if (s < 0) {
        return a;
    }
    if (send(s, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(anfrage.size())) {
        close(s);
        return a;
    }
    std::string alles;
    char puffer[4096];
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            break;
        }
        ssize_t n = recv(s, puffer, sizeof puffer, 0);
        if (n <= 0) {
            break;
        }
        alles.append(puffer, static_cast<std::size_t>(n));
    }
    close(s);
    std::size_t ende = alles.find("\r\n\r\n");
    if (alles.compare(0, 9, "HTTP/1.1 ") != 0 || ende == std::string::npos) {
        return a;
    }
    a.status = std::stoi(alles.substr(9, 3));
    a.kopf = alles.substr(0, ende);
    a.koerper = alles.substr(ende + 4);
    return a;
}

// One request on a connection of its own; status 0 if none came back.
// With von, from that loopback address.
inline http_antwort HTTP(int port, const std::string &methode, const std::string &pfad,
                         const std::string &koerper = "", const std::string &mehr_kopf = "",
                         const char *von = nullptr) {
    return HTTP_ROH(port,
                    methode + " " + pfad + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + mehr_kopf +
                        "Content-Length: " + std::to_string(koerper.size()) + "\r\n\r\n" + koerper,
                    von);
}

// The daemon as a child process; stopped by its owner on every path.
class daemon_process {
  public:
    // With ohne, that system call fails with ENOSYS in the daemon.
    explicit daemon_process(std::vector<std::string> args, const std::string &adresse = "127.0.0.1",
                            long ohne = -1)
        : args_(std::move(args)), adresse_(adresse), ohne_(ohne) {
        dir_ = temp_dir();
        log_ = dir_ + "/moveltad.log";
        // The environment as it is now, for a start again later too; its
        // line's socket in a directory of its own, unless the test names one.
        for (char **e = environ; *e != nullptr; ++e) {
            umgebung_.emplace_back(*e);
        }
        if (std::getenv("RUNTIME_DIRECTORY") == nullptr) {
            umgebung_.push_back("RUNTIME_DIRECTORY=" + dir_);
        }
        starten();
    }
    ~daemon_process() {
        stop();
    }
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;

    // Waits until it answers /healthz with want (200: the line is up). A
    // port that another test took between its choice and the daemon's
    // bind is chosen again.
    bool ready(int want = 200) {
        for (int i = 0; i < 500; ++i) {
            if (HTTP(port, "GET", "/healthz").status == want && listens()) {
                return true;
            }
            int raw = 0;
            if (pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                if (log().find("Address already in use") == std::string::npos || ++neu_ > 3) {
                    return false;
                }
                starten();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // SIGTERM and the exit status (or 128 + signal).
    int stop() {
        if (pid_ <= 0) {
            return status_;
        }
        // A daemon that does not stop within 10 s is killed: its status
        // then says so (137).
        status_ = end_child(pid_, SIGTERM);
        pid_ = -1;
        return status_;
    }
    // Nothing once it has gone: kill(-1) would signal every process there is.
    void kill9() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The signal to it while it runs; false, and nothing sent, once it has gone.
    bool signal(int signal_number) const {
        return pid_ > 0 && kill(pid_, signal_number) == 0;
    }
    std::string log() const {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    pid_t pid() const {
        return pid_;
    }
    // Where it keeps its line's socket, unless the test set RUNTIME_DIRECTORY.
    const std::string &runtime_dir() const {
        return dir_;
    }

    int port = 0;

  private:
    // Whether the socket listening on port is this daemon's: another test's
    // daemon may have taken the port first, and answer in its place. After
    // the state come the queues, the timer, retransmits, uid and timeout,
    // then the inode.
    bool listens() const {
        std::ifstream tcp("/proc/net/tcp");
        std::string zeile, inode;
        std::getline(tcp, zeile);
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port));
        while (inode.empty() && std::getline(tcp, zeile)) {
            std::istringstream felder(zeile);
            std::string nr, lokal, fern, zustand, skip;
            felder >> nr >> lokal >> fern >> zustand;
            if (zustand == "0A" && lokal.size() > 5 && lokal.substr(lokal.size() - 5) == hex) {
                for (int k = 0; k < 5; ++k) {
                    felder >> skip;
                }
                felder >> inode;
            }
        }
        if (inode.empty() || pid_ <= 0) {
            return false;
        }
        const std::string ziel = "socket:[" + inode + "]";
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd/";
        for (int fd = 0; fd < 64; ++fd) {
            char link[64];
            ssize_t n = readlink((fds + std::to_string(fd)).c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == ziel) {
                return true;
            }
        }
        return false;
    }

    void starten() {
        port = free_port();
        std::vector<std::string> args = args_;
        args.insert(args.begin(), MOVELTAD_BIN);
        args.push_back("--listen");
        args.push_back(adresse_ + ":" + std::to_string(port));
        // Made before the fork: the child allocates nothing (see exec_child).
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : umgebung_) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            if (ohne_ >= 0 && !fail_syscall(ohne_, ENOSYS)) {
                _exit(125);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    std::vector<std::string> args_;
    std::string adresse_;
    long ohne_ = -1;
    std::vector<std::string> umgebung_;
    int neu_ = 0; // starts again on another port
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

#ifdef LANGSAM_SYNC_SO
// While it lives, a daemon started gets a disk slow to sync: each of its
// fsyncs waits ms first, as a busy disk makes it wait.
class slow_disk {
  public:
    explicit slow_disk(int ms) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        asan_ = asan != nullptr ? asan : "";
        setenv("LD_PRELOAD", LANGSAM_SYNC_SO, 1);
        setenv("LANGSAM_SYNC_MS", std::to_string(ms).c_str(), 1);
        setenv("ASAN_OPTIONS", (asan_ + ":verify_asan_link_order=0").c_str(), 1);
    }
    ~slow_disk() {
        unsetenv("LD_PRELOAD");
        unsetenv("LANGSAM_SYNC_MS");
        if (asan_.empty()) {
            unsetenv("ASAN_OPTIONS");
        } else {
            setenv("ASAN_OPTIONS", asan_.c_str(), 1);
        }
    }
    slow_disk(const slow_disk &) = delete;
    slow_disk &operator=(const slow_disk &) = delete;

  private:
    std::string asan_;
};
#endif

// The set frames among the chain's frames.
inline std::vector<std::string> sets_only(const std::vector<std::string> &frames) {
    std::vector<std::string> out;
    for (const std::string &f : frames) {
        if (f.compare(0, 2, "03") == 0) {
            out.push_back(f);
        }
    }
    return out;
}

// A connection that asked for the event stream and has its first events.
inline int open_stream(int port, const std::string &von = "127.0.0.1",
                       const std::string &mehr_kopf = "") {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, von.c_str(), &a.sin_addr);
    struct sockaddr_in b {};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
        if (s >= 0) {
            close(s);
        }
        return -1;
    }
    const std::string r = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + mehr_kopf + "\r\n";
    std::string got;
    char puffer[4096];
    if (send(s, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size())) {
        while (got.find("event: line") == std::string::npos &&
               got.find("\r\n\r\n{") == std::string::npos) {
            struct pollfd p = {s, POLLIN, 0};
            ssize_t n;
            if (poll(&p, 1, 5000) != 1 || (n = recv(s, puffer, sizeof puffer, 0)) <= 0) {
                break;
            }
            got.append(puffer, static_cast<std::size_t>(n));
        }
    }
    if (got.compare(0, 12, "HTTP/1.1 200") != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads a stream until text has come (ms at most); what came.
inline std::string read_until(int s, const std::string &text, int ms = 5000) {
    std::string got;
    char puffer[4096];
    const auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < bis) {
        struct pollfd p = {s, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 100) == 1 && (n = recv(s, puffer, sizeof puffer, 0)) > 0) {
            got.append(puffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

// Waits up to ms for what() to hold.
template <typename F> bool until(F what, int ms = 5000) {
    auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!what()) {
        if (std::chrono::steady_clock::now() > bis) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A chain of 200 paced cards whose line is held by an interlock's dead
// time on card 200 (3 s): requests made meanwhile wait together behind it.
// Card 200's frames are the hold's, not a test's (sets()).
// With more, the test's own settings.
inline std::string busy_config(const std::string &more) {
    const std::string path = temp_dir() + "/busy.toml";
    std::ofstream(path) << "[[interlock]]\nrelays = [\"200/1\", \"200/2\"]\ndead_time = \"3s\"\n"
                        << more;
    return path;
}

struct busy_line {
    explicit busy_line(const std::string &more = "")
        : d({"-d", sim.device, "--poll", "0", "--trust", "1h", "--config", busy_config(more)}) {}
    busy_line(const busy_line &) = delete;
    busy_line &operator=(const busy_line &) = delete;

    sim_process sim = start_sim({"-n", "200", "-p"});
    daemon_process d;
    std::vector<http_antwort> antworten;
    std::vector<std::thread> clients;
    http_antwort halter;

    // The requests sent while the dead time holds the line (a PUT where
    // the path is a value's, else a POST), each from its address in von
    // where given; true once all wait.
    bool waiting(const std::vector<std::pair<std::string, std::string>> &requests,
                 const std::vector<const char *> &von = {}) {
        if (!halten()) {
            return false;
        }
        // One after another, each in the queue before the next: their order
        // is the queue's.
        antworten.resize(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            senden(requests, i, i < von.size() ? von[i] : nullptr);
            if (!wartend(i + 1)) {
                return false;
            }
        }
        return true;
    }
    // The same for a flood: all but the last sent at once, in no order,
    // then the last once they wait, so that it is the latest. A loaded
    // machine takes long for a request and its count in turn, and the dead
    // time would end before a long flood were in.
    bool flood_waiting(const std::vector<std::pair<std::string, std::string>> &requests) {
        if (!halten() || requests.empty()) {
            return false;
        }
        antworten.resize(requests.size());
        for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
            senden(requests, i, nullptr);
        }
        if (!wartend(requests.size() - 1)) {
            return false;
        }
        senden(requests, requests.size() - 1, nullptr);
        return wartend(requests.size());
    }
    // 200/2 on, then 200/1: 200/2 goes off, and the dead time begins.
    bool halten() {
        if (!d.ready(200) ||
            HTTP(d.port, "PUT", "/api/cards/200/relays/2/value", "1").status != 200) {
            return false;
        }
        clients.emplace_back(
            [this] { halter = HTTP(d.port, "PUT", "/api/cards/200/relays/1/value", "1"); });
        // Known by the frame itself, not by a count: a start that took an
        // exchange more (a scan tried again) shifts every count.
        return until([this] { return last_frame() == dead_time_begins; });
    }
    // Request i sent from its thread (a PUT where the path is a value's,
    // else a POST), from quelle where given.
    void senden(const std::vector<std::pair<std::string, std::string>> &requests, std::size_t i,
                const char *quelle) {
        clients.emplace_back([this, i, ziel = requests[i].first, k = requests[i].second, quelle] {
            const bool wert = ziel.find("/value") != std::string::npos;
            antworten[i] = HTTP(d.port, wert ? "PUT" : "POST", ziel, k, "", quelle);
        });
    }
    // True once n requests wait.
    bool wartend(std::size_t n) {
        const std::string zeile = "\nmovelta_requests_waiting " + std::to_string(n) + "\n";
        return until([&] {
            return HTTP(d.port, "GET", "/metrics").koerper.find(zeile) != std::string::npos;
        });
    }
    // 200/2 off: the frame after which the dead time holds the line.
    static constexpr const char *dead_time_begins = "03 c8 00 cb";
    std::string last_frame() const {
        std::ifstream log(sim.log_path);
        std::string last;
        for (std::string zeile; std::getline(log, zeile);) {
            last = zeile;
        }
        return last;
    }
    // The set frames of the tests' requests: those of card 200 hold the line.
    static std::vector<std::string> sets(const std::vector<std::string> &frames) {
        std::vector<std::string> out;
        for (const std::string &f : sets_only(frames)) {
            if (f.compare(0, 5, "03 c8") != 0) {
                out.push_back(f);
            }
        }
        return out;
    }
    void answered() {
        for (std::thread &t : clients) {
            t.join();
        }
        clients.clear();
    }
    ~busy_line() {
        answered();
    }
};
