// Writes the man page's list of config keys and the example file's keys
// from the service's table of them:
//   moveltad-schluessel man|toml TEMPLATE OUT
// copies TEMPLATE to OUT with the line %SCHLUESSEL% replaced by the list.
#include "moveltad/settings/schluessel.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// roff takes a plain - as a hyphen; options need the minus sign.
std::string ROFF(const std::string &text) {
    std::string aus;
    for (char z : text) {
        // Only the minus is changed, so log-time becomes log\-time; backslashes and leading dots
        // pass through and still act as roff.
        aus += z == '-' ? "\\-" : std::string(1, z);
    }
    return aus;
}

std::string MAN_LISTE() {
    std::string aus;
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        if (s.art == schluessel_art::nur_option) {
            continue;
        }
        aus += ".TP\n.B " + ROFF(s.name) + "\n";
        if (s.man != nullptr) {
            aus += ROFF(s.man) + "\n";
        }
        // Each phrase ends in "as" because the sentence runs on into the option names added after
        // the switch.
        switch (s.art) {
        case schluessel_art::text:
            aus += "A string, as\n";
            break;
        case schluessel_art::zahl:
            aus += "An integer, as\n";
            break;
        case schluessel_art::dauer:
            aus += "A duration: a string with a unit, such as \\(dq30s\\(dq, or an integer of "
                   "seconds, as\n";
            break;
        case schluessel_art::schalter:
            aus += ".B true\nor\n.BR false ,\nas\n";
            break;
        case schluessel_art::nur_option:
            break;
        }
        aus += ".BR ";
        // .BR sets its arguments in bold and roman by turns, so the separators must stay arguments
        // of their own. A kurz of "ab" gives \-a ", " \-b ", " and then the long name; an empty
        // one gives the long name alone, but it must not be null.
        for (const char *k = s.kurz; *k != '\0'; ++k) {
            aus += "\\-" + std::string(1, *k) + " \", \" ";
        }
        aus += "\\-\\-" + ROFF(s.name) + " .\n";
        if (s.standard != nullptr) {
            aus += "Default:\n.BR \"" + ROFF(s.standard) + "\" .\n";
        }
    }
    return aus;
}

std::string TOML_LISTE() {
    std::string aus;
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        if (s.beispiel == nullptr || s.art == schluessel_art::nur_option) {
            continue;
        }
        // --help's text, wrapped anew for a comment.
        std::string zeile = "#";
        std::istringstream woerter(s.hilfe);
        for (std::string wort; woerter >> wort;) {
            // The 1 counts the joining space: after 70 characters a word of 5 still fits at 76,
            // one of 6 starts a new line.
            if (zeile.size() + 1 + wort.size() > 76) {
                aus += zeile + "\n";
                zeile = "#";
            }
            zeile += " " + wort;
        }
        // The example value goes in verbatim, so the table must hold it as finished TOML, quotes
        // included. An inactive key is commented out.
        aus += zeile + "\n" + std::string(s.beispiel_aktiv ? "" : "#") + s.name + " = " +
               s.beispiel + "\n\n";
    }
    return aus;
}

} // namespace

int main(int argc, char **argv) {
    const std::string art = argc == 4 ? argv[1] : "";
    if (art != "man" && art != "toml") {
        std::cerr << "usage: moveltad-schluessel man|toml TEMPLATE OUT\n";
        return 2;
    }
    std::ifstream ein(argv[2]);
    if (!ein) {
        std::cerr << "moveltad-schluessel: cannot read " << argv[2] << "\n";
        return 1;
    }
    // The result is gathered in memory, so a template without the marker fails before OUT is
    // opened and truncated.
    std::ostringstream aus;
    bool ersetzt = false;
    for (std::string zeile; std::getline(ein, zeile);) {
        // The whole line must match; an indented marker is copied as text.
        if (zeile == "%SCHLUESSEL%") {
            aus << (art == "man" ? MAN_LISTE() : TOML_LISTE());
            ersetzt = true;
        } else {
            aus << zeile << "\n";
        }
    }
    if (!ersetzt) {
        std::cerr << "moveltad-schluessel: " << argv[2] << " has no line %SCHLUESSEL%\n";
        return 1;
    }
    std::ofstream datei(argv[3]);
    datei << aus.str();
    // Closing flushes the buffer, so the check below also catches a late write error, besides a
    // failed open.
    datei.close();
    if (!datei) {
        std::cerr << "moveltad-schluessel: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
