// The 4-byte frame spoken with the cards: code, address, data, checksum.
#pragma once

enum : unsigned char {
    CODE_INIT = 1,
    CODE_GET = 2,
    CODE_SET = 3,
    ANTWORT_SET = 252,
    ANTWORT_GET = 253,
    ANTWORT_INIT = 254,
};

void RAHMEN_BAUEN(unsigned char rahmen[4], unsigned char code, unsigned char adresse,
                  unsigned char daten);

bool PRUEFSUMME_OK(const unsigned char rahmen[4]);
