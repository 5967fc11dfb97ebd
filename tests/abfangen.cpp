#include "abfangen.h"

#include "movelta.h"

[[noreturn]] static void throw_fatal() {
    throw fatal_stop{};
}

captured_output::captured_output()
    : saved_(std::cout.rdbuf(buffer_.rdbuf())), saved_err_(std::cerr.rdbuf(errors_.rdbuf())),
      saved_exit_(ende_fehler_ausstieg) {
    ende_fehler_ausstieg = throw_fatal;
}

captured_output::~captured_output() {
    std::cout.rdbuf(saved_);
    std::cerr.rdbuf(saved_err_);
    ende_fehler_ausstieg = saved_exit_;
}
