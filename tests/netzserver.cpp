/*
 * Puts a ser2net or socat child process in front of a serial device, on ports of 127.0.0.1. Both
 * constructors follow one path: take a free port, set up the configuration or arguments, fork and
 * exec, then retry connect_to until the server accepts. A constructor that returns therefore means
 * clients may connect at once, and one whose server never answers ends the child and throws. The
 * child's pid is kept in the object, and its destructor ends the child through end_child.
 */
#include "netzserver.h"

#include "prozess.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

const char *const ser2net_bin = "/usr/sbin/ser2net";

bool has_ser2net() {
    return access(ser2net_bin, X_OK) == 0;
}

// Below the kernel's ephemeral range: a port given back is free again
// later only if no client's outgoing connection (or its TIME_WAIT) took it
// in between, and in a parallel run thousands of them come and go.
int free_port() {
    // The lower end of the ephemeral range, or Linux's usual 32768 when the file can't be opened
    // or parsed.
    int unten = 32768;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &unten) != 1) {
            unten = 32768;
        }
        std::fclose(f);
    }
    const int anfang = 10000;
    // With 32768 the draw covers 10000 to 32767. A range starting at 11000 or lower leaves too few
    // ports below it, so the draw then covers 10000 to 65535.
    if (unten <= anfang + 1000) {
        unten = 65536; // no room below: any port
    }
    // Seeded per thread from random_device, so that tests running in parallel draw different
    // sequences rather than trying the same ports in step.
    thread_local std::mt19937 zufall(std::random_device{}());
    for (int versuch = 0; versuch < 1000; ++versuch) {
        const int port = std::uniform_int_distribution<int>(anfang, unten - 1)(zufall);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            break;
        }
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // A successful bind shows that the port is free, and the socket is closed again without
        // listening. The port is not reserved: the caller has to bind it soon.
        const bool frei = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (frei) {
            return port;
        }
    }
    throw std::runtime_error("no free port");
}

// Leaves sin_port at 0, so the kernel picks the port and getsockname reads it back. Unlike
// free_port it hands over the open socket, so the port stays taken until the caller closes it. On
// failure port is left unchanged.
int listen_on_free_port(int &port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0) {
            close(s);
        }
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// One attempt without retry: a refused connection gives -1 straight away, which is what the
// start-up loops below rely on. The caller owns the returned descriptor and closes it.
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

ser2net_server::ser2net_server(const std::string &device, ser2net_config kind, int telnet, int raw)
    : dir_(temp_dir()), telnet_port(telnet > 0 ? telnet : free_port()),
      raw_port(raw > 0 ? raw : free_port()) {
    // The two connections differ in their accepter and port but name the same device. The kinds
    // build on each other: defaults has plain tcp, nodelay adds tcp(nodelay), and readme adds
    // chardelay: false to that.
    const std::string config = dir_ + "/ser2net.yaml";
    const bool readme = kind == ser2net_config::readme;
    const std::string tcp = kind == ser2net_config::defaults ? "tcp" : "tcp(nodelay)";
    const std::string options = readme ? "    options:\n      chardelay: false\n" : "";
    std::ofstream(config) << "connection: &rfc2217\n"
                             "    accepter: telnet(rfc2217),"
                          << tcp << ",127.0.0.1," << telnet_port << "\n    connector: serialdev,"
                          << device << ",19200n81,local\n"
                          << options
                          << "connection: &raw\n"
                             "    accepter: "
                          << tcp << ",127.0.0.1," << raw_port << "\n    connector: serialdev,"
                          << device << ",19200n81,local\n"
                          << options;
    const std::string pid_file = dir_ + "/pid"; // the child allocates nothing
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // With -n ser2net stays in the foreground, so pid_ remains the pid of the server itself
        // and stop() signals the right process.
        execl(ser2net_bin, ser2net_bin, "-n", "-u", "-c", config.c_str(), "-P", pid_file.c_str(),
              static_cast<char *>(nullptr));
        // _exit rather than exit: the child must not run the test's exit handlers or flush its
        // copied stdio buffers.
        _exit(127);
    }
    // Listening once both ports take a connection; a loaded machine (the
    // sanitizer's run beside other tests) may take seconds to start it.
    for (int port : {telnet_port, raw_port}) {
        int s = -1;
        // Up to 1000 attempts 10 ms apart, so roughly ten seconds for each port.
        for (int i = 0; i < 1000 && (s = connect_to(port)) < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (s < 0) {
            // A constructor that throws gets no destructor call, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("ser2net did not start");
        }
        close(s);
    }
}

// The server is ended before its files are removed. rmdir removes only an empty directory, so any
// further file put in dir_ needs its own removal here.
ser2net_server::~ser2net_server() {
    stop();
    std::remove((dir_ + "/ser2net.yaml").c_str());
    std::remove((dir_ + "/pid").c_str());
    rmdir(dir_.c_str());
}

// May be called more than once, as by a test and then by the destructor: pid_ is -1 after the
// first call, so a pid that has been reaped is never signalled again.
void ser2net_server::stop() {
    if (pid_ > 0) {
        end_child(pid_, SIGTERM);
        pid_ = -1;
    }
}

std::string ser2net_server::rfc2217() const {
    return "rfc2217://127.0.0.1:" + std::to_string(telnet_port);
}

std::string ser2net_server::raw() const {
    return "socket://127.0.0.1:" + std::to_string(raw_port);
}

bool socat_server::available() {
    return access("/usr/bin/socat", X_OK) == 0;
}

// Runs the command line found in page, so the documented line itself is what gets tested. If
// several lines begin with "socat ", the last one counts; a page that can't be read yields none
// and throws.
socat_server::socat_server(const std::string &page, const std::string &device) : port(free_port()) {
    std::ifstream text(page);
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("socat ", 0) == 0) {
            command = line;
        }
    }
    if (command.empty()) {
        throw std::runtime_error(page + " starts no socat");
    }
    std::vector<std::string> args;
    std::istringstream words(command);
    // Splits at white space only, without a shell: quotes in the page's line would reach socat as
    // they stand.
    for (std::string w; words >> w;) {
        std::size_t at;
        if ((at = w.find("/dev/ttyUSB0")) != std::string::npos) {
            w.replace(at, 12, device);
        }
        if ((at = w.find("TCP-LISTEN:2002")) != std::string::npos) {
            w.replace(at, 15, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1");
        }
        args.push_back(w);
    }
    // Taken only once args is complete, since a growing vector moves its strings and would leave
    // these pointers dangling.
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        execv("/usr/bin/socat", argv.data());
        _exit(127);
    }
    // Listening once it takes a connection; the child it forks for it ends
    // at the close.
    int s = -1;
    // At most 300 attempts 10 ms apart, about three seconds.
    for (int i = 0; i < 300 && (s = connect_to(port)) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s < 0) {
        end_child(pid_, SIGTERM);
        throw std::runtime_error("socat did not start: " + command);
    }
    close(s);
}

socat_server::~socat_server() {
    end_child(pid_, SIGTERM);
}

std::string socat_server::raw() const {
    return "socket://127.0.0.1:" + std::to_string(port);
}
