// What the line tells its listeners: a card's state or the line going up
// or down, as a value before anyone is answered and as the API's JSON
// after; and the events a new listener starts with.
#include "moveltad/line/dienst.h"

#include "moveltad/common/text.h"
#include "moveltad/line/karte_json.h"

void linien_dienst::karte_melden(const karten_stand &k) {
    if (karte_gesehen) {
        karte_gesehen(k);
    }
    if (karte_melder) {
        karte_melder(k, JSON_TEXT(KARTE_JSON(k, e_)));
    }
}

void linien_dienst::linie_melden() {
    linien_stand s = stand();
    if (linie_gesehen) {
        linie_gesehen(s.online);
    }
    if (!linie_melder) {
        return;
    }
    linie_melder(s.online, JSON_TEXT(LINIE_ZUSTAND_JSON(s)));
}

std::string linien_dienst::anfangs_ereignisse() const {
    linien_stand s = stand();
    std::string text;
    for (const karten_stand &k : s.karten) {
        text += "event: card\ndata: " + JSON_TEXT(KARTE_JSON(k, e_)) + "\n\n";
    }
    return text + "event: line\ndata: " + JSON_TEXT(LINIE_ZUSTAND_JSON(s)) + "\n\n";
}
