// For unit tests and fuzzers: catches what the program prints (standard
// error apart) and turns its fatal stop into an exception, so that a failure
// path can be run and looked at in-process.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

struct fatal_stop {};

class captured_output {
  public:
    captured_output();
    ~captured_output();
    captured_output(const captured_output &) = delete;
    captured_output &operator=(const captured_output &) = delete;
    std::string text() const {
        return buffer_.str();
    }

  private:
    std::ostringstream buffer_;
    std::ostringstream errors_;
    std::streambuf *saved_;
    std::streambuf *saved_err_;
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
