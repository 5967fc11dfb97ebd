#include "prozess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

std::string with_device(std::string text, const std::string &device) {
    for (std::size_t at; (at = text.find("{dev}")) != std::string::npos;) {
        text.replace(at, 5, device);
    }
    return text;
}

static std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const std::string &a : argv) {
        out.push_back(const_cast<char *>(a.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

static int decode_status(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

run_result run_process(const std::vector<std::string> &argv, int timeout_ms) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        std::vector<char *> args = c_argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result r;
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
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
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = decode_status(raw);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

run_result run_movelta(const std::vector<std::string> &args, int timeout_ms) {
    std::vector<std::string> argv = {MOVELTA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, timeout_ms);
}

std::string temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/movelta-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buf.data();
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
    sim.pid = fork();
    if (sim.pid == 0) {
        dup2(out_pipe[1], 1);
        std::vector<char *> c = c_argv(argv);
        execv(c[0], c.data());
        _exit(127);
    }
    close(out_pipe[1]);
    // The chain prints its device path once the line is ready.
    std::string line;
    struct pollfd p = {out_pipe[0], POLLIN, 0};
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
        kill(sim.pid, SIGKILL);
        waitpid(sim.pid, nullptr, 0);
        throw std::runtime_error("movelta-sim did not start: " + line);
    }
    sim.device = line.substr(0, line.find('\n'));
    return sim;
}

std::vector<std::string> stop_sim(sim_process &sim) {
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        int raw = 0;
        for (int i = 0; i < 300 && waitpid(sim.pid, &raw, WNOHANG) == 0; ++i) {
            usleep(10000);
        }
        if (waitpid(sim.pid, &raw, WNOHANG) == 0) {
            kill(sim.pid, SIGKILL);
            waitpid(sim.pid, &raw, 0);
        }
        sim.pid = -1;
    }
    std::vector<std::string> frames;
    std::ifstream log(sim.log_path);
    for (std::string line; std::getline(log, line);) {
        frames.push_back(line);
    }
    std::string dir = sim.log_path.substr(0, sim.log_path.rfind('/'));
    unlink(sim.log_path.c_str());
    rmdir(dir.c_str());
    return frames;
}
