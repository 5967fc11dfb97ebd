// Both ends of a pseudo-terminal for in-process tests of the line, and a
// fixture that makes it the run's line.
#pragma once

#include "cli/movelta.h"
#include "link/leitung.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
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

// A test with a line of its own on the device end of a pty, which is also
// the program's line for the program's commands; both closed again after
// each test.
class pty_line : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(pty.device, 0);
        saved_ = comport;
        comport = pty.path.c_str();
        linie.geraet = comport;
        line.geraet = comport;
    }
    void TearDown() override {
        LEITUNG_SCHLIESSEN(line);
        LEITUNG_SCHLIESSEN(linie);
        comport = saved_;
        linie.geraet = comport;
    }
    pty_pair pty;
    leitung line;
    const char *saved_ = nullptr;
};
