/*
 * Runs the client side of a Telnet connection as a state machine fed byte by byte.
 * TELNET_ENTSCHLUESSELN separates data from commands; the commands change the flags and settings
 * in telnet_zustand, and replies gather in z.antwort. Nothing here sets antwort_laenge back to 0,
 * so emptying the buffer after sending is the caller's part. The phase outlives a call, so a
 * command may be split over two reads. Answers to the line settings count only after
 * TELNET_EINSTELLEN has set gefragt.
 */
#include "link/telnet.h"

namespace {
enum : unsigned char {
    DATEN,
    NACH_IAC,
    NACH_VERB,
    IN_SB,
    IN_SB_NACH_IAC,
};
} // namespace

static void SENDEN_VORMERKEN(telnet_zustand &z, const unsigned char *bytes, unsigned n) {
    // The replies are few and short; an overflow would be a loop, so it is cut.
    for (unsigned i = 0; i < n && z.antwort_laenge < sizeof z.antwort; ++i) {
        z.antwort[z.antwort_laenge++] = bytes[i];
    }
}

static void OPTION_SENDEN(telnet_zustand &z, unsigned char verb, unsigned char option) {
    const unsigned char befehl[3] = {TELNET_IAC, verb, option};
    SENDEN_VORMERKEN(z, befehl, 3);
}

static void COM_SENDEN(telnet_zustand &z, unsigned char befehl, const unsigned char *wert,
                       unsigned n) {
    const unsigned char anfang[4] = {TELNET_IAC, TELNET_SB, TELNET_COM_PORT, befehl};
    SENDEN_VORMERKEN(z, anfang, 4);
    for (unsigned i = 0; i < n; ++i) {
        SENDEN_VORMERKEN(z, &wert[i], 1);
        // A value byte of 255 goes out twice, or the receiver would read it as the start of a
        // command.
        if (wert[i] == TELNET_IAC) {
            SENDEN_VORMERKEN(z, &wert[i], 1);
        }
    }
    const unsigned char ende[2] = {TELNET_IAC, TELNET_SE};
    SENDEN_VORMERKEN(z, ende, 2);
}

// The flags are set together with the requests, so the server's agreeing DO or WILL finds nothing
// to change and draws no second reply.
void TELNET_BEGINNEN(telnet_zustand &z) {
    static const unsigned char optionen[] = {TELNET_COM_PORT, TELNET_BINARY};
    for (unsigned char option : optionen) {
        OPTION_SENDEN(z, TELNET_WILL, option);
        z.wir_wollen[option] = true;
    }
    OPTION_SENDEN(z, TELNET_DO, TELNET_BINARY);
    z.wir_baten[TELNET_BINARY] = true;
}

void TELNET_EINSTELLEN(telnet_zustand &z) {
    // Four bytes, highest first: 19200 is 0x4B00, which gives 0, 0, 75, 0.
    const unsigned char baud[4] = {0, 0, 19200 >> 8, 19200 & 0xFF};
    const unsigned char acht = 8;
    const unsigned char eins = 1; // no parity, one stop bit, no flow control
    COM_SENDEN(z, COM_BAUD, baud, 4);
    COM_SENDEN(z, COM_DATENBITS, &acht, 1);
    COM_SENDEN(z, COM_PARITAET, &eins, 1);
    COM_SENDEN(z, COM_STOPBITS, &eins, 1);
    COM_SENDEN(z, COM_STEUERUNG, &eins, 1);
    z.gefragt = true;
}

// The settings start at -1, so a missing answer fails here just as one with another value does.
bool TELNET_EINGESTELLT(const telnet_zustand &z) {
    return z.com_port && z.baud == 19200 && z.datenbits == 8 && z.paritaet == 1 &&
           z.stopbits == 1 && z.steuerung == 1;
}

static bool WIR_KOENNEN(unsigned char option) {
    return option == TELNET_BINARY || option == TELNET_COM_PORT || option == TELNET_SGA;
}

// Each request is answered only where it changes an option's state, so that
// two sides cannot answer each other for ever.
static void VERB_BEANTWORTEN(telnet_zustand &z, unsigned char verb, unsigned char option) {
    switch (verb) {
    case TELNET_DO:
        // Noted before the reply is chosen: after TELNET_BEGINNEN our WILL is already out, so the
        // server's DO changes nothing else.
        if (option == TELNET_COM_PORT) {
            z.com_port = true;
        }
        if (!WIR_KOENNEN(option)) {
            OPTION_SENDEN(z, TELNET_WONT, option);
        } else if (!z.wir_wollen[option]) {
            z.wir_wollen[option] = true;
            OPTION_SENDEN(z, TELNET_WILL, option);
        }
        break;
    case TELNET_DONT:
        if (option == TELNET_COM_PORT) {
            z.com_port_abgelehnt = true;
        }
        if (z.wir_wollen[option]) {
            z.wir_wollen[option] = false;
            OPTION_SENDEN(z, TELNET_WONT, option);
        }
        break;
    // WIR_KOENNEN covers what this side may offer. COM-PORT-OPTION is offered from here only, so
    // the server's own WILL for it is refused.
    case TELNET_WILL:
        // The server's echo or anything else unknown is declined.
        if (!WIR_KOENNEN(option) || option == TELNET_COM_PORT) {
            OPTION_SENDEN(z, TELNET_DONT, option);
        } else if (!z.wir_baten[option]) {
            z.wir_baten[option] = true;
            OPTION_SENDEN(z, TELNET_DO, option);
        }
        break;
    case TELNET_WONT:
        if (z.wir_baten[option]) {
            z.wir_baten[option] = false;
            OPTION_SENDEN(z, TELNET_DONT, option);
        }
        break;
    default:
        break;
    }
}

// A server's answer to a setting: IAC SB COM-PORT-OPTION code+100 value.
static void SB_AUSWERTEN(telnet_zustand &z) {
    // An answer nobody asked for would pass for the server's confirmation.
    if (!z.gefragt || z.sb_laenge < 3 || z.sb[0] != TELNET_COM_PORT) {
        return;
    }
    // sb[0] is the option and sb[1] the command; the length check above leaves at least one value
    // byte.
    const unsigned char *wert = z.sb + 2;
    switch (z.sb[1]) {
    case 100 + COM_BAUD:
        // Two leading bytes and four of value. A shorter answer leaves baud as it was; 0, 0, 75, 0
        // gives 75 << 8, which is 19200.
        if (z.sb_laenge >= 6) {
            z.baud = static_cast<long>(wert[0]) << 24 | static_cast<long>(wert[1]) << 16 |
                     static_cast<long>(wert[2]) << 8 | wert[3];
        }
        break;
    case 100 + COM_DATENBITS:
        z.datenbits = wert[0];
        break;
    case 100 + COM_PARITAET:
        z.paritaet = wert[0];
        break;
    case 100 + COM_STOPBITS:
        z.stopbits = wert[0];
        break;
    case 100 + COM_STEUERUNG:
        z.steuerung = wert[0];
        break;
    default:
        break;
    }
}

// Each input byte yields at most one data byte, so room for n is enough. The result may be 0 when
// the input held only commands.
std::size_t TELNET_ENTSCHLUESSELN(telnet_zustand &z, const unsigned char *ein, std::size_t n,
                                  unsigned char *daten) {
    std::size_t raus = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = ein[i];
        switch (z.phase) {
        case DATEN:
            if (c == TELNET_IAC) {
                z.phase = NACH_IAC;
            } else {
                daten[raus++] = c;
            }
            break;
        case NACH_IAC:
            // A doubled 255 stands for one data byte of 255.
            if (c == TELNET_IAC) {
                daten[raus++] = c;
                z.phase = DATEN;
            } else if (c >= TELNET_WILL) {
                // 255 was taken above, so only 251 to 254 get here: WILL, WONT, DO and DONT.
                z.verb = c;
                z.phase = NACH_VERB;
            } else if (c == TELNET_SB) {
                z.sb_laenge = 0;
                z.phase = IN_SB;
            } else {
                z.phase = DATEN; // NOP, GA and the like carry nothing here
            }
            break;
        case NACH_VERB:
            VERB_BEANTWORTEN(z, z.verb, c);
            z.phase = DATEN;
            break;
        case IN_SB:
            // Bytes beyond the size of sb are dropped, but the phase runs on to IAC SE, so the
            // rest of a long block does not end up in the data.
            if (c == TELNET_IAC) {
                z.phase = IN_SB_NACH_IAC;
            } else if (z.sb_laenge < sizeof z.sb) {
                z.sb[z.sb_laenge++] = c;
            }
            break;
        case IN_SB_NACH_IAC:
            if (c == TELNET_SE) {
                SB_AUSWERTEN(z);
                z.phase = DATEN;
            } else {
                // A doubled 255 is one value byte here too. Another byte after IAC is dropped, and
                // the block goes on.
                if (c == TELNET_IAC && z.sb_laenge < sizeof z.sb) {
                    z.sb[z.sb_laenge++] = c;
                }
                z.phase = IN_SB;
            }
            break;
        default:
            z.phase = DATEN;
            break;
        }
    }
    return raus;
}

// The result is between n and 2 n bytes long: 1, 255, 2 becomes 1, 255, 255, 2.
std::size_t TELNET_VERSCHLUESSELN(const unsigned char *ein, std::size_t n, unsigned char *aus) {
    std::size_t raus = 0;
    for (std::size_t i = 0; i < n; ++i) {
        aus[raus++] = ein[i];
        if (ein[i] == TELNET_IAC) {
            aus[raus++] = TELNET_IAC;
        }
    }
    return raus;
}
