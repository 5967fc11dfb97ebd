// Both ends of a pseudo-terminal for in-process tests of the line.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

// Both ends of a pseudo-terminal; the device end raw, as a card line is.
struct pty_pair {
    int master = -1;
    int device = -1;
    std::string path;
    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        path = ptsname(master);
        device = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios raw;
        if (device >= 0 && tcgetattr(device, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(device, TCSANOW, &raw);
        }
    }
    ~pty_pair() {
        if (device >= 0) {
            close(device);
        }
        if (master >= 0) {
            close(master);
        }
    }
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;
};
