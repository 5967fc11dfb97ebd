// Helpers for the end-to-end tests: run the real program and the virtual
// card chain as child processes, over a real pseudo-terminal.
#pragma once

#include "erwartung.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    double seconds = 0;
};

// Runs the program (argv[0] is the path) and collects its output.
run_result run_process(const std::vector<std::string> &argv, int timeout_ms = 10000);

run_result run_movelta(const std::vector<std::string> &args, int timeout_ms = 10000);

struct sim_process {
    pid_t pid = -1;
    std::string device;
    std::string log_path;
};

// Starts movelta-sim with the given options and a frame log of its own.
sim_process start_sim(const std::vector<std::string> &args);

// Stops the chain and returns every frame it received, one line each.
std::vector<std::string> stop_sim(sim_process &sim);

// A scratch directory for the current test, removed by the caller.
std::string temp_dir();

// Replaces every "{dev}" in text by the device path.
std::string with_device(std::string text, const std::string &device);
