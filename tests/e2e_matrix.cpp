// Every injected fault against every job that talks to a card: the exact
// message, the exit status, a bounded run, and no set after a failed query.
#include "prozess.h"

#include <cctype>
#include <gtest/gtest.h>

namespace {

struct job {
    const char *name;
    std::vector<std::string> args;
};

const job get_job{"get", {"-r", "1", "-g"}};
const job set_job{"set", {"-r", "1", "-s", "11111111"}};
const job query_job{"set_with_query", {"-r", "1", "-s", "0000000t"}};
const job switch_job{"switch", {"-r", "1", "-f", "1t"}};
const job scan_job{"scan", {"-i"}};

struct matrix_row {
    job what;
    std::vector<std::string> fault;
    std::string tail; // standard output after the COM Port line
    int status;
    std::vector<std::string> frames;
    std::string other_tail = ""; // a second acceptable output, for races
};

const std::string fatal = fatal_lines;
const std::string get1 = "02 01 00 03";
const std::string set_ff = "03 01 ff fd";
const std::string set_query = "03 01 00 02";  // 0000000t on 0x05
const std::string set_switch = "03 01 04 06"; // 1t on 0x05
const std::string init = "01 01 00 00";

const std::string relays_05 = "Relais 1 = ein\nRelais 2 = aus\nRelais 3 = ein\nRelais 4 = aus\n"
                              "Relais 5 = aus\nRelais 6 = aus\nRelais 7 = aus\nRelais 8 = aus\n";
const std::string timeout = "Timeout\n";
const std::string len0 = "Habe nicht 4, sondern \"0\" Bytes empfangen!\n";
const std::string len3 = "Habe nicht 4, sondern \"3\" Bytes empfangen!\n";
const std::string status_failed = "Fehler bei GET_STATUS, Fehler bei Auswertung.\n";
const std::string bad_sum = "Fehlerhafte Pruefsumme!\n";
const std::string unknown_data = "Unbekannte Daten empfangen!\n";
const std::string wrong_card = "Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n";
const std::string from_7 = "Antwort von Relaiskarte \"7\" statt \"1\"!\n";
const std::string no_cards = "Es wurden keine Daten empfangen! (timeout)\n"
                             "Es wurden keine Relaiskarten gefunden! :-(\n";
const std::string count0 = "Es wurden theoritisch \"0\" Relaiskarten gefunden! :-)\n"
                           "Starte mit der Ueberpruefung!\n";
const std::string count1 = "Es wurde theoritisch \"1\" Relaiskarte gefunden! :-)\n"
                           "Starte mit der Ueberpruefung!\n";
const std::string count2 = "Es wurden theoritisch \"2\" Relaiskarten gefunden! :-)\n"
                           "Starte mit der Ueberpruefung!\n";
const std::string card1 = "Relaiskarte 1\tAdresse=1 INFO=0x0\n";
const std::string closing_ok = "Abschlusssignal = OK!\n";
const std::string closing_bad = "Abschlusssignal = Fehler!\n";
const std::string unknown = "Unbekanntes Signal!\n";

std::string twice(const std::string &s) {
    return s + s;
}

// The far side may vanish before the receive opens the line, or during it.
std::string gone(const std::string &after_open_failed = "") {
    return "Fehler beim oeffnen von \"{dev}\"!\n" + after_open_failed + fatal;
}

std::vector<matrix_row> rows() {
    const std::vector<std::string> silence = {"-f", "silence"}, cut = {"-f", "cut=3"},
                                   split = {"-f", "split=1", "-G", "500"},
                                   checksum = {"-f", "checksum"}, code = {"-f", "code=0x55"},
                                   echo = {"-f", "echo"}, address = {"-f", "address=7"},
                                   extra = {"-f", "extra=4"}, flood = {"-f", "flood"},
                                   hangup = {"-f", "hangup"};
    const std::vector<std::string> set_silence = {"-f", "silence", "-c", "3"},
                                   set_checksum = {"-f", "checksum", "-c", "3"};
    // clang-format off
    return {
        {get_job, {}, relays_05, 0, {get1}},
        {set_job, {}, "OK\n", 0, {set_ff}},
        {query_job, {}, "OK\n", 0, {get1, set_query}},
        {switch_job, {}, "OK\n", 0, {get1, set_switch}},
        {scan_job, {}, twice(count1 + card1 + closing_ok), 0, {init, init}},

        {get_job, silence, timeout + len0 + fatal, 1, {get1}},
        {set_job, silence, timeout + len0 + fatal, 1, {set_ff}},
        {query_job, silence, timeout + status_failed + fatal, 1, {get1}},
        {switch_job, silence, timeout + status_failed + fatal, 1, {get1}},
        {scan_job, silence, no_cards + fatal, 1, {init}},

        {get_job, cut, len3 + fatal, 1, {get1}},
        {set_job, cut, len3 + fatal, 1, {set_ff}},
        {query_job, cut, status_failed + fatal, 1, {get1}},
        {switch_job, cut, status_failed + fatal, 1, {get1}},
        {scan_job, cut, twice(count0 + unknown), 0, {init, init}},

        {get_job, split, relays_05, 0, {get1}},
        {set_job, split, "OK\n", 0, {set_ff}},
        {query_job, split, "OK\n", 0, {get1, set_query}},
        {switch_job, split, "OK\n", 0, {get1, set_switch}},
        {scan_job, split, twice(count1 + card1 + closing_ok), 0, {init, init}},

        {get_job, checksum, bad_sum + fatal, 1, {get1}},
        {set_job, checksum, bad_sum + fatal, 1, {set_ff}},
        {query_job, checksum, status_failed + fatal, 1, {get1}},
        {switch_job, checksum, status_failed + fatal, 1, {get1}},
        {scan_job, checksum, twice(count1 + unknown + unknown), 0, {init, init}},

        {get_job, code, unknown_data + fatal, 1, {get1}},
        {set_job, code, unknown_data + fatal, 1, {set_ff}},
        {query_job, code, status_failed + fatal, 1, {get1}},
        {switch_job, code, status_failed + fatal, 1, {get1}},
        {scan_job, code, twice(count1 + unknown + unknown), 0, {init, init}},

        {get_job, echo, wrong_card + fatal, 1, {get1}},
        {set_job, echo, wrong_card + fatal, 1, {set_ff}},
        {query_job, echo, status_failed + fatal, 1, {get1}},
        {switch_job, echo, status_failed + fatal, 1, {get1}},
        {scan_job, echo, twice(count0 + closing_ok), 0, {init, init}},

        {get_job, address, from_7 + fatal, 1, {get1}},
        {set_job, address, from_7 + fatal, 1, {set_ff}},
        {query_job, address, from_7 + fatal, 1, {get1}},
        {switch_job, address, from_7 + fatal, 1, {get1}},
        {scan_job, address, twice(count1 + "Relaiskarte 1\tAdresse=7 INFO=0x0\n" + closing_bad), 0,
            {init, init}},

        {get_job, extra, relays_05, 0, {get1}},
        {set_job, extra, "OK\n", 0, {set_ff}},
        {query_job, extra, "OK\n", 0, {get1, set_query}},
        {switch_job, extra, "OK\n", 0, {get1, set_switch}},
        {scan_job, extra, twice(count2 + card1 + closing_bad + unknown), 0, {init, init}},

        {get_job, flood, unknown_data + fatal, 1, {get1}},
        {set_job, flood, unknown_data + fatal, 1, {set_ff}},
        {query_job, flood, status_failed + fatal, 1, {get1}},
        {switch_job, flood, status_failed + fatal, 1, {get1}},
        {scan_job, flood, "Zu viele Daten empfangen!!!" + fatal, 1, {init}},

        {get_job, hangup, len0 + fatal, 1, {get1}, gone()},
        {set_job, hangup, len0 + fatal, 1, {set_ff}, gone()},
        {query_job, hangup, status_failed + fatal, 1, {get1}, gone()},
        {switch_job, hangup, status_failed + fatal, 1, {get1}, gone()},
        {scan_job, hangup, no_cards + fatal, 1, {init}, gone()},

        // The status query succeeds and only the confirmation is spoilt.
        {query_job, set_silence, timeout + len0 + fatal, 1, {get1, set_query}},
        {switch_job, set_silence, timeout + len0 + fatal, 1, {get1, set_switch}},
        {query_job, set_checksum, bad_sum + fatal, 1, {get1, set_query}},
        {switch_job, set_checksum, bad_sum + fatal, 1, {get1, set_switch}},
    };
    // clang-format on
}

std::string row_name(const matrix_row &r) {
    std::string name = r.what.name;
    name += "_";
    name += r.fault.empty() ? "none" : r.fault[1];
    if (r.fault.size() > 2 && r.fault[2] == "-c") {
        name += "_on_set";
    }
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

} // namespace

TEST(FaultMatrix, EveryJobUnderEveryFault) {
    for (const matrix_row &row : rows()) {
        SCOPED_TRACE(row_name(row));
        std::vector<std::string> sim_args = {"-R", "5"};
        sim_args.insert(sim_args.end(), row.fault.begin(), row.fault.end());
        sim_process sim = start_sim(sim_args);
        std::vector<std::string> args = {"-d", sim.device};
        args.insert(args.end(), row.what.args.begin(), row.what.args.end());
        run_result r = run_movelta(args);
        std::vector<std::string> frames = stop_sim(sim);

        const std::string head = com_line(sim.device);
        const std::string expected = with_device(head + row.tail, sim.device);
        if (!row.other_tail.empty() && r.out != expected) {
            EXPECT_EQ(r.out, with_device(head + row.other_tail, sim.device));
        } else {
            EXPECT_EQ(r.out, expected);
        }
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(frames, row.frames);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(r.seconds, 5.0);
    }
}
