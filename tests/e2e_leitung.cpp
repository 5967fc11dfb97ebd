// The line end to end: what is refused before a byte is written, output
// that cannot be written, a suspended line, one open per run, and the
// line's own settings back after every kind of end.
#include "prozess.h"
#include "systemfehler.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string open_failed(const std::string &path) {
    return com_line(path) + "Fehler beim oeffnen von \"" + path + "\"!\n" + fatal_lines;
}

bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

} // namespace

TEST(NotATerminal, FileNullAndFifoAreRefusedUnwritten) {
    std::string dir = temp_dir();
    const std::string file = dir + "/notes.txt";
    const std::string fifo = dir + "/fifo";
    { std::ofstream(file) << "first line\nsecond line\n"; }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Holding a reader open, to see whether anything was written into it.
    int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);

    for (const std::string &path : {file, std::string("/dev/null"), fifo}) {
        SCOPED_TRACE(path);
        for (const std::vector<std::string> &job :
             {std::vector<std::string>{"-r", "1", "-g"}, {"-r", "1", "-s", "11111111"}, {"-i"}}) {
            std::vector<std::string> args = {"-d", path};
            args.insert(args.end(), job.begin(), job.end());
            run_result r = run_movelta(args);
            EXPECT_EQ(r.out, open_failed(path));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(has(r.err, path + ": not a terminal")) << r.err;
        }
    }
    EXPECT_EQ(file_content(file), "first line\nsecond line\n");
    char got[16];
    EXPECT_LE(read(fifo_reader, got, sizeof got), 0) << "bytes went into the FIFO";
    close(fifo_reader);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

struct output_case {
    const char *name;
    run_setup setup;
    const char *reason;
};

TEST(StandardOutput, UnwritableOutputFailsTheRunAndNeverReachesTheLine) {
    run_setup closed;
    closed.close_stdout = true;
    run_setup full;
    full.stdout_path = "/dev/full";
    run_setup reader_gone;
    reader_gone.stdout_reader_gone = true;
    reader_gone.ignore_sigpipe = true;
    for (const output_case &c : {output_case{"closed", closed, "Bad file descriptor"},
                                 output_case{"full", full, "No space left on device"},
                                 output_case{"reader_gone", reader_gone, "Broken pipe"}}) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string> &job :
             {std::vector<std::string>{"-r", "1", "-g"}, {"-i", "-r", "1", "-f", "1t"}}) {
            sim_process sim = start_sim({"-R", "5"});
            std::vector<std::string> args = {"-d", sim.device};
            args.insert(args.end(), job.begin(), job.end());
            run_result r = run_movelta(args, 10000, c.setup);
            std::vector<std::string> frames = stop_sim(sim);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(has(r.err, std::string("standard output: ") + c.reason)) << r.err;
            // The jobs were done; only the program's frames are on the line.
            if (job[0] == "-i") {
                EXPECT_EQ(frames, (std::vector<std::string>{init_frame, init_frame, get_card_1,
                                                            "03 01 04 06"}));
            } else {
                EXPECT_EQ(frames, std::vector<std::string>{get_card_1});
            }
        }
    }
}

TEST(StandardError, AClosedStandardErrorNeverReachesTheLine) {
    // Started with descriptor 2 closed, the run must not open the device
    // there: its reason (no card 2) would go out on the card line.
    run_setup closed;
    closed.close_stderr = true;
    sim_process sim = start_sim({"-R", "5"});
    run_result r = run_movelta({"-d", sim.device, "-r", "2", "-g"}, 10000, closed);
    std::vector<std::string> frames = stop_sim(sim);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, com_line(sim.device) +
                         "Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n" +
                         fatal_lines);
    EXPECT_EQ(frames, std::vector<std::string>{"02 02 00 00"});
}

TEST(SuspendedLine, SendFailsWithinItsBudgetAndFreesTheLine) {
    sim_process sim = start_sim({"-R", "5"});
    int other = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(tcflow(other, TCOOFF), 0);

    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    EXPECT_EQ(r.out, com_line(sim.device) + "Fehler beim Senden!\n" + fatal_lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "did not take the frame within 1000 ms")) << r.err;
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 4.0);

    // The lock went with the run: the next one gets the line at once.
    ASSERT_EQ(tcflow(other, TCOON), 0);
    close(other);
    run_result next = run_movelta({"-d", sim.device, "-r", "1", "-g"});
    EXPECT_EQ(next.out, com_line(sim.device) + relay_lines(0x05));
    EXPECT_LT(next.seconds, 1.0);
    EXPECT_EQ(stop_sim(sim), std::vector<std::string>{get_card_1});
}

// Every job of one run through one descriptor: nothing to leak, one lock.
TEST(OneOpen, AllJobsOfARunShareOneDescriptor) {
    const std::vector<std::string> jobs = {"-i", "-r", "1", "-s", "1111xxxx", "-g", "-f", "1t"};
    const std::string expected_tail = twice(scan_count(1) + scan_card(1, 1, 0) + closing_ok) +
                                      "OK\n" + relay_lines(0xf5) + "OK\n";
#ifndef __SANITIZE_ADDRESS__
    // The sanitizers' runtime needs descriptors of its own; the trace below
    // still counts the opens there.
    {
        // 0 to 2 and the line: a second descriptor would not fit.
        sim_process sim = start_sim({"-R", "5"});
        std::vector<std::string> args = {"-d", sim.device};
        args.insert(args.end(), jobs.begin(), jobs.end());
        run_setup tight;
        tight.max_files = 4;
        run_result r = run_movelta(args, 10000, tight);
        stop_sim(sim);
        EXPECT_EQ(r.out, com_line(sim.device) + expected_tail) << r.err;
        EXPECT_EQ(r.status, 0);
    }
#endif
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    sim_process sim = start_sim({"-R", "5"});
    std::string dir = temp_dir();
    const std::string trace = dir + "/trace";
    std::vector<std::string> argv = {
        "/usr/bin/strace", "-f", "-qq",     "-e", "trace=open,openat", "-o", trace,
        MOVELTA_BIN,       "-d", sim.device};
    argv.insert(argv.end(), jobs.begin(), jobs.end());
    run_result r = run_process(argv);
    stop_sim(sim);
    EXPECT_EQ(r.out, com_line(sim.device) + expected_tail);
    std::ifstream in(trace);
    int opens = 0;
    for (std::string line; std::getline(in, line);) {
        opens += has(line, "\"" + sim.device + "\"");
    }
    EXPECT_EQ(opens, 1);
    unlink(trace.c_str());
    rmdir(dir.c_str());
}

namespace {

// Settings nothing like the card line's, without echo, so that the chain
// on the other end is not answered by the line itself.
void set_odd_settings(int fd) {
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag = CS7 | PARENB | CREAD;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

void expect_same_settings(int fd, const struct termios &before) {
    struct termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

struct restore_case {
    const char *name;
    std::vector<std::string> sim;
    std::vector<std::string> args;
    int status;
    int signal_after_ms = -1;
};

} // namespace

TEST(PreviousSettings, AreBackAfterEveryKindOfEnd) {
    const std::vector<restore_case> cases = {
        {"success", {}, {"-r", "1", "-s", "0000000t", "-g"}, 0},
        {"card_silent", {"-f", "silence"}, {"-r", "1", "-g"}, 1},
        {"short_answer", {"-f", "cut=3"}, {"-r", "1", "-g"}, 1},
        // A run terminated in the middle of a hold: it is still running at
        // the signal, however loaded the machine.
        {"terminated", {}, {"-r", "1", "-f", "11", "--for", "60s"}, 128 + SIGTERM, 150},
    };
    for (const restore_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_process sim = start_sim(c.sim);
        int own = open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(own, 0);
        set_odd_settings(own);
        struct termios before;
        ASSERT_EQ(tcgetattr(own, &before), 0);

        std::vector<std::string> args = {"-d", sim.device};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_setup setup;
        setup.signal_after_ms = c.signal_after_ms;
        setup.signal_number = SIGTERM;
        run_result r = run_movelta(args, 10000, setup);
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_same_settings(own, before);
        close(own);
    }
}

TEST(RandomSource, MissingRandomSourceEndsTheRunBeforeAnySet) {
    sim_process sim = start_sim({});
    run_setup no_random;
    no_random.failing_syscall = SYS_getrandom;
    no_random.failing_errno = ENOSYS;
    run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "0000000r"}, 10000, no_random);
    std::vector<std::string> frames = stop_sim(sim);
    if (r.status == 125) {
        GTEST_SKIP() << "no seccomp filter on this architecture";
    }
    EXPECT_EQ(r.out, com_line(sim.device) + fatal_lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "no random bit")) << r.err;
    EXPECT_TRUE(frames.empty());
}
