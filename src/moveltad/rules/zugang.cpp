/*
 * Translates rights to and from their words and finds the token entry that a presented secret
 * belongs to. TOKEN_FINDEN runs GLEICH_ZEITFEST over the whole list, and neither leaves its loop
 * early.
 */
#include "moveltad/rules/zugang.h"

const char *RECHT_NAME(recht r) {
    return r == recht::lesen ? "read" : "switch";
}

bool RECHT_LESEN(const std::string &text, recht &r) {
    if (text == "read") {
        r = recht::lesen;
        return true;
    }
    if (text == "switch") {
        r = recht::schalten;
        return true;
    }
    return false;
}

bool GLEICH_ZEITFEST(const std::string &vorgelegt, const std::string &geheim) {
    // An empty secret matches nothing, and the modulo below needs a length above zero.
    if (geheim.empty()) {
        return false;
    }
    // Every byte of vorgelegt is looked at, against the secret's byte at
    // the same place (wrapped round a shorter secret): no early end.
    volatile unsigned char unterschied = 0;
    // Zero only for equal lengths. The wrapping needs this: "abab" against "ab" differs in no
    // byte, but 4 ^ 2 is 6.
    std::size_t laenge = vorgelegt.size() ^ geheim.size();
    for (std::size_t i = 0; i < vorgelegt.size(); ++i) {
        const auto x = static_cast<unsigned char>(vorgelegt[i]);
        const auto y = static_cast<unsigned char>(geheim[i % geheim.size()]);
        unterschied = static_cast<unsigned char>(unterschied | (x ^ y));
    }
    unsigned char laenge_anders = 0;
    // Each byte of the difference counts: 258 ^ 2 is 256, whose lowest byte alone is 0.
    for (std::size_t b = 0; b < sizeof laenge; ++b) {
        laenge_anders = static_cast<unsigned char>(laenge_anders | (laenge & 0xffU));
        laenge >>= 8;
    }
    return (unterschied | laenge_anders) == 0;
}

const token_eintrag *TOKEN_FINDEN(const std::vector<token_eintrag> &tokens,
                                  const std::string &vorgelegt) {
    const token_eintrag *gefunden = nullptr;
    for (const token_eintrag &t : tokens) {
        const bool gleich = GLEICH_ZEITFEST(vorgelegt, t.geheim);
        // The first match stays, even when a later entry has the same secret. The pointer leads
        // into tokens and lasts only as long as its elements stay in place.
        gefunden = gleich && gefunden == nullptr ? &t : gefunden;
    }
    return gefunden;
}
