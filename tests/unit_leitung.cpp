// The line layer on a real pseudo-terminal: the settings it puts on the
// line and takes off again, every way a read or a write can end, late
// input at the start, and a scan whose last frame is cut short.
#include "abfangen.h"
#include "cli/auswertung.h"
#include "cli/movelta.h"
#include "link/leitung.h"
#include "pty.h"
#include "systemfehler.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double ms_since(zeit_t start) {
    return static_cast<double>(JETZT() - start) / NS_JE_MS;
}

// Runs f in a child in which one system call always returns -error (0:
// success, without doing anything); f's result is the child's exit status,
// 77 where the filter is not available.
int in_child_with_failing(long syscall_number, int error, const std::function<int()> &f) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        _exit(fail_syscall(syscall_number, error) ? f() : 77);
    }
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid || !WIFEXITED(raw)) {
        return -1;
    }
    return WEXITSTATUS(raw);
}

int alarm_fd = -1; // written by the signal handler, when not -1

void on_alarm(int) {
    if (alarm_fd >= 0) {
        ssize_t n = write(alarm_fd, "z", 1);
        (void)n;
    }
}

// SIGALRM after ms milliseconds, without SA_RESTART, so that poll() returns EINTR.
void alarm_in(int ms) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    struct itimerval t {};
    t.it_value.tv_usec = ms * 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
}

class Line : public pty_line {};

} // namespace

TEST_F(Line, Is19200_8N1RawWhileOpenAndAsBeforeAfterwards) {
    // Settings nothing like the card line's, to see them all replaced.
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.device, &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | CREAD | HUPCL;
    before.c_iflag = ICRNL | IXON | IXOFF;
    before.c_oflag = OPOST | ONLCR;
    before.c_lflag = ICANON | ECHO | ISIG;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(pty.device, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(pty.device, &before), 0);

    ASSERT_TRUE(LEITUNG_OEFFNEN(line).ok()) << line.grund;
    const int fd = line.fd;
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(LEITUNG_OEFFNEN(line).ok());
    EXPECT_EQ(line.fd, fd) << "opened once per run";
    struct termios on;
    ASSERT_EQ(tcgetattr(fd, &on), 0);
    EXPECT_EQ(cfgetispeed(&on), B19200);
    EXPECT_EQ(cfgetospeed(&on), B19200);
    EXPECT_EQ(on.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(on.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u) << "no parity, 1 stop bit";
    EXPECT_EQ(on.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(on.c_iflag, static_cast<tcflag_t>(IGNPAR)) << "no XON/XOFF, no CR/NL mapping";
    EXPECT_EQ(on.c_oflag, 0u);
    EXPECT_EQ(on.c_lflag, 0u) << "non-canonical, no echo, no signals";
    EXPECT_EQ(on.c_cc[VMIN], 1);
    EXPECT_EQ(on.c_cc[VTIME], 0);

    LEITUNG_SCHLIESSEN(line);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed at the end";
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.device, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], 5);
    EXPECT_EQ(after.c_cc[VTIME], 7);
}

TEST_F(Line, ReadEndsWithDataAtItsDeadlineOrOnHangUp) {
    unsigned char got[4] = {};
    ASSERT_EQ(write(pty.master, "ab", 2), 2);
    leitung_ergebnis e = TERMINAL_LESEN(pty.device, got, 4, FRIST_AB(JETZT(), 1000));
    EXPECT_EQ(e.code, LEITUNG_OK);
    EXPECT_EQ(e.anzahl, 2u);
    EXPECT_EQ(got[0], 'a');

    zeit_t start = JETZT();
    EXPECT_EQ(TERMINAL_LESEN(pty.device, got, 4, FRIST_AB(start, 30)).code, LEITUNG_FRIST);
    EXPECT_GE(ms_since(start), 30.0);
    EXPECT_LT(ms_since(start), 500.0);

    close(pty.master);
    pty.master = -1;
    EXPECT_EQ(TERMINAL_LESEN(pty.device, got, 4, FRIST_AB(JETZT(), 1000)).code, LEITUNG_ENDE);

    int closed = dup(pty.device);
    ASSERT_GE(closed, 0);
    close(closed);
    e = TERMINAL_LESEN(closed, got, 4, FRIST_AB(JETZT(), 1000));
    EXPECT_EQ(e.code, LEITUNG_FEHLER);
    EXPECT_EQ(e.fehler, EBADF);
}

TEST_F(Line, ReadInterruptedBySignalGoesOnWaiting) {
    unsigned char got[4] = {};
    // Nothing comes: the interrupted wait still lasts to its deadline.
    alarm_fd = -1;
    zeit_t start = JETZT();
    alarm_in(10);
    EXPECT_EQ(TERMINAL_LESEN(pty.device, got, 4, FRIST_AB(start, 60)).code, LEITUNG_FRIST);
    EXPECT_GE(ms_since(start), 60.0);

    // The byte that the signal handler sends is still taken.
    alarm_fd = pty.master;
    start = JETZT();
    alarm_in(10);
    const leitung_ergebnis e = TERMINAL_LESEN(pty.device, got, 4, FRIST_AB(start, 2000));
    EXPECT_EQ(e.code, LEITUNG_OK);
    EXPECT_EQ(e.anzahl, 1u);
    EXPECT_EQ(got[0], 'z');
    EXPECT_LT(ms_since(start), 1000.0);
    alarm_fd = -1;
}

TEST(LineRead, ReadyButNothingToReadWaitsToTheDeadline) {
    static int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ASSERT_EQ(write(fds[1], "abcd", 4), 4);
    int status = in_child_with_failing(SYS_read, EAGAIN, [] {
        unsigned char got[4];
        zeit_t start = JETZT();
        const leitung_ergebnis r = TERMINAL_LESEN(fds[0], got, 4, FRIST_AB(start, 50));
        return r.code == LEITUNG_FRIST && ms_since(start) >= 50.0 ? 0 : 1;
    });
    close(fds[0]);
    close(fds[1]);
    if (status == 77) {
        GTEST_SKIP() << "no seccomp filter on this architecture";
    }
    EXPECT_EQ(status, 0) << "an EAGAIN read must neither end the wait early nor fail it";
}

TEST_F(Line, SettingsTheDriverDidNotTakeAreAnOpenFailure) {
    // Every ioctl "succeeds" without doing anything, as a driver that
    // ignores the request: the settings read back are not the ones asked.
    int status = in_child_with_failing(SYS_ioctl, 0, [&] {
        const leitung_ergebnis e = LEITUNG_OEFFNEN(line);
        return e.code == LEITUNG_KAPUTT &&
                       std::string(line.grund) == "the device does not take 19200 baud 8N1 raw"
                   ? 0
                   : 1;
    });
    if (status == 77) {
        GTEST_SKIP() << "no seccomp filter on this architecture";
    }
    EXPECT_EQ(status, 0);
}

TEST_F(Line, WriteWaitsForASuspendedLineOnlyUntilItsDeadline) {
    const unsigned char frame[4] = {2, 1, 0, 3};
    ASSERT_EQ(tcflow(pty.device, TCOOFF), 0);
    zeit_t start = JETZT();
    leitung_ergebnis e = TERMINAL_SCHREIBEN(pty.device, frame, 4, FRIST_AB(start, 50));
    EXPECT_EQ(e.code, LEITUNG_FRIST);
    EXPECT_EQ(e.fehler, ETIMEDOUT);
    EXPECT_GE(ms_since(start), 50.0);
    EXPECT_LT(ms_since(start), 1000.0);

    ASSERT_EQ(tcflow(pty.device, TCOON), 0);
    EXPECT_EQ(TERMINAL_SCHREIBEN(pty.device, frame, 4, FRIST_AB(JETZT(), 1000)).code, LEITUNG_OK);
    unsigned char got[4] = {};
    struct pollfd arrived = {pty.master, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 1000), 1);
    EXPECT_EQ(read(pty.master, got, 4), 4);
    EXPECT_EQ(got[3], 3);

    int closed = dup(pty.device);
    ASSERT_GE(closed, 0);
    close(closed);
    e = TERMINAL_SCHREIBEN(closed, frame, 4, FRIST_AB(JETZT(), 1000));
    EXPECT_EQ(e.code, LEITUNG_FEHLER);
    EXPECT_EQ(e.fehler, EBADF);
}

TEST_F(Line, AScanFrameCutShortIsNoFrame) {
    // 256 card frames, then a closing frame that counts 257 frames: whole,
    // it is sound; cut to "01 01", its zero padding would pass the checksum.
    struct row {
        std::vector<unsigned char> tail;
        bool sound;
        std::string last_line;
    };
    for (const row &c : {row{{1, 1, 0, 0}, true, "Abschlusssignal = OK!"},
                         row{{1, 1}, false, "Unbekanntes Signal!"}}) {
        SCOPED_TRACE(c.tail.size());
        std::vector<unsigned char> burst;
        for (unsigned i = 1; i <= 256; ++i) {
            const unsigned char address = static_cast<unsigned char>(i);
            burst.insert(burst.end(), {254, address, 0, static_cast<unsigned char>(254 ^ address)});
        }
        burst.insert(burst.end(), c.tail.begin(), c.tail.end());
        ASSERT_EQ(write(pty.master, burst.data(), burst.size()),
                  static_cast<ssize_t>(burst.size()));
        bool stopped = false;
        bool sound = false;
        std::string out = run_captured(
            [&] {
                kern_scan s;
                EMPFANG_ERWEITERT(SCAN_LEERLAUF_MS, s);
                sound = INIT_AUSWERTEN(s);
            },
            stopped);
        EXPECT_FALSE(stopped);
        EXPECT_EQ(sound, c.sound);
        ASSERT_GE(out.size(), c.last_line.size() + 1);
        EXPECT_EQ(out.substr(out.size() - c.last_line.size() - 1), c.last_line + "\n");
        LEITUNG_SCHLIESSEN(linie);
    }
}

TEST_F(Line, LateAnswersBeforeTheFirstFrameAreDropped) {
    // A chain still answering a killed run's scan: frames already waiting,
    // or frames without end. Nothing waiting may be left for the first
    // answer, an endless stream cannot hold the start past its bound, and a
    // quiet line costs nothing. (Only the upper bounds are timed: a loaded
    // machine may pause the writing thread.)
    struct row {
        const char *name;
        int waiting_frames;
        bool endless;
        double max_ms;
    };
    for (const row &c : {row{"quiet", 0, false, 5}, row{"64 frames waiting", 64, false, 100},
                         row{"frames without end", 0, true, 1800}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(LEITUNG_OEFFNEN(line).ok()) << line.grund;
        const unsigned char frame[4] = {254, 1, 0, 255};
        for (int i = 0; i < c.waiting_frames; ++i) {
            ASSERT_EQ(write(pty.master, frame, 4), 4);
        }
        std::atomic<bool> stop{false};
        std::thread chain([&] {
            while (c.endless && !stop && write(pty.master, frame, 4) == 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        if (c.endless) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        zeit_t start = JETZT();
        EXPECT_EQ(LEITUNG_EINGANG_VERWERFEN(line).code, LEITUNG_OK);
        double took = ms_since(start);
        stop = true;
        chain.join();
        EXPECT_LT(took, c.max_ms);
        if (!c.endless) {
            unsigned char got[4];
            EXPECT_EQ(LEITUNG_LESEN(line, got, sizeof got, FRIST_AB(JETZT(), 20)).code,
                      LEITUNG_FRIST);
        }
        LEITUNG_SCHLIESSEN(line);
        tcflush(pty.master, TCIOFLUSH);
    }
}

namespace {

// Refuses every open of one path (as a security module would, EPERM) and
// counts the tries, through fanotify's permission events; not there
// without the right to watch (ok() false).
class open_refuser {
  public:
    explicit open_refuser(const std::string &path) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 ||
            fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
            return;
        }
        ok_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 10) != 1) {
                    continue;
                }
                alignas(fanotify_event_metadata) char buffer[4096];
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                auto *m = reinterpret_cast<fanotify_event_metadata *>(buffer);
                for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                    if ((m->mask & FAN_OPEN_PERM) != 0) {
                        // Counted before the answer lets the open return.
                        ++tries_;
                        struct fanotify_response r = {m->fd, FAN_DENY};
                        if (write(fd_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
                            ADD_FAILURE() << "fanotify answer: " << std::strerror(errno);
                        }
                    }
                    if (m->fd >= 0) {
                        close(m->fd);
                    }
                }
            }
        });
    }
    ~open_refuser() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    open_refuser(const open_refuser &) = delete;
    open_refuser &operator=(const open_refuser &) = delete;
    bool ok() const {
        return ok_;
    }
    int tries() const {
        return tries_;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> tries_{0};
    std::thread thread_;
};

} // namespace

TEST(LineOpen, AnOpenRefusedForGoodIsTriedOnce) {
    // Only a device that may come back (being replugged) is waited for, and
    // only by a restore; a refusal ends a run at once, a restore's too. The
    // refusal comes at the open, before anything tells what the path is: a
    // file stands in for the device (this kernel's fanotify sees no opens
    // of a pty).
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "a restore" : "a run");
        char path[] = "/tmp/movelta-refused-XXXXXX";
        const int made = mkstemp(path);
        ASSERT_GE(made, 0);
        close(made);
        {
            open_refuser refuser(path);
            if (!refuser.ok()) {
                unlink(path);
                GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
            }
            leitung l(path);
            if (restore) {
                LEITUNG_GEDULD(l, WIEDERNEHMEN_FRIST_MS);
            }
            const leitung_ergebnis e = LEITUNG_OEFFNEN(l);
            EXPECT_EQ(e.code, LEITUNG_KAPUTT);
            EXPECT_EQ(std::string(l.grund), std::strerror(EPERM));
            EXPECT_EQ(refuser.tries(), 1);
            LEITUNG_SCHLIESSEN(l);
        }
        unlink(path);
    }
}
