// Cases that depend on the receive budgets (20 ms for one answer, 10 ms of
// silence to end a scan). CTest runs them alone, so that other tests cannot
// stretch the chain's pauses past those limits.
#include "faelle.h"
#include "prozess.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

class Timing : public testing::TestWithParam<e2e_case> {};

TEST_P(Timing, WithinTheBudgets) {
    check_case(GetParam());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Budgets, Timing, testing::Values(
    e2e_case{"card_slower_than_budget", {"-D", "60000"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + "Timeout\n" + length_message(0) + fatal_lines, 1, {get_card_1}},
    e2e_case{"card_within_budget", {"-D", "5000", "-R", "5"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"split_reply_joined", {"-f", "split=1", "-G", "1500", "-R", "5"},
        {"-d", "{dev}", "-r", "1", "-g"}, com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"split_confirmation_joined", {"-f", "split=2"},
        {"-d", "{dev}", "-r", "1", "-s", "10000001"}, com_dev + "OK\n", 0, {"03 01 81 83"}},
    e2e_case{"paced_at_line_speed", {"-p", "-R", "5"}, {"-d", "{dev}", "-r", "1", "-g"},
        com_dev + relay_lines(0x05), 0, {get_card_1}},
    e2e_case{"scan_frames_split_across_reads", {"-n", "2", "-f", "split=3", "-G", "2000"},
        {"-d", "{dev}", "-i"}, com_dev + scan_listing(2) + scan_listing(2), 0, {init_frame, init_frame}}
), case_name());
// clang-format on

namespace {

// A line of --trace: milliseconds since the start, '>' or '<', the bytes.
struct traced {
    double ms;
    char way;
    std::vector<unsigned> bytes;
};

std::vector<traced> trace_of(const std::string &err) {
    std::vector<traced> out;
    for (const std::string &line : lines(err)) {
        std::istringstream in(line);
        traced t{};
        std::string way;
        if (!(in >> t.ms >> way) || (way != ">" && way != "<")) {
            continue;
        }
        t.way = way[0];
        for (unsigned b = 0; in >> std::hex >> b;) {
            t.bytes.push_back(b);
        }
        out.push_back(t);
    }
    return out;
}

// What a scan prints for the bytes it collected (cards and the closing
// frame of the chain, or a piece cut short), up to its closing frame.
std::string listing_of(const std::vector<unsigned> &b, bool &closed) {
    const std::size_t slots = (b.size() + 3) / 4;
    std::string body;
    closed = false;
    std::size_t n = 0;
    for (; n < slots && !closed; ++n) {
        const std::size_t at = 4 * n;
        if (at + 4 > b.size()) {
            body += unknown_signal;
        } else if (b[at] == 0xfe && b[at + 3] == (0xfe ^ b[at + 1] ^ b[at + 2])) {
            body += scan_card(static_cast<unsigned>(n + 1), b[at + 1], b[at + 2]);
        } else if (b[at] == 0x01 && b[at + 3] == (0x01 ^ b[at + 1] ^ b[at + 2])) {
            closed = true;
            body += b[at + 1] == ((n + 1) & 0xff) ? closing_ok : closing_bad;
        } else {
            body += unknown_signal;
        }
    }
    return scan_count(static_cast<unsigned>(n - 1)) + body;
}

} // namespace

TEST(Timing, LongChainAtLineSpeed) {
    // 255 frames at 0.52 ms a byte: the gaps stay far below the idle limit
    // on a line, and on a pseudo-terminal while the machine hands the bytes
    // on at once. A machine too busy for that leaves a silence in the
    // answer (its terminal layer passes the bytes on later): the scan must
    // then end after a silence as long as its idle limit, no sooner, and
    // list what came before it. The trace tells which.
    sim_process sim = start_sim({"-n", "254", "-p"});
    run_result r = run_movelta({"-d", sim.device, "-i", "--trace"}, 20000);
    std::vector<std::string> frames = stop_sim(sim);
    const std::vector<traced> t = trace_of(r.err);
    const double idle_ms = 10; // the scan's idle limit
    std::string want = com_line(sim.device);
    bool whole = true;
    std::size_t i = 0;
    for (int scan = 0; scan < 2; ++scan) {
        while (i < t.size() && t[i].way != '>') {
            ++i;
        }
        ASSERT_LT(i, t.size()) << r.err;
        const double sent = t[i++].ms;
        // No byte within the limit: the run ends there, and what comes
        // later is let run dry.
        if ((i < t.size() ? t[i].ms : 1e18) - sent >= idle_ms &&
            r.out.compare(want.size(), no_cards.size(), no_cards) == 0) {
            want += no_cards + fatal_lines;
            whole = false;
            break;
        }
        std::vector<unsigned> got;
        bool closed = false;
        std::string listing;
        for (; i < t.size() && t[i].way == '<' && !closed; ++i) {
            got.insert(got.end(), t[i].bytes.begin(), t[i].bytes.end());
            listing = listing_of(got, closed);
            const double next = i + 1 < t.size() ? t[i + 1].ms : 1e18;
            // A pause in the trace is a silence the scan ended in, or one
            // of the reader's own while the bytes waited: the listing tells.
            if (!closed && next - t[i].ms >= idle_ms &&
                r.out.compare(want.size(), listing.size(), listing) == 0) {
                ++i;
                break;
            }
        }
        whole = whole && closed && listing == scan_listing(254);
        want += listing;
    }
    EXPECT_EQ(r.out, want) << r.err;
    EXPECT_EQ(r.status, whole ? 0 : 1);
    if (whole) {
        EXPECT_EQ(frames, (std::vector<std::string>{init_frame, init_frame}));
    }
}

TEST(Timing, ScanEndsAtASilenceAsLongAsTheIdleLimit) {
    // The card's answer, then 18 ms (or 40 ms) of nothing: past the 10 ms
    // idle limit, so the closing frame is not read. The limit counts from
    // the program's read of the card's answer, so the program runs before
    // ordinary work, to be woken when it ends. The terminal layer may
    // still pass the card's answer on late, and the silence after the read
    // is then shorter: the trace tells what the program saw.
    const double idle_ms = 10;
    run_setup vorrang;
    vorrang.vorrang = true;
    for (const int gap_ms : {18, 40}) {
        SCOPED_TRACE(gap_ms);
        sim_process sim = start_sim({"-f", "split=4", "-G", std::to_string(gap_ms * 1000)});
        run_result r = run_movelta({"-d", sim.device, "-i", "--trace"}, 10000, vorrang);
        stop_sim(sim);
        EXPECT_FALSE(r.timed_out);
        const std::vector<traced> t = trace_of(r.err);
        std::size_t i = 0;
        while (i < t.size() && t[i].way != '>') {
            ++i;
        }
        // The reads that completed the card's answer and the closing frame.
        std::size_t got = 0;
        double card_read = -1;
        double closing_read = -1;
        for (++i; i < t.size() && t[i].way == '<' && got < 8; ++i) {
            got += t[i].bytes.size();
            card_read = card_read < 0 && got >= 4 ? t[i].ms : card_read;
            closing_read = got >= 8 ? t[i].ms : closing_read;
        }
        ASSERT_GE(card_read, 0) << r.err;
        const std::string card_only = com_line(sim.device) +
                                      "Es wurden theoritisch \"0\" Relaiskarten gefunden! :-)\n"
                                      "Starte mit der Ueberpruefung!\n"
                                      "Relaiskarte 1\tAdresse=1 INFO=0x0\n";
        const std::string whole = com_line(sim.device) + scan_listing(1);
        // The wait rounds up to whole milliseconds: what comes within one
        // past the limit may be read or not.
        const double silence = closing_read < 0 ? 1e18 : closing_read - card_read;
        const bool read_it = r.out.compare(0, whole.size(), whole) == 0;
        if (silence < idle_ms || (silence < idle_ms + 2 && read_it)) {
            EXPECT_EQ(r.out.substr(0, whole.size()), whole) << r.err;
        } else {
            EXPECT_EQ(r.out.substr(0, card_only.size()), card_only) << r.err;
        }
    }
}
