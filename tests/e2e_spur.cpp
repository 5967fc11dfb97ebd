// For people at a terminal: --trace shows the frames and bytes on standard
// error and leaves standard output as it is; --list lists and opens nothing.
#include "prozess.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {} // namespace

TEST(PortList, ListsAndOpensNothing) {
    run_result r = run_movelta({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("COM Port"), std::string::npos) << r.out;
    for (const std::string &line : lines(r.out)) {
        EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
    }
}
