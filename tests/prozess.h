// Helpers for the end-to-end tests: run the real program and the virtual
// card chain as child processes, over a real pseudo-terminal.
#pragma once

#include "erwartung.h"

#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    double seconds = 0;
};

// How the child is started, where a test needs more than pipes.
struct run_setup {
    std::string stdout_path; // standard output to this file instead of a pipe
    bool close_stdout = false;
    bool close_stderr = false;
    bool stdout_reader_gone = false; // a pipe whose reader has closed it
    bool ignore_sigpipe = false;
    bool ignore_sighup = false; // as nohup starts it
    long max_files = 0;         // RLIMIT_NOFILE, 0 to leave it
    long failing_syscall = -1;  // this system call fails with failing_errno
    int failing_errno = 0;
    int signal_after_ms = -1; // sends signal_number this long after the start
    int signal_number = 0;
    // Or once this file (a chain's frame log) has signal_at_lines lines.
    std::string signal_at_log;
    std::size_t signal_at_lines = 0;
    // Before ordinary work (SCHED_FIFO), where that is allowed: a run whose
    // own timing is what a test checks is woken when its wait ends, however
    // busy the machine is.
    bool vorrang = false;
};

// Runs the program (argv[0] is the path) and collects its output.
run_result run_process(const std::vector<std::string> &argv, int timeout_ms = 10000,
                       const run_setup &setup = {});

run_result run_movelta(const std::vector<std::string> &args, int timeout_ms = 10000,
                       const run_setup &setup = {});

// The program run beside the test: ende() waits for it and gives its
// result. It is waited for on every path, also when a check ends the test
// before that.
class lauf_nebenher {
  public:
    explicit lauf_nebenher(std::vector<std::string> args, int timeout_ms = 10000)
        : faden_(
              [this, args = std::move(args), timeout_ms] { r_ = run_movelta(args, timeout_ms); }) {}
    ~lauf_nebenher() {
        ende();
    }
    lauf_nebenher(const lauf_nebenher &) = delete;
    lauf_nebenher &operator=(const lauf_nebenher &) = delete;

    const run_result &ende() {
        if (faden_.joinable()) {
            faden_.join();
        }
        return r_;
    }

  private:
    run_result r_;
    std::thread faden_;
};

// A running movelta-sim; stopped by its owner on every path.
class sim_process {
  public:
    sim_process() = default;
    ~sim_process();
    sim_process(const sim_process &) = delete;
    sim_process &operator=(const sim_process &) = delete;
    sim_process(sim_process &&other) noexcept;
    sim_process &operator=(sim_process &&other) = delete;

    pid_t pid = -1;
    int pidfd = -1;
    std::string device;
    std::string log_path;
};

// Starts movelta-sim with the given options and a frame log of its own.
sim_process start_sim(const std::vector<std::string> &args);

// Stops the chain and returns every frame it received, one line each.
std::vector<std::string> stop_sim(sim_process &sim);

// Waits until the chain has logged n frames (ms at most): a run is then
// where the test needs it, however slow the machine.
bool wait_for_frames(const sim_process &sim, std::size_t n, int ms = 5000);

// The frames the chain has logged so far.
std::size_t frames_logged(const sim_process &sim);

// The process that holds a record lock on the device, 0 if none.
long record_holder(const std::string &device);

// Sends the child the signal and reaps it, killing it after ms: its exit
// status, or 128 + signal.
int end_child(pid_t pid, int signal_number, int ms = 10000);

// A scratch directory for the current test, removed by the caller.
std::string temp_dir();

// The text's lines, without their line ends.
std::vector<std::string> lines(const std::string &text);

// How often what stands in text (overlapping ones too).
std::size_t occurrences(const std::string &text, const std::string &what);

// Replaces every "{dev}" in text by the device path.
std::string with_device(std::string text, const std::string &device);
