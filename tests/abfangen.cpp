/*
 * Points the program's two output streams at memory buffers and its fatal exit at a throw for as
 * long as a captured_output lives, then puts back the three values it found.
 */
#include "abfangen.h"

#include "cli/movelta.h"

#include <cstdlib>

[[noreturn]] static void throw_fatal() {
    throw fatal_stop{};
}

captured_output::captured_output() : saved_out_(ausgabe), saved_err_(fehler_ausgabe) {
    ausgabe = open_memstream(&out_buf_, &out_len_);
    fehler_ausgabe = open_memstream(&err_buf_, &err_len_);
    if (ausgabe == nullptr || fehler_ausgabe == nullptr) {
        std::abort();
    }
    saved_exit_ = ende_fehler_ausstieg;
    ende_fehler_ausstieg = throw_fatal;
}

captured_output::~captured_output() {
    std::fclose(ausgabe);
    std::fclose(fehler_ausgabe);
    std::free(out_buf_);
    std::free(err_buf_);
    ausgabe = saved_out_;
    fehler_ausgabe = saved_err_;
    ende_fehler_ausstieg = saved_exit_;
}

std::string captured_output::text() {
    // Flushing brings out_buf_ and out_len_ up to date; until then they may lag behind what was
    // printed.
    std::fflush(ausgabe);
    return std::string(out_buf_, out_len_);
}

std::string captured_output::errors() {
    std::fflush(fehler_ausgabe);
    return std::string(err_buf_, err_len_);
}
