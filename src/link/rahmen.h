// The 4-byte frame spoken with the cards: code, address, data, checksum.
#pragma once

// A frame: code, address, data, checksum.
constexpr unsigned RAHMEN_LAENGE = 4;
// Frames one scan may collect: 255 cards, the closing frame, and one spare.
constexpr unsigned RAHMEN_MAX = 257;

enum : unsigned char {
    CODE_INIT = 1,
    CODE_GET = 2,
    CODE_SET = 3,
    ANTWORT_SET = 252,
    ANTWORT_GET = 253,
    ANTWORT_INIT = 254,
};

void RAHMEN_BAUEN(unsigned char rahmen[RAHMEN_LAENGE], unsigned char code, unsigned char adresse,
                  unsigned char daten);

bool PRUEFSUMME_OK(const unsigned char rahmen[RAHMEN_LAENGE]);
