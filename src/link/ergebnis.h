// What a call of the line came to (link/leitung.h): one code and its
// errno value for every call and every kind of line.
#pragma once

#include <cstddef>

// What a call of the line came to, one code for every call. The reason of
// a failure: for LEITUNG_FEHLER its errno value (fehler), which a read also
// leaves in the line's grund; for LEITUNG_KAPUTT and LEITUNG_BESETZT the
// line's grund.
enum leitung_code : unsigned char {
    LEITUNG_OK = 0,
    LEITUNG_FRIST,   // the deadline passed: nothing read, or too little taken (fehler ETIMEDOUT)
    LEITUNG_ENDE,    // the far side hung up (read returned 0)
    LEITUNG_FEHLER,  // a system call failed for another reason
    LEITUNG_KAPUTT,  // the line could not be had, or found out in its first answer that it is none
    LEITUNG_BESETZT, // another run or client holds it
    // Held by a service that lends it: the line is had through its socket.
    LEITUNG_VERLIEHEN,
};

struct leitung_ergebnis {
    leitung_code code = LEITUNG_OK;
    int fehler = 0;         // the errno value, for LEITUNG_FEHLER and LEITUNG_FRIST
    std::size_t anzahl = 0; // what a read took (the line's reads: at least 1 byte if LEITUNG_OK)

    bool ok() const {
        return code == LEITUNG_OK;
    }
};

inline leitung_ergebnis LEITUNG_ERGEBNIS(leitung_code code, int fehler = 0) {
    return {code, fehler, 0};
}
