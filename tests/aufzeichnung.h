// The chain's record of its relays (movelta-sim --record): every change of a
// card's relay byte, its time and its cause, read back as ground truth.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct aenderung {
    double at = 0; // seconds, monotonic
    unsigned card = 0;
    unsigned vorher = 0;
    unsigned nachher = 0;
    std::string grund;   // start, power or frame
    std::string rahmen;  // the frame's bytes in hex, for a frame
    std::string antwort; // what became of its answer: good or the fault's name
    std::string zeile;   // the line as written
};

// One line: "SECONDS CARD OLD NEW CAUSE [FRAME ANSWER]".
inline bool aenderung_lesen(const std::string &zeile, aenderung &a) {
    std::istringstream felder(zeile);
    a = aenderung();
    a.zeile = zeile;
    felder >> a.at >> a.card >> std::hex >> a.vorher >> a.nachher >> a.grund;
    if (!felder) {
        return false;
    }
    if (a.grund == "frame") {
        felder >> a.rahmen >> a.antwort;
    }
    return true;
}

// Every line of the record; a torn last line (the chain still writing) is
// left out.
inline std::vector<aenderung> aufzeichnung_lesen(const std::string &pfad) {
    std::vector<aenderung> out;
    std::ifstream in(pfad);
    for (std::string zeile; std::getline(in, zeile);) {
        aenderung a;
        if (in.eof()) {
            break; // no line end yet
        }
        if (aenderung_lesen(zeile, a)) {
            out.push_back(a);
        }
    }
    return out;
}
