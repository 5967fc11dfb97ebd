// One end-to-end case: a chain with its options, a command line, and what
// must come out: standard output byte for byte, the exit status, and the
// frames the chain received. "{dev}" stands for the chain's device.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct e2e_case {
    const char *name;
    std::vector<std::string> sim;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::vector<std::string> frames;
    std::string err_has = ""; // a piece that standard error must hold
};

inline void PrintTo(const e2e_case &c, std::ostream *os) {
    *os << c.name;
}

// Runs the case and checks all of it.
void check_case(const e2e_case &c);

// Test names from the table.
struct case_name {
    template <class P> std::string operator()(const P &info) const {
        return info.param.name;
    }
};
