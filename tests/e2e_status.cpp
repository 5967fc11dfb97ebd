// Exit status 2: every command line that is wrong. Standard output is the
// program's own messages, nothing reaches the line, standard error says why.
#include "faelle.h"
#include "prozess.h"

#include <gtest/gtest.h>

namespace {

// The rows join this to the rest of their expected output with +, which works because it is a
// std::string and not a bare literal. Its place in the sum follows the command line: "-x", "-v"
// expects hint and then version_line, while "-v", "-x" expects version_line and then hint. Options
// are thus handled from left to right, and an unknown one does not stop the rest.
const std::string hint = "Mit \"-h\" kann man sich die Hilfe anzeigen lassen.\n"
                         "You can show the help with the \"-h\" switch.\n";
// The port line of runs whose command line sets no device; rows with "-d", "{dev}" expect com_dev
// instead, or no port line at all. Which of these applies tells when the error is found. "-r 12a"
// fails while the options are parsed, so its row has the message and fatal_lines alone. "-f 9t"
// fails in the check after parsing, so com_dev comes first. A new row has to follow the same
// split.
const std::string default_com = "COM Port: \"/dev/ttyS0\"\n";

} // namespace

// The fixture is empty because all that differs between the tests is in the e2e_case. The
// instantiation below makes one test of each row, named through case_name(), so a further wrong
// command line needs a new row and no new code.
class WrongCommandLine : public testing::TestWithParam<e2e_case> {};

// The two ASSERTs judge the row itself, and only check_case() deals with the program. They keep
// rows that belong to another suite out of this table.
TEST_P(WrongCommandLine, EndsWithStatus2AndSendsNothing) {
    const e2e_case &c = GetParam();
    // ASSERT leaves the test at once, so a row with another status is reported as a wrong row and
    // check_case() is not reached.
    ASSERT_EQ(c.status, 2);
    // The empty list matters most where part of the command line is good. In
    // switch_checked_before_set, "-s 11111111" for card 2 is valid and only "-f 9t" is wrong; a
    // program that sent the pattern before looking at -f would put a frame on the line that the
    // row does not allow.
    ASSERT_TRUE(c.frames.empty());
    check_case(c);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Status, WrongCommandLine, testing::Values(
    e2e_case{"no_arguments", {}, {},
        "Bitte geben Sie die Erforderlichen Parameter ein.\nFuer mehr Informationen einfach "
        "\"-h\" eingeben.\nPlease specify the right parameter. For more information, specify "
        "\"-h\".\n" + default_com, 2, {}},
    e2e_case{"unknown_option_goes_on", {}, {"-x", "-v"},
        hint + version_line + default_com, 2, {}, "invalid option"},
    e2e_case{"missing_argument", {}, {"-d"}, hint + default_com, 2, {}, "requires an argument"},
    // Operands are named on standard error; the run goes on.
    e2e_case{"operands", {}, {"foo", "-v", "bar"},
        version_line + default_com, 2, {}, "unexpected operand 'foo'"},
    e2e_case{"get_without_card", {}, {"-d", "{dev}", "-g"}, com_dev, 2, {}, "no card number (-r N) for -g"},
    e2e_case{"jobs_without_card_check_nothing", {},
        {"-d", "{dev}", "-s", "abcdefgh", "-f", "9q", "-g"}, com_dev, 2, {}, "for -s -g -f"},
    e2e_case{"card_not_a_number", {}, {"-d", "{dev}", "-r", "12a", "-g"},
        "Bitte nur Zahlen eingeben!\n" + fatal_lines, 2, {}},
    e2e_case{"card_four_digits", {}, {"-d", "{dev}", "-r", "1234", "-g"},
        "Der Parameter kann max 3 Stellen haben!\nSie haben \"4\" Stellen eingegeben.\n" + fatal_lines,
        2, {}},
    e2e_case{"card_empty", {}, {"-d", "{dev}", "-r", "", "-g"},
        "Der Parameter kann max 3 Stellen haben!\nSie haben \"0\" Stellen eingegeben.\n" + fatal_lines,
        2, {}},
    e2e_case{"card_300_refused", {}, {"-d", "{dev}", "-r", "300", "-g"},
        "Die Nummer der Relaiskarte darf max 255 sein!\nSie haben \"300\" eingegeben.\n" + fatal_lines,
        2, {}},
    e2e_case{"card_256_refused", {}, {"-d", "{dev}", "-r", "256", "-g"},
        "Die Nummer der Relaiskarte darf max 255 sein!\nSie haben \"256\" eingegeben.\n" + fatal_lines,
        2, {}},
    e2e_case{"parse_failure_stops_parsing", {}, {"-d", "{dev}", "-r", "x", "-v"},
        "Bitte nur Zahlen eingeben!\n" + fatal_lines, 2, {}},
    e2e_case{"pattern_too_short", {}, {"-d", "{dev}", "-r", "1", "-s", "0101"}, pattern_length_message(4) + fatal_lines, 2, {}},
    e2e_case{"pattern_too_long", {}, {"-d", "{dev}", "-r", "1", "-s", "010101010"},
        pattern_length_message(9) + fatal_lines, 2, {}},
    e2e_case{"pattern_length_without_card", {}, {"-d", "{dev}", "-s", "01"}, pattern_length_message(2) + fatal_lines, 2, {}},
    e2e_case{"pattern_unknown_character", {}, {"-d", "{dev}", "-r", "1", "-s", "0000000a"},
        com_dev + "Unbekannter Parameter:\"a\"\nProgramm wird beendet.\n" + fatal_lines, 2, {}},
    e2e_case{"pattern_upper_case", {}, {"-d", "{dev}", "-r", "1", "-s", "X0000000"},
        com_dev + "Unbekannter Parameter:\"X\"\nProgramm wird beendet.\n" + fatal_lines, 2, {}},
    e2e_case{"pattern_first_bad_character_reported", {}, {"-d", "{dev}", "-r", "1", "-s", "0t0Q0Z00"},
        com_dev + "Unbekannter Parameter:\"Q\"\nProgramm wird beendet.\n" + fatal_lines, 2, {}},
    e2e_case{"switch_relay_0", {}, {"-d", "{dev}", "-r", "1", "-f", "0t"},
        com_dev + "Give a number between 1 and 8\n" + fatal_lines, 2, {}},
    e2e_case{"switch_relay_9", {}, {"-d", "{dev}", "-r", "1", "-f", "9t"},
        com_dev + "Give a number between 1 and 8\n" + fatal_lines, 2, {}},
    e2e_case{"switch_unknown_action", {}, {"-d", "{dev}", "-r", "1", "-f", "3q"},
        com_dev + "Wrong Parameter:\"q\"\nTerminating program.\n" + fatal_lines, 2, {}},
    e2e_case{"switch_argument_too_short", {}, {"-d", "{dev}", "-r", "1", "-f", "3"},
        switch_length_message(1) + fatal_lines, 2, {}, "use RELAY+ACTION, e.g. 31"},
    e2e_case{"switch_argument_too_long", {}, {"-d", "{dev}", "-r", "1", "-f", "3tt"},
        switch_length_message(3) + fatal_lines, 2, {},
        "the -f argument has 3 characters instead of 2: use RELAY+ACTION, e.g. 31"},
    // Every argument is checked before the first frame: nothing is switched.
    e2e_case{"switch_checked_before_set", {}, {"-d", "{dev}", "-r", "2", "-s", "11111111", "-f", "9t"},
        com_dev + "Give a number between 1 and 8\n" + fatal_lines, 2, {}, "relay '9'"},
    e2e_case{"pattern_checked_before_scan", {}, {"-d", "{dev}", "-i", "-r", "1", "-s", "0000000a"},
        com_dev + "Unbekannter Parameter:\"a\"\nProgramm wird beendet.\n" + fatal_lines, 2, {}},
    e2e_case{"action_checked_before_get", {}, {"-d", "{dev}", "-r", "1", "-g", "-f", "1y"},
        com_dev + "Wrong Parameter:\"y\"\nTerminating program.\n" + fatal_lines, 2, {}},
    e2e_case{"misspelt_long_option", {}, {"-d", "{dev}", "-r", "1", "--swtich", "31"},
        hint + com_dev, 2, {}, "unrecognized option '--swtich'"},
    e2e_case{"option_after_double_dash", {}, {"-d", "{dev}", "-r", "1", "--", "-g"},
        com_dev, 2, {}, "unexpected operand '-g'"},
    e2e_case{"switch_without_card", {}, {"-d", "{dev}", "-f", "31"},
        com_dev, 2, {}, "no card number (-r N) for -f"},
    e2e_case{"version_with_unknown_option", {}, {"-v", "-x"},
        version_line + hint + default_com, 2, {}, "invalid option"}
), case_name());
// clang-format on
