// A mosquitto broker of a test's own on 127.0.0.1, and a message published
// to it, for the tests and the benchmark that drive the service over MQTT.
// NEED_BROKER and SERVING are for gtest's tests alone.
#pragma once

#include "lauscher.h"
#include "netzserver.h"
#include "prozess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline const char *const broker_bin = "/usr/sbin/mosquitto";

// A broker of the test's own; stopped by its owner on every path.
class broker {
  public:
    // With a directory, the broker keeps its retained messages there across
    // a restart; zugang says who may connect and what they may do.
    explicit broker(int p = 0, const std::string &bleibend = "",
                    const std::string &zugang = "allow_anonymous true\n")
        : port(p > 0 ? p : free_port()) {
        dir_ = temp_dir();
        const std::string config = dir_ + "/mosquitto.conf";
        // As docs/mqtt.md configures it: without set_tcp_nodelay each message
        // may wait some 40 ms for an acknowledgement.
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nset_tcp_nodelay true\n"
                              << zugang
                              << (bleibend.empty() ? ""
                                                   : "persistence true\nautosave_interval 1\n"
                                                     "persistence_location " +
                                                         bleibend + "/\n");
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execl(broker_bin, broker_bin, "-c", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < bis) {
            const int s = connect_to(port);
            if (s >= 0) {
                close(s);
                laeuft = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~broker() {
        stop();
        std::remove((dir_ + "/mosquitto.conf").c_str());
        rmdir(dir_.c_str());
    }
    broker(const broker &) = delete;
    broker &operator=(const broker &) = delete;
    void stop() {
        if (pid_ > 0) {
            end_child(pid_, SIGTERM);
            pid_ = -1;
        }
    }
    const int port;
    bool laeuft = false; // it took a connection before its deadline

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

#define NEED_BROKER()                                                                              \
    if (access(broker_bin, X_OK) != 0 || access("/usr/bin/mosquitto_sub", X_OK) != 0) {            \
        GTEST_SKIP() << "mosquitto is not installed";                                              \
    }

// Published (QoS 1) and acknowledged by the broker when it returns.
inline void senden(int port, const std::string &thema, const std::string &text,
                   bool behalten = false) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_pub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-q",
                                     "1",
                                     "-t",
                                     thema,
                                     "-m",
                                     text};
    if (behalten) {
        argv.push_back("-r");
    }
    run_process(argv);
}

// Until the service serves its id: its status retained.
#define SERVING(port, base)                                                                        \
    do {                                                                                           \
        lauscher status_((port), std::string(base) + "/status");                                   \
        ASSERT_TRUE(status_.kam(std::string(base) + "/status online", 10000))                      \
            << status_.bereit() << " " << status_.zeilen().size() << "\n"                          \
            << d.log();                                                                            \
    } while (0)
