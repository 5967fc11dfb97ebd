// Long options are aliases: each run with them must print the same and send
// the same frames as its short form.
#include "prozess.h"

#include <gtest/gtest.h>

namespace {

// Both lists carry {dev} where the device path belongs, so that one row can run on two chains with
// different paths. An unknown long option has no short form; its row uses -x, unknown as well, to
// reach the same handling.
struct alias_row {
    std::vector<std::string> long_form;
    std::vector<std::string> short_form;
};

// What must match between the two forms. Standard error is left out on purpose: it names the
// option as typed, so --lights-on and -x could not compare equal there.
struct outcome {
    std::string out;
    int status;
    std::vector<std::string> frames;
};

// Starts a new chain for each call, because sets and toggles change the relays. Card 1 starts at
// 0x05, so 3t switches relay 3 off and leaves 0x01; a second run on the same chain would switch it
// on again and send a different frame.
outcome run_on_fresh_chain(const std::vector<std::string> &args) {
    sim_process sim = start_sim({"-n", "2", "-R", "0x05,0x81", "-I", "0x10"});
    std::vector<std::string> full;
    for (const std::string &a : args) {
        // Every argument goes through the replacement, as {dev} may stand alone or inside one, as
        // in --device={dev}.
        full.push_back(with_device(a, sim.device));
    }
    run_result r = run_movelta(full);
    std::vector<std::string> frames = stop_sim(sim);
    // Compare with the device path taken out, as each chain has its own.
    std::string out = r.out;
    // Ends because the replacement does not contain the path; the path must not be empty, since an
    // empty string is found every time.
    for (std::size_t at; (at = out.find(sim.device)) != std::string::npos;) {
        out.replace(at, sim.device.size(), "{dev}");
    }
    return {out, r.status, frames};
}

} // namespace

TEST(LongOptions, DoWhatTheirShortFormsDo) {
    const std::vector<alias_row> rows = {
        {{"--device", "{dev}", "--card", "1", "--get"}, {"-d", "{dev}", "-r", "1", "-g"}},
        {{"--device={dev}", "--card=2", "--get"}, {"-d", "{dev}", "-r", "2", "-g"}},
        {{"--device={dev}", "--card=1", "--set=0101xxtt"},
         {"-d", "{dev}", "-r", "1", "-s", "0101xxtt"}},
        {{"--device={dev}", "--card", "1", "--set", "11110000", "--get"},
         {"-d", "{dev}", "-r", "1", "-s", "11110000", "-g"}},
        {{"--device={dev}", "--card=1", "--switch=3t"}, {"-d", "{dev}", "-r", "1", "-f", "3t"}},
        {{"--device", "{dev}", "--card", "2", "--switch", "81"},
         {"-d", "{dev}", "-r", "2", "-f", "81"}},
        {{"--device={dev}", "--init"}, {"-d", "{dev}", "-i"}},
        // The job order is fixed whatever the order of long options.
        {{"--switch=1t", "--get", "--card=1", "--init", "--set=00000000", "--device={dev}"},
         {"-f", "1t", "-g", "-r", "1", "-i", "-s", "00000000", "-d", "{dev}"}},
        {{"--help"}, {"-h"}},
        {{"--version"}, {"-v"}},
        {{"--version", "--help", "--version"}, {"-v", "-h", "-v"}},
        // Failures behave alike too.
        {{"--card=300"}, {"-r", "300"}},
        {{"--device={dev}", "--card=1", "--set=0101"}, {"-d", "{dev}", "-r", "1", "-s", "0101"}},
        {{"--device={dev}", "--card=1", "--switch=9t"}, {"-d", "{dev}", "-r", "1", "-f", "9t"}},
        // Unknown long options and missing arguments give the hint lines, and the run goes on.
        {{"--lights-on", "--device={dev}", "--card=1", "--get"},
         {"-x", "-d", "{dev}", "-r", "1", "-g"}},
        {{"--device={dev}", "--card"}, {"-d", "{dev}", "-r"}},
        {{"--get=now", "--version"}, {"-x", "-v"}},
    };
    for (const alias_row &row : rows) {
        std::string line;
        for (const std::string &a : row.long_form) {
            line += " " + a;
        }
        SCOPED_TRACE(line);
        outcome with_long = run_on_fresh_chain(row.long_form);
        outcome with_short = run_on_fresh_chain(row.short_form);
        EXPECT_EQ(with_long.out, with_short.out);
        EXPECT_EQ(with_long.status, with_short.status);
        EXPECT_EQ(with_long.frames, with_short.frames);
        // Two runs that both printed nothing would pass the comparisons above.
        EXPECT_FALSE(with_long.out.empty());
    }
}

TEST(LongOptions, UnknownOneIsNamedOnStandardError) {
    run_result r = run_movelta({"--lights-on", "--version"});
    // The hint goes to standard output in both languages, and the version still follows it.
    EXPECT_EQ(r.out, "Mit \"-h\" kann man sich die Hilfe anzeigen lassen.\n"
                     "You can show the help with the \"-h\" switch.\n" +
                         version_line + "COM Port: \"/dev/ttyS0\"\n");
    // The unknown option decides the status, although --version was carried out.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--lights-on"), std::string::npos) << r.err;
}
