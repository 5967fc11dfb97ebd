// --list against a sysfs-like tree that the test builds: real ports with
// their by-id and by-path names and driver, and what is no port.
#include "abfangen.h"
#include "cli/liste.h"
#include "cli/movelta.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void dir(const std::string &path) {
    ASSERT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0);
}

void link_to(const std::string &target, const std::string &path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

std::string scratch() {
    char name[] = "/tmp/movelta-list-XXXXXX";
    return mkdtemp(name) != nullptr ? name : "";
}

} // namespace

TEST(PortList, DevicesTheirNamesAndDrivers) {
    const std::string root = scratch();
    ASSERT_FALSE(root.empty());
    const std::string sys = root + "/sys";
    const std::string dev = root + "/dev";
    // A USB adapter: the tty's device is the adapter's port, driven by ftdi_sio.
    dir(sys + "/devices/usb1/1-1/ttyUSB0");
    dir(sys + "/bus/usb-serial/drivers/ftdi_sio");
    link_to("../../../bus/usb-serial/drivers/ftdi_sio", sys + "/devices/usb1/1-1/ttyUSB0/driver");
    dir(sys + "/class/tty/ttyUSB0");
    link_to("../../../devices/usb1/1-1/ttyUSB0", sys + "/class/tty/ttyUSB0/device");
    // A UART with a chip behind it, and a legacy slot without one.
    dir(sys + "/devices/platform/serial8250");
    dir(sys + "/bus/platform/drivers/serial8250");
    link_to("../../../bus/platform/drivers/serial8250",
            sys + "/devices/platform/serial8250/driver");
    for (const char *name : {"ttyS0", "ttyS1"}) {
        dir(sys + "/class/tty/" + name);
        link_to("../../../devices/platform/serial8250", sys + "/class/tty/" + name + "/device");
    }
    file(sys + "/class/tty/ttyS0/type", "4\n");
    file(sys + "/class/tty/ttyS1/type", "0\n");
    // A virtual console: no device behind it.
    dir(sys + "/class/tty/tty1");
    dir(dev + "/serial/by-id");
    dir(dev + "/serial/by-path");
    file(dev + "/ttyUSB0", "");
    file(dev + "/ttyS0", "");
    link_to("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    link_to("../../ttyUSB0", dev + "/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
    link_to("../../ttyACM0", dev + "/serial/by-id/usb-gone-if00");

    std::string out;
    {
        captured_output captured;
        SCHNITTSTELLEN_AUFLISTEN(ausgabe, sys.c_str(), dev.c_str());
        out = captured.text();
        EXPECT_EQ(captured.errors(), "");
    }
    EXPECT_EQ(out, dev + "/ttyS0 serial8250\n" + dev + "/ttyUSB0 " + dev +
                       "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0 " + dev +
                       "/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0 ftdi_sio\n");

    // No port at all: nothing on standard output, a word for people.
    {
        captured_output captured;
        SCHNITTSTELLEN_AUFLISTEN(ausgabe, (root + "/nothing").c_str(), dev.c_str());
        EXPECT_EQ(captured.text(), "");
        EXPECT_EQ(captured.errors(), "Sindabor.bin: no serial ports found\n");
    }
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}
