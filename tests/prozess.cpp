/*
 * Starts child processes for the tests, gathers what they write and makes sure they are reaped.
 * run_process forks, lets exec_child arrange the child's descriptors, signals and limits, then
 * reads both pipes in one poll loop until they close or the deadline passes, and leaves the rest
 * to reap. start_sim keeps its child running in a sim_process, which stop_sim or the destructor
 * ends. A pidfd accompanies these children because poll can wait on it with a time limit, which
 * waitpid can't. The remaining helpers read the chain's frame log, query record locks and take
 * text apart.
 */
#include "prozess.h"

#include "systemfehler.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using clock_type = std::chrono::steady_clock;

// Each search begins at the start of text again, so device must not contain "{dev}" itself, or the
// loop would not end.
std::string with_device(std::string text, const std::string &device) {
    for (std::size_t at; (at = text.find("{dev}")) != std::string::npos;) {
        text.replace(at, 5, device);
    }
    return text;
}

// The pointers borrow from argv, which has to outlive the result unchanged. execv needs the null
// pointer at the end.
static std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const std::string &a : argv) {
        out.push_back(const_cast<char *>(a.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// An exit with 3 gives 3, a death by SIGKILL (9) gives 137, and a status that is neither gives -1.
static int decode_status(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

// Never negative, because poll takes a negative time as waiting without limit. Fractions are cut
// off, so less than 1 ms left already counts as 0.
static int ms_left(clock_type::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the child through its pidfd until the deadline; kills it past
// that. Only ever signals the child's own pid.
static int reap(pid_t pid, int pidfd, clock_type::time_point deadline, bool &timed_out) {
    // A pidfd becomes readable when its process ends. The time left is worked out anew after an
    // interrupted poll, so signals don't extend the deadline.
    struct pollfd p = {pidfd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, ms_left(deadline))) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
        timed_out = true;
        kill(pid, SIGKILL);
    }
    int raw = 0;
    // Needed after a kill too: without waitpid the child would stay a zombie. reap takes over
    // pidfd and closes it, so callers must not use it again.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return decode_status(raw);
}

int end_child(pid_t pid, int signal_number, int ms) {
    if (pid <= 0) {
        return -1; // no child: kill(0) or kill(-1) would signal others
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(pid, signal_number);
    bool timed_out = false;
    if (fd < 0) {
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return decode_status(raw);
    }
    // timed_out is not passed on; a child that had to be killed shows as 137.
    return reap(pid, fd, clock_type::now() + std::chrono::milliseconds(ms), timed_out);
}

static pid_t fork_checked() {
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    return pid;
}

static int open_pidfd(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // The caller gets no pidfd to wait with, so the child is ended and reaped before the
        // exception leaves.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
    }
    return fd;
}

// In the child of a fork, up to its exec: system calls only. Another thread
// of the test (a client loop, an HTTP one) may have held the allocator's
// lock at the fork; in the child no one ever gives it back, and an
// allocation there hangs the child for good.
[[noreturn]] static void exec_child(char *const *args, int out_fd, int err_fd,
                                    const run_setup &setup) {
    // Standard input is at its end from the first read, so the program can't wait for the test's
    // terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // close_stdout takes precedence over stdout_path, and the pipe is used only when neither is
    // set.
    if (setup.close_stdout) {
        close(1);
    } else if (!setup.stdout_path.empty()) {
        int f = open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, 1);
    } else {
        // The copy made by dup2 lacks the close-on-exec flag of the pipe's own descriptor, so it
        // survives the execv.
        dup2(out_fd, 1);
    }
    if (setup.close_stderr) {
        close(2);
    } else {
        dup2(err_fd, 2);
    }
    // Only what the test gives: descriptors the test runner left open would
    // count against max_files.
    close_range(3, ~0U, 0);
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default.
    if (setup.ignore_sigpipe) {
        signal(SIGPIPE, SIG_IGN);
    }
    if (setup.ignore_sighup) {
        signal(SIGHUP, SIG_IGN);
    }
    // The soft and the hard limit are both set. With 16 the program may hold descriptors 0 to 15,
    // three of which are the standard ones.
    if (setup.max_files > 0) {
        struct rlimit lim = {static_cast<rlim_t>(setup.max_files),
                             static_cast<rlim_t>(setup.max_files)};
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (setup.vorrang) {
        struct sched_param priority {};
        priority.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
            // Not allowed here: ordinary scheduling.
        }
    }
    // Comes last, so that the preparation above runs before the system call is made to fail.
    // Status 125 tells a failure here from the 127 of a failed execv.
    if (setup.failing_syscall >= 0 && !fail_syscall(setup.failing_syscall, setup.failing_errno)) {
        _exit(125);
    }
    execv(args[0], args);
    _exit(127);
}

run_result run_process(const std::vector<std::string> &argv, int timeout_ms,
                       const run_setup &setup) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a write
    // end held there would delay the end of file seen here.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Closed before the fork, so no reader exists by the time the program first writes: it gets
    // SIGPIPE, or EPIPE if it ignores the signal.
    if (setup.stdout_reader_gone) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    // Built before the fork, because the child must not allocate.
    const std::vector<char *> args = c_argv(argv);
    auto start = clock_type::now();
    pid_t pid = fork_checked();
    if (pid == 0) {
        exec_child(args.data(), out_pipe[1], err_pipe[1], setup);
    }
    int pidfd = open_pidfd(pid);
    // The parent's write ends must go, or the pipes would never report their end and the loop
    // below would run until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result r;
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    auto signal_at = start + std::chrono::milliseconds(setup.signal_after_ms);
    bool signal_due = setup.signal_after_ms >= 0;
    bool signal_on_log = !setup.signal_at_log.empty();
    // poll skips an entry whose descriptor is negative. That covers a reader closed above as well
    // as pipes that reach their end in the loop.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_pipes = out_pipe[0] >= 0 ? 2 : 1;
    while (open_pipes > 0) {
        int wait_ms = ms_left(deadline);
        if (wait_ms == 0) {
            break;
        }
        // Shortens the wait to the moment of the signal: with signal_after_ms 200 the first poll
        // lasts 200 ms at most. Once sent, signal_due is cleared so that it goes out once.
        if (signal_due) {
            wait_ms = std::min(wait_ms, ms_left(signal_at));
            if (wait_ms == 0) {
                kill(pid, setup.signal_number);
                signal_due = false;
                continue;
            }
        }
        if (signal_on_log) {
            // The log is counted from its start on each pass, at least every 2 ms while the signal
            // is pending. A log that doesn't exist yet counts as 0 lines.
            std::ifstream log(setup.signal_at_log);
            std::size_t n = 0;
            for (std::string line; n < setup.signal_at_lines && std::getline(log, line);) {
                ++n;
            }
            if (n >= setup.signal_at_lines) {
                kill(pid, setup.signal_number);
                signal_on_log = false;
                continue;
            }
            wait_ms = std::min(wait_ms, 2);
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as well: a pipe whose writers are gone may report it without POLLIN,
            // and the read below then returns 0 and closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto &f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    // Closed pipes don't mean the child has ended, as it may close its outputs and run on. reap
    // therefore waits under the same deadline, and seconds covers that wait too.
    r.status = reap(pid, pidfd, deadline, r.timed_out);
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return r;
}

run_result run_movelta(const std::vector<std::string> &args, int timeout_ms,
                       const run_setup &setup) {
    std::vector<std::string> argv = {MOVELTA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, timeout_ms, setup);
}

std::string temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/movelta-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buf.data();
}

sim_process::sim_process(sim_process &&other) noexcept
    : pid(other.pid), pidfd(other.pidfd), device(std::move(other.device)),
      log_path(std::move(other.log_path)) {
    // Leaves other with nothing to stop or delete, so its destructor does nothing. log_path is
    // cleared explicitly because a moved-from string has no guaranteed content.
    other.pid = -1;
    other.pidfd = -1;
    other.log_path.clear();
}

sim_process::~sim_process() {
    if (pid > 0 || !log_path.empty()) {
        stop_sim(*this);
    }
}

sim_process start_sim(const std::vector<std::string> &args) {
    sim_process sim;
    std::string dir = temp_dir();
    sim.log_path = dir + "/frames.log";
    std::vector<std::string> argv = {MOVELTA_SIM_BIN, "--log", sim.log_path};
    argv.insert(argv.end(), args.begin(), args.end());

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::vector<char *> c = c_argv(argv);
    sim.pid = fork_checked();
    if (sim.pid == 0) {
        dup2(out_pipe[1], 1);
        execv(c[0], c.data());
        _exit(127);
    }
    sim.pidfd = open_pidfd(sim.pid);
    // With the write end closed here, a chain that dies early ends the read loop at once instead
    // of after the 5 second poll.
    close(out_pipe[1]);
    // The chain prints its device path once the line is ready.
    std::string line;
    struct pollfd p = {out_pipe[0], POLLIN, 0};
    // The line may arrive in pieces, so reading goes on until a line end is seen. The 5 seconds
    // apply to each wait, not to the whole start.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
        char buf[256];
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    if (line.find('\n') == std::string::npos) {
        // The destructor stops the chain.
        throw std::runtime_error("movelta-sim did not start: " + line);
    }
    sim.device = line.substr(0, line.find('\n'));
    return sim;
}

// May be called again, by the destructor for one: pid and log_path are reset as they are dealt
// with, and a further call returns no frames.
std::vector<std::string> stop_sim(sim_process &sim) {
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        bool timed_out = false;
        reap(sim.pid, sim.pidfd, clock_type::now() + std::chrono::seconds(3), timed_out);
        sim.pid = -1;
        sim.pidfd = -1;
    }
    std::vector<std::string> frames;
    if (sim.log_path.empty()) {
        return frames;
    }
    // Read only after the chain has been reaped, so that no frame is still being added. The log
    // and its directory are then deleted, which leaves the returned lines as the sole copy.
    std::ifstream log(sim.log_path);
    for (std::string line; std::getline(log, line);) {
        frames.push_back(line);
    }
    std::string dir = sim.log_path.substr(0, sim.log_path.rfind('/'));
    unlink(sim.log_path.c_str());
    rmdir(dir.c_str());
    sim.log_path.clear();
    return frames;
}

// Returns 0 while the log doesn't exist. A last line still without its line end is counted as
// well.
std::size_t frames_logged(const sim_process &sim) {
    std::ifstream log(sim.log_path);
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) {
        ++n;
    }
    return n;
}

long record_holder(const std::string &device) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct flock frage {};
    // Asks about a write lock on the whole file (l_start and l_len are 0), which any other
    // process's record lock conflicts with. F_GETLK takes no lock and doesn't report the caller's
    // own; without a conflict it sets l_type to F_UNLCK. A device that can't be opened gives 0
    // too.
    frage.l_type = F_WRLCK;
    frage.l_whence = SEEK_SET;
    const bool gefragt = fd >= 0 && fcntl(fd, F_GETLK, &frage) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return gefragt && frage.l_type != F_UNLCK ? frage.l_pid : 0;
}

bool wait_for_frames(const sim_process &sim, std::size_t n, int ms) {
    // Checks ms / 10 times with 10 ms between: 5000 gives 500 checks, and an ms below 10 gives
    // none and returns false.
    for (int i = 0; i < ms / 10; ++i) {
        if (frames_logged(sim) >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    // Moves on by one character, not by the length of what, so "aa" stands twice in "aaa".
    for (std::size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final line end adds none.
    // Empty text gives an empty vector.
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}
