// What the machine itself adds to a figure, measured beside it: the same
// exchanges straight over a paced chain's pseudo-terminal (the wire and the
// pty's hand-over, no program, no service), and the machine's load.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// One exchange: the frame out, then answer_bytes back.
struct exchange {
    unsigned char frame[4];
    std::size_t answer_bytes;
};

// The exchanges' time in ms, or a negative value when the chain did not
// answer them whole within a second each.
inline double direct_ms(const std::string &device, const std::vector<exchange> &exchanges) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct termios t {};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B19200);
        tcsetattr(fd, TCSANOW, &t);
    }
    auto now = [] {
        struct timespec s {};
        clock_gettime(CLOCK_MONOTONIC, &s);
        return static_cast<double>(s.tv_sec) * 1e3 + static_cast<double>(s.tv_nsec) / 1e6;
    };
    const double start = now();
    bool whole = true;
    for (const exchange &e : exchanges) {
        if (!whole || write(fd, e.frame, 4) != 4) {
            whole = false;
            break;
        }
        std::vector<unsigned char> got(e.answer_bytes);
        std::size_t have = 0;
        while (whole && have < got.size()) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) {
                whole = false;
                break;
            }
            const ssize_t n = read(fd, got.data() + have, got.size() - have);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                whole = false;
            }
        }
    }
    const double ms = now() - start;
    close(fd);
    return whole ? ms : -1;
}

// "load 12.3 on 15 cores": beyond one runnable thread a core, every
// hand-over between threads may wait for a processor, and the tail is the
// machine's.
inline std::string load_text() {
    double one = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "re")) {
        if (std::fscanf(f, "%lf", &one) != 1) {
            one = -1;
        }
        std::fclose(f);
    }
    char text[64];
    std::snprintf(text, sizeof text, "load %.1f on %u cores", one,
                  std::thread::hardware_concurrency());
    return text;
}
