// What the program prints, spelt once for every test that expects it.
#pragma once

#include <string>

// "Version: " and the build's version, as -v prints it.
extern const std::string version_line;

// The two closing lines of every failed run.
extern const std::string fatal_lines;

// The COM Port line; "{dev}" stands for a chain's device in the e2e tables.
std::string com_line(const std::string &device);
extern const std::string com_dev;

// The status display of a relay byte, relay 1 first.
std::string relay_lines(unsigned byte);

// "Habe nicht 4, sondern "n" Bytes empfangen!"
std::string length_message(unsigned n);

// The -s and -f length messages, parse time.
std::string pattern_length_message(unsigned n);
std::string switch_length_message(unsigned n);

// The scan's count line (with the line after it) and a card's line.
std::string scan_count(unsigned cards);
std::string scan_card(unsigned position, unsigned address, unsigned info);

// A whole good scan: cards at addresses 1 to N, the same INFO, closing OK.
std::string scan_listing(unsigned cards, unsigned info = 0);

std::string twice(const std::string &text);

extern const std::string timeout_line;
extern const std::string status_failed;
extern const std::string bad_checksum;
extern const std::string wrong_card;
extern const std::string unknown_data;
extern const std::string closing_ok;
extern const std::string closing_bad;
extern const std::string unknown_signal;
extern const std::string no_cards;

// Frames as the chain logs them.
extern const char *const get_card_1;
extern const char *const init_frame;
