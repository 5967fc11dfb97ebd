// Telnet with the COM-PORT-OPTION (RFC 854, 856, 2217) for rfc2217://
// lines: the data's escaping and the option negotiation, without I/O.
#pragma once

#include <cstddef>

enum : unsigned char {
    TELNET_SE = 240,
    TELNET_SB = 250,
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,
    TELNET_BINARY = 0,
    TELNET_SGA = 3,
    TELNET_COM_PORT = 44,
};

// COM-PORT-OPTION commands; the server answers each with the code + 100.
enum : unsigned char {
    COM_BAUD = 1,
    COM_DATENBITS = 2,
    COM_PARITAET = 3,
    COM_STOPBITS = 4,
    COM_STEUERUNG = 5,
};

struct telnet_zustand {
    unsigned char phase = 0; // where the decoder is in a command
    unsigned char verb = 0;  // WILL, WONT, DO or DONT awaiting its option
    unsigned char sb[16] = {};
    unsigned sb_laenge = 0;
    bool wir_wollen[256] = {}; // WILL sent and not withdrawn
    bool wir_baten[256] = {};  // DO sent and not withdrawn
    bool com_port = false;     // the server said DO COM-PORT-OPTION
    bool com_port_abgelehnt = false;
    // The line settings were asked for; answers before that are not ours.
    bool gefragt = false;
    // The server's answers to the line settings; -1 until they come.
    long baud = -1;
    int datenbits = -1;
    int paritaet = -1;
    int stopbits = -1;
    int steuerung = -1;
    // What the decoder has to send back, collected until it is sent.
    unsigned char antwort[128] = {};
    unsigned antwort_laenge = 0;
};

// The client's opening requests: COM-PORT-OPTION, binary both ways.
void TELNET_BEGINNEN(telnet_zustand &z);

// The line settings, 19200 8N1 without flow control, as subnegotiations.
void TELNET_EINSTELLEN(telnet_zustand &z);

// True once the server has confirmed every setting as asked.
bool TELNET_EINGESTELLT(const telnet_zustand &z);

// Decodes n bytes from the server; the data bytes go to daten (room for n),
// their count is returned. Options are answered into z.antwort.
std::size_t TELNET_ENTSCHLUESSELN(telnet_zustand &z, const unsigned char *ein, std::size_t n,
                                  unsigned char *daten);

// Escapes data for the server: each 0xFF doubled. aus needs room for 2 n.
std::size_t TELNET_VERSCHLUESSELN(const unsigned char *ein, std::size_t n, unsigned char *aus);
