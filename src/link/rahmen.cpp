/*
 * Builds and checks frames whose fourth byte is the XOR of the first three: 3, 1, 5 is followed by
 * 7.
 */
#include "link/rahmen.h"

void RAHMEN_BAUEN(unsigned char rahmen[RAHMEN_LAENGE], unsigned char code, unsigned char adresse,
                  unsigned char daten) {
    rahmen[0] = code;
    rahmen[1] = adresse;
    rahmen[2] = daten;
    rahmen[3] = static_cast<unsigned char>(code ^ adresse ^ daten);
}

bool PRUEFSUMME_OK(const unsigned char rahmen[RAHMEN_LAENGE]) {
    return rahmen[3] == static_cast<unsigned char>(rahmen[0] ^ rahmen[1] ^ rahmen[2]);
}
