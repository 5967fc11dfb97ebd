// Every injected fault against every job that talks to a card: the exact
// message, the exit status with a reason, a bounded run, and no set after a
// failed query. A faulty scan lists everything and fails the run.
#include "prozess.h"

#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// Crosses five command lines with a table of simulated faults and checks what the program prints,
// returns and sends for each pair. rows() holds the whole table, these_rows() keeps the share that
// belongs to this binary, and the parameterized test starts a fresh simulator for each row it is
// given. The job and fault of a row become command line arguments for the program and the
// simulator, and the rest of the row is what must come back. Row names are built from the same
// fields, so a change to the layout of the fault arguments also touches naming and selection.
struct job {
    const char *name;
    std::vector<std::string> args;
};

const job get_job{"get", {"-r", "1", "-g"}};
const job set_job{"set", {"-r", "1", "-s", "11111111"}};
// The t needs the relay's present state, so this set must be preceded by a status query, unlike
// set_job, whose pattern is complete in itself.
const job query_job{"set_with_query", {"-r", "1", "-s", "0000000t"}};
const job switch_job{"switch", {"-r", "1", "-f", "1t"}};
const job scan_job{"scan", {"-i"}};

// Rows are filled by position, so the order of these fields must match the table in rows().
struct matrix_row {
    job what;
    // Extra simulator arguments. Either empty for a healthy chain or at least an option and its
    // value: row_name() and these_rows() read element 1 without checking the size further.
    std::vector<std::string> fault;
    std::string tail; // standard output after the COM Port line
    int status;
    // The frames the program must have sent, in order and with nothing besides. This is what shows
    // that a failed query is not followed by a set.
    std::vector<std::string> frames;
};

// The last byte is the XOR of the first three: 03 ^ 01 ^ ff = fd.
const std::string set_ff = "03 01 ff fd";
// From 00000101 the pattern clears relays 2 to 8 and inverts relay 1, which was on, so the data
// byte is 00.
const std::string set_query = "03 01 00 02";  // 0000000t on 0x05
// Only relay 1 is inverted here and the others keep their state: 00000101 becomes 00000100, data
// byte 04.
const std::string set_switch = "03 01 04 06"; // 1t on 0x05

const std::string from_7 = "Antwort von Relaiskarte \"7\" statt \"1\"!\n";

// A job that queries first reports most spoilt answers as status_failed, where a plain get or set
// names the exact fault; an answer from the wrong address is named in both cases. Silence adds
// timeout_line but a hang-up does not, which is how the two are told apart in the output.
std::vector<matrix_row> rows() {
    const std::vector<std::string> silence = {"-f", "silence"}, cut = {"-f", "cut=3"},
                                   split = {"-f", "split=1", "-G", "500"},
                                   checksum = {"-f", "checksum"}, code = {"-f", "code=0x55"},
                                   echo = {"-f", "echo"}, address = {"-f", "address=7"},
                                   extra = {"-f", "extra=4"}, flood = {"-f", "flood"},
                                   hangup = {"-f", "hangup"};
    // Here the fault is tied to command 3, the set, so the query before it still gets a good
    // answer and the set frame does go out.
    const std::vector<std::string> set_silence = {"-f", "silence", "-c", "3"},
                                   set_checksum = {"-f", "checksum", "-c", "3"};
    // clang-format off
    return {
        {get_job, {}, relay_lines(0x05), 0, {get_card_1}},
        {set_job, {}, "OK\n", 0, {set_ff}},
        {query_job, {}, "OK\n", 0, {get_card_1, set_query}},
        {switch_job, {}, "OK\n", 0, {get_card_1, set_switch}},
        {scan_job, {}, twice(scan_count(1) + scan_card(1, 1, 0) + closing_ok), 0, {init_frame, init_frame}},

        {get_job, silence, timeout_line + length_message(0) + fatal_lines, 1, {get_card_1}},
        {set_job, silence, timeout_line + length_message(0) + fatal_lines, 1, {set_ff}},
        {query_job, silence, timeout_line + status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, silence, timeout_line + status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, silence, no_cards + fatal_lines, 1, {init_frame}},

        {get_job, cut, length_message(3) + fatal_lines, 1, {get_card_1}},
        {set_job, cut, length_message(3) + fatal_lines, 1, {set_ff}},
        {query_job, cut, status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, cut, status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, cut, twice(scan_count(0) + unknown_signal), 1, {init_frame, init_frame}},

        {get_job, split, relay_lines(0x05), 0, {get_card_1}},
        {set_job, split, "OK\n", 0, {set_ff}},
        {query_job, split, "OK\n", 0, {get_card_1, set_query}},
        {switch_job, split, "OK\n", 0, {get_card_1, set_switch}},
        {scan_job, split, twice(scan_count(1) + scan_card(1, 1, 0) + closing_ok), 0, {init_frame, init_frame}},

        {get_job, checksum, bad_checksum + fatal_lines, 1, {get_card_1}},
        {set_job, checksum, bad_checksum + fatal_lines, 1, {set_ff}},
        {query_job, checksum, status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, checksum, status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, checksum, twice(scan_count(1) + unknown_signal + unknown_signal), 1, {init_frame, init_frame}},

        {get_job, code, unknown_data + fatal_lines, 1, {get_card_1}},
        {set_job, code, unknown_data + fatal_lines, 1, {set_ff}},
        {query_job, code, status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, code, status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, code, twice(scan_count(1) + unknown_signal + unknown_signal), 1, {init_frame, init_frame}},

        {get_job, echo, wrong_card + fatal_lines, 1, {get_card_1}},
        {set_job, echo, wrong_card + fatal_lines, 1, {set_ff}},
        {query_job, echo, status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, echo, status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, echo, twice(scan_count(0) + closing_ok), 1, {init_frame, init_frame}},

        {get_job, address, from_7 + fatal_lines, 1, {get_card_1}},
        {set_job, address, from_7 + fatal_lines, 1, {set_ff}},
        {query_job, address, from_7 + fatal_lines, 1, {get_card_1}},
        {switch_job, address, from_7 + fatal_lines, 1, {get_card_1}},
        {scan_job, address, twice(scan_count(1) + "Relaiskarte 1\tAdresse=7 INFO=0x0\n" + closing_bad), 1,
            {init_frame, init_frame}},

        {get_job, extra, relay_lines(0x05), 0, {get_card_1}},
        {set_job, extra, "OK\n", 0, {set_ff}},
        {query_job, extra, "OK\n", 0, {get_card_1, set_query}},
        {switch_job, extra, "OK\n", 0, {get_card_1, set_switch}},
        // The closing frame ends the scan: what follows it is stale.
        {scan_job, extra, twice(scan_count(1) + scan_card(1, 1, 0) + closing_ok), 0, {init_frame, init_frame}},

        {get_job, flood, unknown_data + fatal_lines, 1, {get_card_1}},
        {set_job, flood, unknown_data + fatal_lines, 1, {set_ff}},
        {query_job, flood, status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, flood, status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, flood, "Zu viele Daten empfangen!!!" + fatal_lines, 1, {init_frame}},

        {get_job, hangup, length_message(0) + fatal_lines, 1, {get_card_1}},
        {set_job, hangup, length_message(0) + fatal_lines, 1, {set_ff}},
        {query_job, hangup, status_failed + fatal_lines, 1, {get_card_1}},
        {switch_job, hangup, status_failed + fatal_lines, 1, {get_card_1}},
        {scan_job, hangup, no_cards + fatal_lines, 1, {init_frame}},

        // The status query succeeds and only the confirmation is spoilt.
        {query_job, set_silence, timeout_line + length_message(0) + fatal_lines, 1, {get_card_1, set_query}},
        {switch_job, set_silence, timeout_line + length_message(0) + fatal_lines, 1, {get_card_1, set_switch}},
        {query_job, set_checksum, bad_checksum + fatal_lines, 1, {get_card_1, set_query}},
        {switch_job, set_checksum, bad_checksum + fatal_lines, 1, {get_card_1, set_switch}},
    };
    // clang-format on
}

// Builds the test name from job and fault: get with cut=3 gives get_cut_3. Names must be unique
// within the suite.
std::string row_name(const matrix_row &r) {
    std::string name = r.what.name;
    name += "_";
    name += r.fault.empty() ? "none" : r.fault[1];
    // Without the suffix, silence on the query and silence on the set would give the same job the
    // same name. The size check comes first because most faults have only two elements.
    if (r.fault.size() > 2 && r.fault[2] == "-c") {
        name += "_on_set";
    }
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so the equals
    // sign in a fault has to go. The cast keeps a negative char out of isalnum, where it would be
    // undefined.
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// matrix_row; otherwise a failure would print the row as raw bytes.
void PrintTo(const matrix_row &r, std::ostream *os) {
    *os << row_name(r);
}

// A hang-up must be seen before the answer budget ends, and a scan's
// answers must follow each other within its 10 ms idle limit: on a loaded
// machine the chain's close or its next answer can come later than that, so
// those rows run alone, with the other timing cases (MOVELTA_MATRIX_HANGUP
// is set for that binary).
#ifndef MOVELTA_MATRIX_HANGUP
#define MOVELTA_MATRIX_HANGUP 0
#endif

// Splits the table between two binaries so that each row runs in exactly one of them. With the
// macro at 0 the hang-up and scan rows are left out; with any other value only those are kept.
std::vector<matrix_row> these_rows() {
    std::vector<matrix_row> out;
    for (const matrix_row &r : rows()) {
        const bool hangup = !r.fault.empty() && r.fault[1] == "hangup";
        // The names are C strings, so one side is made a std::string to compare text and not
        // pointers.
        const bool scan = std::string(r.what.name) == scan_job.name;
        if ((hangup || scan) == (MOVELTA_MATRIX_HANGUP != 0)) {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace

class FaultMatrix : public testing::TestWithParam<matrix_row> {};

// One test a row, so that a failing row names itself.
TEST_P(FaultMatrix, EveryJobUnderEveryFault) {
    const matrix_row &row = GetParam();
    {
        // The relays start as 00000101, the state from which the expected frames and relay lines
        // in the table are worked out.
        std::vector<std::string> sim_args = {"-R", "5"};
        sim_args.insert(sim_args.end(), row.fault.begin(), row.fault.end());
        sim_process sim = start_sim(sim_args);
        std::vector<std::string> args = {"-d", sim.device};
        args.insert(args.end(), row.what.args.begin(), row.what.args.end());
        run_result r = run_movelta(args);
        // The simulator is stopped only after the run has ended, so its record covers the whole
        // run.
        std::vector<std::string> frames = stop_sim(sim);

        const std::string head = com_line(sim.device);
        // The device path is known only once the simulator is up, so the expected text is
        // completed here and not in the table.
        const std::string expected = with_device(head + row.tail, sim.device);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, row.status) << r.err;
        // Works in both directions: a failed run must give a reason on standard error, and a
        // successful one must leave it empty.
        EXPECT_EQ(r.err.empty(), row.status == 0) << r.err;
        EXPECT_EQ(frames, row.frames);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(r.seconds, 5.0);
    }
}

// The generator passes each row to row_name(), so a single case can be picked with a filter such
// as *get_cut_3.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(these_rows()),
                         [](const testing::TestParamInfo<matrix_row> &i) {
                             return row_name(i.param);
                         });
