// The line's set-up on a real pseudo-terminal.
#include "link/leitung.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

TEST(LowLatency, RequestIsHarmlessWhereUnsupported) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int device = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(device, &before), 0);
    cfmakeraw(&before);
    ASSERT_EQ(tcsetattr(device, TCSANOW, &before), 0);

    EXPECT_FALSE(LEITUNG_LATENZ_SENKEN(device));

    // The line still works and its settings are untouched.
    struct termios after;
    ASSERT_EQ(tcgetattr(device, &after), 0);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    ASSERT_EQ(write(master, "ab", 2), 2);
    char got[2] = {};
    usleep(10000);
    EXPECT_EQ(read(device, got, 2), 2);
    close(device);
    close(master);
}

TEST(LowLatency, RequestOnANonTerminalFails) {
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(LEITUNG_LATENZ_SENKEN(fd));
    close(fd);
}
