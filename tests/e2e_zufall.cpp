// Random command lines against a chain that spoils answers at random, from
// fixed seeds: whatever happens, the run's output and exit status must agree.
#include "prozess.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sstream>

namespace {

// Every line the program may print, the help aside (never asked for here).
const std::vector<std::regex> &known_lines() {
    // Built on the first call and kept, so the patterns are compiled once and not for each of the
    // 240 runs.
    static const std::vector<std::regex> lines = [] {
        std::vector<std::regex> r;
        for (
            const char *p : {
                R"(COM Port: ".*")",
                R"(Version: \d+\.\d+\.\d+)",
                R"(Mit "-h" kann man sich die Hilfe anzeigen lassen\.)",
                R"(You can show the help with the "-h" switch\.)",
                R"(Bitte nur Zahlen eingeben!)",
                R"(Der Parameter kann max 3 Stellen haben!)",
                R"(Sie haben "\d+" Stellen eingegeben\.)",
                R"(Die Nummer der Relaiskarte darf max 255 sein!)",
                R"(Sie haben "\d+" eingegeben\.)",
                R"(Sie haben "\d+" Optionen eingegeben und nicht wie erforderlich "8"!)",
                R"(You have given "\d+" options, and not the required "8"!)",
                R"(You gave "\d+" options instead of the required "2"!)",
                R"(Unbekannter Parameter:".")",
                R"(Programm wird beendet\.)",
                R"(Give a number between 1 and 8)",
                R"(Wrong Parameter:".")",
                R"(Terminating program\.)",
                R"(Timeout)",
                R"(Habe nicht 4, sondern "[0-4]" Bytes empfangen!)",
                R"(Fehler bei GET_STATUS, Fehler bei Auswertung\.)",
                R"(Fehlerhafte Pruefsumme!)",
                R"(Fehlerhafte Initialisierung oder Falsche Relaiskartennummer\?)",
                R"(Unbekannte Daten empfangen!)",
                R"(Fehler)",
                R"(OK)",
                R"(Antwort von Relaiskarte "\d+" statt "\d+"!)",
                R"(Relais [1-8] = (ein|aus))",
                R"(Es wurden keine Daten empfangen! \(timeout\))",
                R"(Es wurden keine Relaiskarten gefunden! :-\()",
                R"(Es wurde theoritisch "1" Relaiskarte gefunden! :-\))",
                R"(Es wurden theoritisch "\d+" Relaiskarten gefunden! :-\))",
                R"(Starte mit der Ueberpruefung!)",
                R"(Relaiskarte \d+	Adresse=\d+ INFO=0x[0-9a-f]+)",
                R"(Abschlusssignal = (OK|Fehler)!)",
                R"(Unbekanntes Signal!)",
                R"((Zu viele Daten empfangen!!!)?Das Programm wird auf Grund eines Fehlers beendet\.)",
                R"(The programme terminated due to an error\.)",
            }) {
            // Order does not matter, since a line only has to match one of them. Each pattern must
            // cover its whole line, which is why a message that can stand in front of the fatal
            // line on the same line is an optional group there.
            r.emplace_back(p);
        }
        return r;
    }();
    return lines;
}

// A command line together with what check_run needs to foretell its outcome. random_command sets
// the flags while it draws the options, so the expectation never comes from parsing args again.
struct command {
    std::vector<std::string> args;
    bool card_ok = false;  // the last -r gives a valid card number
    bool has_card = false; // -r is given at all
    bool hint = false;     // an unknown option
    bool scan = false, set = false, get = false, single = false;
};

// Draws each option independently, so a line may hold several jobs or none. Every draw comes from
// rng, so one seed repeats the same series of command lines; a draw added or moved changes all
// that follow it.
command random_command(std::mt19937 &rng, const std::string &device) {
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
    auto pick = [&](const std::string &from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    command c;
    std::vector<std::vector<std::string>> parts = {{"-d", device}};
    if (chance(0.3)) {
        parts.push_back({"-i"});
        c.scan = true;
    }
    if (chance(0.85)) {
        // Repeats are weights: 7 of the 11 entries count as valid, 5 of them naming card 1 or 2 of
        // the two-card chain. The rest are out of range, not a number, empty or four digits long.
        static const std::vector<std::string> cards = {"1",   "1",   "1",   "2", "2",   "0",
                                                       "255", "300", "12a", "",  "0001"};
        std::string card =
            cards[std::uniform_int_distribution<std::size_t>(0, cards.size() - 1)(rng)];
        parts.push_back({"-r", card});
        c.has_card = true;
        // Valid means only that the number is accepted. 255 passes although the chain has two
        // cards, so such a run may still fail.
        c.card_ok = card == "1" || card == "2" || card == "0" || card == "255";
    }
    if (chance(0.5)) {
        // The second draw can also give 8, so about one pattern in eight has a wrong length (0.15
        // times 5/6).
        std::size_t length =
            chance(0.85) ? 8 : std::uniform_int_distribution<std::size_t>(5, 10)(rng);
        std::string pattern;
        for (std::size_t i = 0; i < length; ++i) {
            // Three in a hundred characters are bad ones, which spoils about a fifth of the
            // patterns of length 8 (1 - 0.97^8 = 0.22).
            pattern += chance(0.03) ? pick("aX2-") : pick("01xtr");
        }
        parts.push_back({"-s", pattern});
        c.set = true;
    }
    if (chance(0.4)) {
        parts.push_back({"-g"});
        c.get = true;
    }
    if (chance(0.4)) {
        // A relay digit, then a state. Braces evaluate left to right, so the two draws keep their
        // order. 9 and 0 are 2 of the 18 digits, and q is 1 of the 11 states, so most arguments
        // are good.
        std::string arg = {pick("123456789012345678"), pick("01xtr01xtrq")};
        if (chance(0.05)) {
            arg.pop_back();
        }
        parts.push_back({"-f", arg});
        c.single = true;
    }
    if (chance(0.1)) {
        parts.push_back({"-v"});
    }
    if (chance(0.05)) {
        parts.push_back({"-x"});
        c.hint = true;
    }
    // The device stays first and the other options change places. Each inner vector moves as one,
    // so an option is never parted from its value.
    std::shuffle(parts.begin() + 1, parts.end(), rng);
    for (const auto &p : parts) {
        c.args.insert(c.args.end(), p.begin(), p.end());
    }
    return c;
}

std::vector<std::string> split_lines(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A sound scan lists at least one card and a closing frame that counts
// right, and nothing unreadable.
bool scans_are_sound(const std::vector<std::string> &lines) {
    // Each start line opens one listing, judged on its own. Output without a scan has no start
    // line and so counts as sound.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "Starte mit der Ueberpruefung!") {
            continue;
        }
        bool card = false, closing = false;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            const std::string &l = lines[j];
            // rfind with position 0 tests for a prefix.
            if (l.rfind("Relaiskarte ", 0) == 0) {
                card = true;
            } else if (l == "Abschlusssignal = OK!") {
                closing = true;
            } else if (l == "Abschlusssignal = Fehler!" || l == "Unbekanntes Signal!") {
                return false;
            } else {
                // Any other line ends the listing, such as the count line of the next scan or the
                // OK of a set. The outer loop goes on from i + 1 and finds the next start line
                // itself.
                break;
            }
        }
        if (!card || !closing) {
            return false;
        }
    }
    return true;
}

// An ASSERT that fails leaves only this function, and the caller's loop goes on with the next
// command.
void check_run(const command &c, const run_result &r) {
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << "status " << r.status << "\n"
                                                                 << r.err;
    // Holds both ways: a failed run must say something on stderr, and a good one must leave it
    // empty.
    EXPECT_EQ(r.err.empty(), r.status == 0) << r.err;
    ASSERT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    std::vector<std::string> lines = split_lines(r.out);
    for (const std::string &line : lines) {
        bool known = std::any_of(known_lines().begin(), known_lines().end(),
                                 [&](const std::regex &re) { return std::regex_match(line, re); });
        EXPECT_TRUE(known) << "unknown line: " << line;
    }
    // Searched for within the line, not compared with it, because the message about too many bytes
    // may stand before it without a line break.
    const std::size_t stops = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("Das Programm wird auf Grund eines Fehlers beendet.") != std::string::npos;
    });
    // A wrong command line decides the status, whatever happens after it.
    const bool wrong_line = c.hint || (!c.has_card && (c.set || c.get || c.single));
    // A stopped run prints the fatal lines once and nothing after them.
    if (stops > 0) {
        EXPECT_EQ(stops, 1u);
        EXPECT_TRUE(ends_with(r.out, fatal_lines)) << r.out;
        // The flags do not record a bad pattern, relay or state, so the messages tell. A pattern
        // of 7 characters is reported as a wrong number of options and gives status 2, a lone
        // timeout gives 1.
        const bool bad_argument = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return std::regex_match(l, std::regex("(Bitte nur Zahlen|Der Parameter kann|Die Nummer "
                                                  "der|Sie haben \"\\d+\" Optionen|You gave|"
                                                  "Unbekannter Parameter|Give a number|Wrong "
                                                  "Parameter).*"));
        });
        EXPECT_EQ(r.status, wrong_line || bad_argument ? 2 : 1);
        // The checks below expect a run that finished its jobs.
        return;
    }
    // The run went on to its end: the command line's faults, then the scan's.
    const bool scan_fault = !scans_are_sound(lines);
    // A wrong command line outranks a bad scan: -x with a spoiled listing gives 2, not 1.
    EXPECT_EQ(r.status, wrong_line ? 2 : scan_fault ? 1 : 0);
    ASSERT_FALSE(lines.empty());
    // A good run ends with what its last job prints.
    const std::string &last = lines.back();
    // The branches go from the last job to the first: scan, set, get, single relay. This holds
    // however the options were shuffled, so a line with -g before -s still ends with relay 8.
    if (c.card_ok && c.single) {
        EXPECT_EQ(last, "OK");
    } else if (c.card_ok && c.get) {
        EXPECT_TRUE(std::regex_match(last, std::regex("Relais 8 = (ein|aus)"))) << last;
    } else if (c.card_ok && c.set) {
        EXPECT_EQ(last, "OK");
    } else if (c.scan) {
        // A spoiled listing is allowed as the last line here, as its fault has already been
        // counted in the status.
        EXPECT_TRUE(
            std::regex_match(last, std::regex("(Relaiskarte|Abschlusssignal|Unbekanntes).*")))
            << last;
    } else {
        EXPECT_EQ(last.rfind("COM Port: ", 0), 0u) << last;
    }
    // A scan that runs to its end goes over the chain twice, so its start line appears twice.
    if (c.scan) {
        EXPECT_EQ(std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string &l) { return l == "Starte mit der Ueberpruefung!"; }),
                  2);
    }
}

} // namespace

// Runs 80 commands for each of three seeds, with one simulator per seed. The seed drives both the
// command lines and the spoiling of answers.
TEST(Randomised, RunsAgreeWithTheirOutput) {
    int good_card_runs = 0, failed_card_runs = 0;
    for (unsigned long seed : {20261224ul, 7ul, 424242ul}) {
        std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
        sim_process sim = start_sim({"-n", "2", "--chaos", std::to_string(seed), "-G", "300"});
        for (int i = 0; i < 80; ++i) {
            command c = random_command(rng, sim.device);
            run_result r = run_movelta(c.args);
            // Quoted, so that an empty card number shows up in the trace as ''.
            std::string line;
            for (const std::string &a : c.args) {
                line += " '" + a + "'";
            }
            // Must stand before check_run, so that each failure in there names the seed, the
            // command and its output.
            SCOPED_TRACE("seed " + std::to_string(seed) + ":" + line + "\n" + r.out);
            check_run(c, r);
            if (c.card_ok && (c.set || c.get || c.single)) {
                (r.status == 0 ? good_card_runs : failed_card_runs) += 1;
            }
        }
        stop_sim(sim);
    }
    // The mix must have driven cards to success and to failure alike.
    EXPECT_GE(good_card_runs, 10);
    // Without these floors the test would pass even if nearly all runs ended the same way.
    EXPECT_GE(failed_card_runs, 10);
}
