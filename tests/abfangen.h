// For unit tests and fuzzers: catches what the program prints on both of
// its streams and turns its fatal stop into an exception, so that a failure
// path can be run and looked at in-process.
#pragma once

#include <cstdio>
#include <string>

struct fatal_stop {};

class captured_output {
  public:
    captured_output();
    ~captured_output();
    captured_output(const captured_output &) = delete;
    captured_output &operator=(const captured_output &) = delete;
    // What went to standard output, and to standard error, so far.
    std::string text();
    std::string errors();

  private:
    char *out_buf_ = nullptr;
    std::size_t out_len_ = 0;
    char *err_buf_ = nullptr;
    std::size_t err_len_ = 0;
    FILE *saved_out_;
    FILE *saved_err_;
    void (*saved_exit_)();
};

// Runs f; returns what it printed, and whether it ended in the fatal stop.
template <class F> std::string run_captured(F f, bool &stopped) {
    captured_output out;
    stopped = false;
    try {
        f();
    } catch (const fatal_stop &) {
        stopped = true;
    }
    return out.text();
}
