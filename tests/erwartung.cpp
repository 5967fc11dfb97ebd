/*
 * Builds the texts and frame strings that tests compare with what the program really prints and
 * sends. Fixed lines are constants; lines that carry a number or a device come from small
 * functions, and scan_listing joins scan_count, one scan_card per card and closing_ok into a whole
 * scan. Each message brings its own newline, so longer outputs are made by plain concatenation in
 * printing order.
 */
#include "erwartung.h"

#include "version.h"

#include <cstdio>

const std::string version_line = std::string("Version: ") + MOVELTA_VERSION + "\n";

const std::string fatal_lines = "Das Programm wird auf Grund eines Fehlers beendet.\n"
                                "The programme terminated due to an error.\n";

std::string com_line(const std::string &device) {
    return "COM Port: \"" + device + "\"\n";
}

const std::string com_dev = com_line("{dev}");

std::string relay_lines(unsigned byte) {
    std::string s;
    for (unsigned i = 1; i <= 8; ++i) {
        // Relay i is bit i - 1, so byte 5 (binary 101) gives ein for relays 1 and 3 and aus for
        // the rest; bits above the eighth are ignored.
        s += "Relais " + std::to_string(i) + ((byte >> (i - 1)) & 1 ? " = ein\n" : " = aus\n");
    }
    return s;
}

std::string length_message(unsigned n) {
    return "Habe nicht 4, sondern \"" + std::to_string(n) + "\" Bytes empfangen!\n";
}

std::string pattern_length_message(unsigned n) {
    std::string c = std::to_string(n);
    return "Sie haben \"" + c + "\" Optionen eingegeben und nicht wie erforderlich \"8\"!\n" +
           "You have given \"" + c + "\" options, and not the required \"8\"!\n";
}

std::string switch_length_message(unsigned n) {
    return "You gave \"" + std::to_string(n) + "\" options instead of the required \"2\"!\n";
}

std::string scan_count(unsigned cards) {
    // Only exactly 1 takes the singular sentence; 0 goes to the plural one.
    std::string line = cards == 1 ? "Es wurde theoritisch \"1\" Relaiskarte gefunden! :-)\n"
                                  : "Es wurden theoritisch \"" + std::to_string(cards) +
                                        "\" Relaiskarten gefunden! :-)\n";
    return line + "Starte mit der Ueberpruefung!\n";
}

std::string scan_card(unsigned position, unsigned address, unsigned info) {
    char hex[8];
    // Lower-case hex without padding: 16 prints as 0x10 and 0 as 0x0.
    std::snprintf(hex, sizeof hex, "%x", info);
    return "Relaiskarte " + std::to_string(position) + "\tAdresse=" + std::to_string(address) +
           " INFO=0x" + hex + "\n";
}

std::string scan_listing(unsigned cards, unsigned info) {
    std::string s = scan_count(cards);
    for (unsigned i = 1; i <= cards; ++i) {
        s += scan_card(i, i, info);
    }
    // closing_ok is built during this file's static initialisation, so call this only once that is
    // done.
    return s + closing_ok;
}

std::string twice(const std::string &text) {
    return text + text;
}

const std::string timeout_line = "Timeout\n";
const std::string status_failed = "Fehler bei GET_STATUS, Fehler bei Auswertung.\n";
const std::string bad_checksum = "Fehlerhafte Pruefsumme!\n";
const std::string wrong_card = "Fehlerhafte Initialisierung oder Falsche Relaiskartennummer?\n";
const std::string unknown_data = "Unbekannte Daten empfangen!\n";
const std::string closing_ok = "Abschlusssignal = OK!\n";
const std::string closing_bad = "Abschlusssignal = Fehler!\n";
const std::string unknown_signal = "Unbekanntes Signal!\n";
const std::string no_cards = "Es wurden keine Daten empfangen! (timeout)\n"
                             "Es wurden keine Relaiskarten gefunden! :-(\n";

// The fourth byte is the XOR of the first three: 02 ^ 01 ^ 00 = 03, and below 01 ^ 01 ^ 00 = 00.
const char *const get_card_1 = "02 01 00 03";
const char *const init_frame = "01 01 00 00";
