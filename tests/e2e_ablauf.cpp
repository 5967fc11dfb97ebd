// The command line end to end: parsing, immediate outputs, job order and the
// exit status, against the real binary.
#include "faelle.h"
#include "prozess.h"

#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// The help as it must print, with the build's version in its two places.
static std::string help_text() {
    std::ifstream in(MOVELTA_TEST_DATA "/hilfe.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Cuts the first 9 characters and the last one off the line: of 15 characters, substr(9, 5)
    // keeps those at 9 to 13.
    const std::string version = version_line.substr(9, version_line.size() - 10);
    // Each pass searches from the start again and replaces one 9-character mark, so the loop ends
    // once none is left; the version must not contain the mark itself.
    for (std::size_t at; (at = text.find("@VERSION@")) != std::string::npos;) {
        text.replace(at, 9, version);
    }
    return text;
}

static const std::string default_com = "COM Port: \"/dev/ttyS0\"\n";

class Driver : public testing::TestWithParam<e2e_case> {};

// Each row gives its arguments, expected output, exit status and frames on the line. In
// set_runs_before_get_and_switch, -s comes last but is sent first: 11110000 is f0, closed by the
// check byte 03 ^ 01 ^ f0 = f2. Then -g reads, and -f reads again and toggles relay 1: f0 ^ 01 =
// f1.
TEST_P(Driver, Runs) {
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(CommandLine, Driver, testing::Values(
    e2e_case{"version", {}, {"-v"}, version_line + default_com, 0, {}},
    e2e_case{"version_twice", {}, {"-v", "-v"},
        version_line + version_line + default_com, 0, {}},
    e2e_case{"empty_device_is_an_open_failure", {}, {"-d", "", "-r", "1", "-g"},
        "COM Port: \"\"\nFehler beim oeffnen von \"\"!\n" + fatal_lines, 1, {},
        "No such file or directory"},
    e2e_case{"last_device_wins", {}, {"-d", "/dev/null-first", "-d", "{dev}"}, com_dev, 0, {}},
    e2e_case{"device_after_jobs", {"-R", "5"}, {"-r", "1", "-g", "-d", "{dev}"},
        com_dev + relay_lines(0x05), 0, {"02 01 00 03"}},
    e2e_case{"card_leading_zeros", {"-R", "5"}, {"-d", "{dev}", "-r", "001", "-g"},
        com_dev + relay_lines(0x05), 0, {"02 01 00 03"}},
    e2e_case{"card_255", {"-n", "255", "-R", "0,0,0"}, {"-d", "{dev}", "-r", "255", "-g"},
        com_dev + "Relais 1 = aus\nRelais 2 = aus\nRelais 3 = aus\nRelais 4 = aus\n"
              "Relais 5 = aus\nRelais 6 = aus\nRelais 7 = aus\nRelais 8 = aus\n",
        0, {"02 ff 00 fd"}},
    // No card has address 0, so the chain hands the frame back unchanged.
    e2e_case{"card_0_is_asked", {}, {"-d", "{dev}", "-r", "0", "-g"},
        com_dev + "Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n" + fatal_lines, 1,
        {"02 00 00 02"}},
    e2e_case{"last_card_wins", {"-n", "2", "-R", "0,5"}, {"-d", "{dev}", "-r", "1", "-r", "2", "-g"},
        com_dev + relay_lines(0x05), 0, {"02 02 00 00"}},
    e2e_case{"set_runs_before_get_and_switch", {},
        {"-d", "{dev}", "-r", "1", "-f", "1t", "-g", "-s", "11110000"},
        com_dev + "OK\n" +
            "Relais 1 = aus\nRelais 2 = aus\nRelais 3 = aus\nRelais 4 = aus\n"
            "Relais 5 = ein\nRelais 6 = ein\nRelais 7 = ein\nRelais 8 = ein\n" + "OK\n",
        0, {"03 01 f0 f2", "02 01 00 03", "02 01 00 03", "03 01 f1 f3"}},
    e2e_case{"missing_device", {}, {"-d", "/dev/ttyS9-movelta-none", "-r", "1", "-g"},
        "COM Port: \"/dev/ttyS9-movelta-none\"\n"
        "Fehler beim oeffnen von \"/dev/ttyS9-movelta-none\"!\n" + fatal_lines,
        1, {}, "No such file or directory"}
), case_name());
// clang-format on

TEST(Help, PrintsBothHalvesBeforeTheComLine) {
    const std::string help = help_text();
    // A data file that could not be opened yields an empty text, which stops here with a count of
    // 0.
    ASSERT_EQ(std::count(help.begin(), help.end(), '\n'), 56);

    run_result once = run_movelta({"-h"});
    EXPECT_EQ(once.out, help + default_com);
    EXPECT_EQ(once.status, 0);

    // -h and -v print once for each time they are given, in the order given, while the COM line
    // comes once, after them all.
    run_result twice = run_movelta({"-h", "-v", "-h"});
    EXPECT_EQ(twice.out, help + version_line + help + default_com);
}

TEST(Permission, HintNamesTheGroupThatOwnsTheDevice) {
    const struct group *dialout = getgrnam("dialout");
    // Root is needed to hand the device to another group and to start the program under another
    // user.
    if (geteuid() != 0 || dialout == nullptr || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root, a dialout group and setpriv";
    }
    // Without --clear-groups the run would keep root's supplementary groups, and dialout among
    // them would let the open succeed.
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups"};
    // Tries the binary under the same ids first, since a build below a private directory would
    // fail to start and look like a failed test.
    std::vector<std::string> probe = as_nobody;
    probe.insert(probe.end(), {"/bin/test", "-x", MOVELTA_BIN});
    if (run_process(probe).status != 0) {
        GTEST_SKIP() << "the build is not reachable for an unprivileged user";
    }
    // As udev sets up a serial device: root's, group dialout, 0660.
    sim_process sim = start_sim({});
    ASSERT_EQ(chown(sim.device.c_str(), 0, dialout->gr_gid), 0);
    // User 65534 is neither the owner nor in the group, and 0660 leaves nothing for others, so the
    // open must be refused.
    ASSERT_EQ(chmod(sim.device.c_str(), 0660), 0);

    std::vector<std::string> run = as_nobody;
    run.insert(run.end(), {MOVELTA_BIN, "-d", sim.device, "-r", "1", "-g"});
    run_result r = run_process(run);
    std::vector<std::string> frames = stop_sim(sim);

    EXPECT_EQ(r.out, com_line(sim.device) + "Fehler beim oeffnen von \"" + sim.device + "\"!\n" +
                         fatal_lines);
    EXPECT_EQ(r.status, 1);
    // The system's reason and the hint belong on standard error; standard output, compared in full
    // above, has no room for them.
    EXPECT_NE(r.err.find(sim.device + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("group 'dialout'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usermod -aG dialout"), std::string::npos) << r.err;
    // The -g would have sent a query had the device been opened, so an empty record shows that
    // nothing reached the line.
    EXPECT_TRUE(frames.empty());
}
