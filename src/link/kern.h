// The card commands as a core that reports: a frame sent, an answer taken
// and checked (length, code, checksum, sender, confirmed value), the status
// query, a confirmed set and the scan with its verdict. Each says what it
// found, or what failed and why in English; none prints or ends the process.
// The program's commands print and stop on top of these; a service calls
// them and goes on.
#pragma once

#include "link/ergebnis.h"
#include "link/rahmen.h"

#include <cstddef>

struct leitung;

// What failed, in the order the checks are made.
enum kern_fehler : unsigned char {
    KERN_OK = 0,
    KERN_LEITUNG,    // the line could not be had (kern_antwort::leitung says how)
    KERN_SENDEN,     // the line did not take the frame (the same)
    KERN_STILLE,     // no answer at all (the same: how the wait ended)
    KERN_KURZ,       // fewer bytes than a frame
    KERN_ECHO,       // the frame came back unchanged: no such card, or not initialised
    KERN_CODE,       // an answer with another code
    KERN_PRUEFSUMME, // an answer with a bad checksum
    KERN_ABSENDER,   // another card answered
    KERN_WERT,       // the card confirmed another value
};

struct kern_antwort {
    kern_fehler fehler = KERN_OK;
    // The answer as it came, zeros after its end.
    unsigned char rahmen[RAHMEN_LAENGE] = {};
    unsigned char anzahl = 0;
    // What the line's last call came to: for KERN_LEITUNG why it could not
    // be had (LEITUNG_KAPUTT or LEITUNG_BESETZT), for KERN_SENDEN why it did
    // not take the frame (ETIMEDOUT: it took too little), and after the
    // receive how its last read ended.
    leitung_ergebnis leitung;
    char grund[200] = "";
};

// The frame out, after the line is taken and stale input dropped.
bool KERN_RAHMEN_SENDEN(leitung &l, const unsigned char *daten, std::size_t len, kern_antwort &a);

// One answer of up to a frame, within frist_ms and the line's extra.
bool KERN_EMPFANGEN(leitung &l, unsigned frist_ms, kern_antwort &a);

// The checks of an answer to the frame with eigener_code, which the card
// answers with antwort_code.
bool KERN_PRUEFEN(leitung &l, unsigned char karte, unsigned char eigener_code,
                  unsigned char antwort_code, kern_antwort &a);

// The same for the answer to a set, and the value it confirms.
bool KERN_BESTAETIGT(leitung &l, unsigned char karte, unsigned char wert, kern_antwort &a);

// Whether a failed exchange lost the line itself (it could not be had, did
// not take the frame, hung up or could not be read before any answer), as
// against one card's failure.
bool KERN_LEITUNG_WEG(const kern_antwort &a);

// The card's relay byte (a.rahmen[2]), or what failed.
bool KERN_STATUS(leitung &l, unsigned char karte, kern_antwort &a);

// The relays set to wert and the card's confirmation of it.
bool KERN_SETZEN(leitung &l, unsigned char karte, unsigned char wert, kern_antwort &a);

// A scan: the frames that came, and their verdict.
enum scan_art : unsigned char {
    SCAN_KARTE,     // a card's answer
    SCAN_ABSCHLUSS, // a closing frame
    SCAN_UNLESBAR,  // a frame of neither kind
    SCAN_GEKUERZT,  // a piece shorter than a frame
};

struct kern_scan {
    kern_fehler fehler = KERN_OK; // KERN_LEITUNG or KERN_SENDEN, else KERN_OK
    // As kern_antwort::leitung: after the collection, how its last read ended.
    leitung_ergebnis leitung;
    char grund[200] = "";
    // The slots filled, and those that hold whole frames.
    unsigned anzahl = 0;
    unsigned ganz = 0;
    std::size_t bytes = 0; // as they came, a short last piece too
    bool zu_viel = false;  // more than RAHMEN_MAX frames came
    // The verdict, frame by frame and as a whole.
    scan_art art[RAHMEN_MAX + 1] = {};
    bool stimmt[RAHMEN_MAX + 1] = {}; // a closing frame that counts the frames that came
    unsigned karten = 0;
    bool abschluss = false;
    bool fehlerfrei = false;
};

// Sends the initialise frame and collects the answers into rahmen (room
// for RAHMEN_MAX + 1 frames): until a closing frame, or a silence of
// leerlauf_ms and the line's extra. Then judges them.
bool KERN_SCAN(leitung &l, unsigned leerlauf_ms, unsigned char (*rahmen)[RAHMEN_LAENGE],
               kern_scan &s);

// The collection alone, after the frame went out.
// How long the scan waits for its first answer (erste) or for the next
// piece: the idle limit, with what the line adds.
unsigned KERN_SCAN_FRIST_MS(const leitung &l, unsigned leerlauf_ms, bool erste);

void KERN_SCAN_EMPFANGEN(leitung &l, unsigned leerlauf_ms, unsigned char (*rahmen)[RAHMEN_LAENGE],
                         kern_scan &s);

// The verdict on s.anzahl frames in rahmen, s.ganz of them whole.
void KERN_SCAN_URTEILEN(leitung &l, const unsigned char (*rahmen)[RAHMEN_LAENGE], kern_scan &s);
