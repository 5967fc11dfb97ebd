/*
 * Works out the next relay byte from the present one and either a pattern for all eight relays or
 * an action for one. Nothing is sent or read here; random bits come from a function the caller
 * passes in, and a result is written only on success.
 */
#include "relay/berechnung.h"
#include "relay/relais.h"

// The bound stops the scan, so a longer text also gives 100.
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

// The other characters fix their bit without regard to the old one.
bool MUSTER_BRAUCHT_STATUS(const char muster[8]) {
    for (int p = 0; p < 8; ++p) {
        if (muster[p] == 'x' || muster[p] == 't') {
            return true;
        }
    }
    return false;
}

void MUSTER_TEXT(unsigned char relais, char text[9]) {
    for (int r = 1; r <= 8; ++r) {
        text[MUSTER_STELLE(r)] = RELAIS_AN(relais, r) ? '1' : '0';
    }
    text[8] = '\0';
}

bool MUSTER_ANWENDEN(const char muster[8], unsigned char aktuell, zufall_t zufall,
                     unsigned char &ergebnis) {
    // A '0' enters none of the three masks, which leaves its bit off.
    unsigned behalten = 0;
    unsigned kippen = 0;
    unsigned neu = 0;
    for (int p = 0; p < 8; ++p) {
        unsigned bit = 1u << (7 - p);
        switch (muster[p]) {
        case 'x':
            behalten |= bit;
            break;
        // The old bit must be kept for the flip to act on it.
        case 't':
            behalten |= bit;
            kippen |= bit;
            break;
        case '1':
            neu |= bit;
            break;
        case 'r': {
            const int zufalls_bit = zufall();
            if (zufalls_bit < 0) {
                return false;
            }
            neu |= (zufalls_bit & 1) != 0 ? bit : 0;
            break;
        }
        default:
            break;
        }
    }
    // With aktuell 0x60, the pattern "1xt00000" gives behalten 0x60, kippen 0x20 and neu 0x80:
    // 0x60 ^ 0x20 is 0x40, and with neu 0xC0.
    ergebnis = static_cast<unsigned char>(((aktuell & behalten) ^ kippen) | neu);
    return true;
}

bool EINZELN_ANWENDEN(unsigned relais, char aktion, unsigned char aktuell, zufall_t zufall,
                      unsigned char &ergebnis) {
    // Relay 3 is bit value 4. The caller must keep relais within 1 to 8, as nothing checks it
    // here.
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
    case 'r': {
        const int zufalls_bit = zufall();
        if (zufalls_bit < 0) {
            return false;
        }
        wert = (zufalls_bit & 1) != 0 ? (wert | bit) : (wert & ~bit);
        break;
    }
    default:
        break;
    }
    ergebnis = static_cast<unsigned char>(wert);
    return true;
}
