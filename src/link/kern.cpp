#include "link/kern.h"

#include "link/leitung.h"
#include "link/rahmen.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

template <std::size_t N>
static bool FEHLSCHLAG(kern_fehler art, kern_fehler &ziel, char (&grund)[N], const char *format,
                       ...) __attribute__((format(printf, 4, 5)));

template <std::size_t N>
static bool FEHLSCHLAG(kern_fehler art, kern_fehler &ziel, char (&grund)[N], const char *format,
                       ...) {
    ziel = art;
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(grund, N, format, argumente);
    va_end(argumente);
    return false;
}

// A line that could not be had, or turned out unusable (a network server
// in its first answer): its reason is the line's.
template <class E> static bool LEITUNG_WEG(const leitung &l, E &e) {
    const leitung_code c = e.leitung.code;
    if (c != LEITUNG_KAPUTT && c != LEITUNG_BESETZT) {
        return false;
    }
    FEHLSCHLAG(KERN_LEITUNG, e.fehler, e.grund, "%s", l.grund);
    return true;
}

// The line taken, or why it could not be.
template <class E> static bool GENOMMEN(leitung &l, E &e) {
    e.leitung = LEITUNG_OEFFNEN(l);
    return e.leitung.ok() || FEHLSCHLAG(KERN_LEITUNG, e.fehler, e.grund, "%s", l.grund);
}

// The line taken and the frame written, or what stood in the way.
template <class E>
static bool SENDEN_NACH(leitung &l, const unsigned char *daten, std::size_t len, E &e) {
    if (!GENOMMEN(l, e)) {
        return false;
    }
    // Stale bytes go just before the frame, so its answer cannot be lost.
    e.leitung = LEITUNG_EINGANG_VERWERFEN(l);
    if (e.leitung.ok()) {
        e.leitung = LEITUNG_SCHREIBEN(l, daten, len, FRIST_AB(JETZT(), SENDE_FRIST_MS));
    }
    if (e.leitung.ok()) {
        return true;
    }
    if (LEITUNG_WEG(l, e)) {
        return false;
    }
    if (e.leitung.fehler == ETIMEDOUT) {
        return FEHLSCHLAG(KERN_SENDEN, e.fehler, e.grund,
                          "the line did not take the frame within %u ms", SENDE_FRIST_MS);
    }
    return FEHLSCHLAG(KERN_SENDEN, e.fehler, e.grund, "%s", std::strerror(e.leitung.fehler));
}

bool KERN_RAHMEN_SENDEN(leitung &l, const unsigned char *daten, std::size_t len, kern_antwort &a) {
    a = kern_antwort{};
    return SENDEN_NACH(l, daten, len, a);
}

bool KERN_EMPFANGEN(leitung &l, unsigned frist_ms, kern_antwort &a) {
    std::memset(a.rahmen, 0, sizeof a.rahmen);
    a.anzahl = 0;
    if (!GENOMMEN(l, a)) {
        return false;
    }
    frist_t frist = FRIST_AB(JETZT(), frist_ms + LEITUNG_ZUSATZ_MS(l));
    // A frame that the driver delivers in pieces is joined, not taken for a
    // short answer.
    while (a.anzahl < RAHMEN_LAENGE) {
        a.leitung = LEITUNG_LESEN(l, a.rahmen + a.anzahl, RAHMEN_LAENGE - a.anzahl, frist);
        if (!a.leitung.ok()) {
            break;
        }
        a.anzahl = static_cast<unsigned char>(a.anzahl + a.leitung.anzahl);
    }
    // A line that turned out unusable in its first answer (a network server).
    if (LEITUNG_WEG(l, a)) {
        return false;
    }
    a.fehler = KERN_OK;
    return true;
}

static bool PRUEFUNG(const leitung &l, unsigned char karte, unsigned char eigener_code,
                     unsigned char antwort_code, kern_antwort &a) {
    const unsigned char *r = a.rahmen;
    if (a.anzahl == 0) {
        if (a.leitung.code == LEITUNG_ENDE) {
            return FEHLSCHLAG(KERN_STILLE, a.fehler, a.grund,
                              "card %u: no answer, the line hung up", karte);
        }
        if (a.leitung.code == LEITUNG_FEHLER) {
            return FEHLSCHLAG(KERN_STILLE, a.fehler, a.grund,
                              "card %u: no answer, the line could not be read", karte);
        }
        return FEHLSCHLAG(KERN_STILLE, a.fehler, a.grund, "card %u: no answer within %u ms", karte,
                          ANTWORT_FRIST_MS + LEITUNG_ZUSATZ_MS(l));
    }
    // A short answer leaves zeros in the frame that can pass the checksum.
    if (a.anzahl != RAHMEN_LAENGE) {
        return FEHLSCHLAG(KERN_KURZ, a.fehler, a.grund, "card %u: answer of %u bytes instead of %u",
                          karte, a.anzahl, RAHMEN_LAENGE);
    }
    if (r[0] == eigener_code) {
        return FEHLSCHLAG(KERN_ECHO, a.fehler, a.grund,
                          "card %u: the frame came back unchanged: no card %u on the line, or the "
                          "cards are not initialised (-i)",
                          karte, karte);
    }
    if (r[0] != antwort_code) {
        return FEHLSCHLAG(KERN_CODE, a.fehler, a.grund, "card %u: answer with the unknown code %u",
                          karte, r[0]);
    }
    if (!PRUEFSUMME_OK(r)) {
        return FEHLSCHLAG(KERN_PRUEFSUMME, a.fehler, a.grund, "card %u: answer with a bad checksum",
                          karte);
    }
    // A card further down the chain may answer in the asked card's place if
    // the address was mistyped on the card; its state must not be taken for
    // ours, nor its confirmation.
    if (r[1] != karte) {
        return FEHLSCHLAG(KERN_ABSENDER, a.fehler, a.grund, "card %u: the answer came from card %u",
                          karte, r[1]);
    }
    a.fehler = KERN_OK;
    a.grund[0] = '\0';
    return true;
}

bool KERN_PRUEFEN(leitung &l, unsigned char karte, unsigned char eigener_code,
                  unsigned char antwort_code, kern_antwort &a) {
    if (PRUEFUNG(l, karte, eigener_code, antwort_code, a)) {
        return true;
    }
    LEITUNG_UNRUHIG(l);
    return false;
}

bool KERN_BESTAETIGT(leitung &l, unsigned char karte, unsigned char wert, kern_antwort &a) {
    if (!PRUEFUNG(l, karte, CODE_SET, ANTWORT_SET, a)) {
        LEITUNG_UNRUHIG(l);
        return false;
    }
    if (a.rahmen[2] != wert) {
        FEHLSCHLAG(KERN_WERT, a.fehler, a.grund, "card %u: confirmed 0x%02x instead of 0x%02x",
                   karte, a.rahmen[2], static_cast<unsigned>(wert));
        LEITUNG_UNRUHIG(l);
        return false;
    }
    return true;
}

bool KERN_LEITUNG_WEG(const kern_antwort &a) {
    return a.fehler == KERN_LEITUNG || a.fehler == KERN_SENDEN ||
           (a.fehler == KERN_STILLE &&
            (a.leitung.code == LEITUNG_ENDE || a.leitung.code == LEITUNG_FEHLER));
}

// The frame out and its answer in, not yet checked.
static bool AUSTAUSCHEN(leitung &l, unsigned char code, unsigned char karte, unsigned char daten,
                        kern_antwort &a) {
    unsigned char rahmen[RAHMEN_LAENGE];
    RAHMEN_BAUEN(rahmen, code, karte, daten);
    return KERN_RAHMEN_SENDEN(l, rahmen, RAHMEN_LAENGE, a) &&
           KERN_EMPFANGEN(l, ANTWORT_FRIST_MS, a);
}

bool KERN_STATUS(leitung &l, unsigned char karte, kern_antwort &a) {
    return AUSTAUSCHEN(l, CODE_GET, karte, 0, a) &&
           KERN_PRUEFEN(l, karte, CODE_GET, ANTWORT_GET, a);
}

bool KERN_SETZEN(leitung &l, unsigned char karte, unsigned char wert, kern_antwort &a) {
    return AUSTAUSCHEN(l, CODE_SET, karte, wert, a) && KERN_BESTAETIGT(l, karte, wert, a);
}

static bool IST_ABSCHLUSS(const unsigned char *r) {
    return r[0] == CODE_INIT && PRUEFSUMME_OK(r);
}

unsigned KERN_SCAN_FRIST_MS(const leitung &l, unsigned leerlauf_ms, bool erste) {
    const unsigned stueck = LEITUNG_STUECK_MS(l);
    // A server sends the first piece only once it is full or has waited:
    // the first answer then takes as long as any answer, and a piece more.
    if (erste && stueck > 0) {
        return ANTWORT_FRIST_MS + LEITUNG_ZUSATZ_MS(l) + stueck;
    }
    return leerlauf_ms + LEITUNG_ZUSATZ_MS(l) + stueck;
}

void KERN_SCAN_EMPFANGEN(leitung &l, unsigned leerlauf_ms, unsigned char (*rahmen)[RAHMEN_LAENGE],
                         kern_scan &s) {
    std::memset(rahmen, 0, static_cast<std::size_t>(RAHMEN_MAX + 1) * RAHMEN_LAENGE);
    s.anzahl = s.ganz = 0;
    s.bytes = 0;
    s.zu_viel = false;
    if (!GENOMMEN(l, s)) {
        return;
    }
    unsigned char *puffer = &rahmen[0][0];
    const std::size_t platz = static_cast<std::size_t>(RAHMEN_MAX + 1) * RAHMEN_LAENGE;
    std::size_t erhalten = 0;
    unsigned geprueft = 0; // whole frames looked at for the closing one
    // The collection ends at a valid closing frame, the chain's last by the
    // protocol (what follows is stale, and the next send discards it), or
    // else after a silence as long as the idle limit.
    const unsigned leerlauf = KERN_SCAN_FRIST_MS(l, leerlauf_ms, false);
    frist_t frist = FRIST_AB(JETZT(), KERN_SCAN_FRIST_MS(l, leerlauf_ms, true));
    while ((s.leitung = LEITUNG_LESEN(l, puffer + erhalten, platz - erhalten, frist)).ok()) {
        erhalten += s.leitung.anzahl;
        for (; geprueft < erhalten / RAHMEN_LAENGE && geprueft < RAHMEN_MAX; ++geprueft) {
            if (IST_ABSCHLUSS(rahmen[geprueft])) {
                s.bytes = erhalten;
                s.anzahl = s.ganz = geprueft + 1;
                return;
            }
        }
        if (erhalten > static_cast<std::size_t>(RAHMEN_MAX) * RAHMEN_LAENGE) {
            s.zu_viel = true;
            s.bytes = erhalten;
            LEITUNG_UNRUHIG(l);
            std::snprintf(s.grund, sizeof s.grund, "scan: more than %u frames", RAHMEN_MAX);
            return;
        }
        frist = FRIST_AB(JETZT(), leerlauf);
    }
    s.bytes = erhalten;
    if (LEITUNG_WEG(l, s)) {
        return;
    }
    // No closing frame came: the rest of the answer may still be on its way,
    // a late chain's after a pause as well as a server's.
    LEITUNG_REST_UNTERWEGS(l);
    // A trailing piece shorter than a frame takes a slot of its own.
    s.ganz = static_cast<unsigned>(erhalten / RAHMEN_LAENGE);
    s.anzahl = static_cast<unsigned>((erhalten + RAHMEN_LAENGE - 1) / RAHMEN_LAENGE);
}

void KERN_SCAN_URTEILEN(leitung &l, const unsigned char (*rahmen)[RAHMEN_LAENGE], kern_scan &s) {
    s.karten = 0;
    s.abschluss = false;
    s.fehlerfrei = s.anzahl > 0;
    for (unsigned i = 0; i < s.anzahl; ++i) {
        const unsigned char *r = rahmen[i];
        s.stimmt[i] = false;
        // A piece's missing bytes are zeros, which can pass the checksum.
        if (i >= s.ganz) {
            s.art[i] = SCAN_GEKUERZT;
        } else if (r[0] == ANTWORT_INIT && PRUEFSUMME_OK(r)) {
            s.art[i] = SCAN_KARTE;
            ++s.karten;
        } else if (IST_ABSCHLUSS(r)) {
            s.art[i] = SCAN_ABSCHLUSS;
            s.abschluss = true;
            // The count is one byte: 255 cards and the closing frame give 0.
            s.stimmt[i] = r[1] == (s.anzahl & 0xFF);
            // A stale answer's tail: the answer to this frame may follow.
            if (!s.stimmt[i]) {
                LEITUNG_REST_UNTERWEGS(l);
            }
        } else {
            s.art[i] = SCAN_UNLESBAR;
        }
        s.fehlerfrei = s.fehlerfrei && (s.art[i] == SCAN_KARTE || s.stimmt[i]);
    }
    s.fehlerfrei = s.fehlerfrei && s.karten > 0 && s.abschluss && s.leitung.code != LEITUNG_ENDE;
    if (!s.fehlerfrei) {
        LEITUNG_UNRUHIG(l);
    }
}

bool KERN_SCAN(leitung &l, unsigned leerlauf_ms, unsigned char (*rahmen)[RAHMEN_LAENGE],
               kern_scan &s) {
    s = kern_scan{};
    unsigned char init[RAHMEN_LAENGE];
    RAHMEN_BAUEN(init, CODE_INIT, 1, 0);
    if (!SENDEN_NACH(l, init, RAHMEN_LAENGE, s)) {
        return false;
    }
    KERN_SCAN_EMPFANGEN(l, leerlauf_ms, rahmen, s);
    if (s.fehler != KERN_OK) {
        return false;
    }
    KERN_SCAN_URTEILEN(l, rahmen, s);
    return !s.zu_viel && s.fehlerfrei;
}
