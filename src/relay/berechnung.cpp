#include "relay/berechnung.h"

#include "movelta.h"

int (*zufall_quelle)() = ZUFALLSZAHL;

unsigned ARGUMENT_LAENGE(const char *text) {
    unsigned laenge = 0;
    while (laenge < 100 && text[laenge] != '\0') {
        ++laenge;
    }
    return laenge;
}

bool MUSTER_ZEICHEN_GUELTIG(char zeichen) {
    return zeichen == '0' || zeichen == '1' || zeichen == 'x' || zeichen == 't' || zeichen == 'r';
}

bool MUSTER_BRAUCHT_STATUS(const char muster[8]) {
    for (int p = 0; p < 8; ++p) {
        if (muster[p] == 'x' || muster[p] == 't') {
            return true;
        }
    }
    return false;
}

unsigned char MUSTER_ANWENDEN(const char muster[8], unsigned char aktuell) {
    unsigned behalten = 0;
    unsigned kippen = 0;
    unsigned neu = 0;
    for (int p = 0; p < 8; ++p) {
        unsigned bit = 1u << (7 - p);
        switch (muster[p]) {
        case 'x':
            behalten |= bit;
            break;
        case 't':
            behalten |= bit;
            kippen |= bit;
            break;
        case '1':
            neu |= bit;
            break;
        case 'r':
            if (zufall_quelle() & 1) {
                neu |= bit;
            }
            break;
        default:
            break;
        }
    }
    return static_cast<unsigned char>(((aktuell & behalten) ^ kippen) | neu);
}

unsigned char EINZELN_ANWENDEN(unsigned relais, char aktion, unsigned char aktuell) {
    unsigned bit = 1u << (relais - 1);
    unsigned wert = aktuell;
    switch (aktion) {
    case '0':
        wert &= ~bit;
        break;
    case '1':
        wert |= bit;
        break;
    case 't':
        wert ^= bit;
        break;
    case 'r':
        wert = (zufall_quelle() & 1) ? (wert | bit) : (wert & ~bit);
        break;
    default:
        break;
    }
    return static_cast<unsigned char>(wert);
}
