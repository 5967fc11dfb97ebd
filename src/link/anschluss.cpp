// The run's line whichever its kind: the table of operations chosen at the
// open, and what both kinds share (the quiet start, the patience of taking
// the line, the waiting write, the signals, the reasons).
#include "link/leitung.h"

#include "link/netz.h"
#include "movelta.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>

static const leitung_ops *ops = nullptr;
static int anschluss_fd = -1;

static char grund_text[320];
static char hinweis_text[200];

void (*leitung_warnung)(const char *grund) = nullptr;
void (*leitung_spur)(char richtung, const unsigned char *daten, std::size_t n) = nullptr;

// One read of the open line, traced.
static long LESEN(unsigned char *ziel, std::size_t max, frist_t frist) {
    long ergebnis = ops->lesen(ziel, max, frist);
    if (ergebnis > 0 && leitung_spur != nullptr) {
        leitung_spur('<', ziel, static_cast<std::size_t>(ergebnis));
    }
    return ergebnis;
}

void LEITUNG_GRUND_SETZEN(const char *format, ...) {
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(grund_text, sizeof grund_text, format, argumente);
    va_end(argumente);
}

void LEITUNG_HINWEIS_SETZEN(const char *format, ...) {
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(hinweis_text, sizeof hinweis_text, format, argumente);
    va_end(argumente);
}

const char *LEITUNG_GRUND() {
    return grund_text;
}

const char *LEITUNG_HINWEIS() {
    return hinweis_text;
}

void LEITUNG_WARNEN(const char *format, ...) {
    if (leitung_warnung == nullptr) {
        return;
    }
    char text[320];
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(text, sizeof text, format, argumente);
    va_end(argumente);
    leitung_warnung(text);
}

static unsigned nehmen_ms = SPERRE_FRIST_MS;
static bool beharrlich = false;

void LEITUNG_GEDULD(unsigned ms) {
    nehmen_ms = ms;
    beharrlich = true;
}

unsigned LEITUNG_NEHMEN_MS() {
    return nehmen_ms;
}

bool LEITUNG_BEHARRLICH() {
    return beharrlich;
}

// Whether the line has been quiet once since it was opened, and whether a
// failed answer may have left more on its way (LEITUNG_UNRUHIG).
static bool ruhig = false;
static bool unruhig = false;
// What the waits for silence have taken since the line was last silent:
// RUHE_MAX_MS in all, so that a server that never stops sending cannot make
// them add up.
static unsigned ruhe_ms = 0;
static void RUHE_ABWARTEN(bool auch_still);

int LEITUNG_OEFFNEN() {
    if (ops != nullptr) {
        return anschluss_fd;
    }
    const leitung_ops *art = NETZ_ADRESSE(comport) ? &NETZ_OPS : &TERMINAL_OPS;
    grund_text[0] = '\0';
    hinweis_text[0] = '\0';
    int fd = art->oeffnen();
    if (fd == LEITUNG_VERLIEHEN) {
        art = &LEIH_OPS;
        fd = art->oeffnen();
    }
    if (fd >= 0) {
        ops = art;
        anschluss_fd = fd;
        ruhig = false;
        unruhig = false;
        ruhe_ms = 0;
    }
    return fd;
}

void LEITUNG_SCHLIESSEN() {
    if (ops == nullptr) {
        return;
    }
    // What a failed answer left on its way would be the next run's answer.
    if (unruhig) {
        unruhig = false;
        RUHE_ABWARTEN(true);
    }
    // Cleared after the close: one entered again from a failure inside it
    // must still reach the line's own close.
    ops->schliessen();
    ops = nullptr;
    anschluss_fd = -1;
}

unsigned LEITUNG_ZUSATZ_MS() {
    return ops != nullptr ? ops->zusatz_ms() : 0;
}

unsigned LEITUNG_STUECK_MS() {
    return ops != nullptr ? ops->stueck_ms() : 0;
}

long LEITUNG_LESEN(unsigned char *ziel, std::size_t max, frist_t frist) {
    long ergebnis = LESEN(ziel, max, frist);
    if (ergebnis == LESEN_FEHLER) {
        LEITUNG_GRUND_SETZEN("%s", std::strerror(errno));
    }
    return ergebnis;
}

int LEITUNG_SCHREIBEN(const unsigned char *daten, std::size_t len, frist_t frist) {
    if (leitung_spur != nullptr) {
        leitung_spur('>', daten, len);
    }
    return ops->schreiben(daten, len, frist);
}

// A run killed mid-scan leaves the chain answering for a while; those late
// frames must not pass for answers to this run's first one. Input waiting
// at the start is let run dry (a silence of RUHE_STILLE_MS, RUHE_MAX_MS at most,
// shared by the waits until one of them ends in silence) and dropped; a quiet
// line costs one poll. A line that batches must be
// silent for longer than a server leaves between its pieces; after a
// failed answer it is let run dry even when nothing has come yet, since
// the rest may still be in the server.
static void RUHE_ABWARTEN(bool auch_still) {
    struct pollfd warten = {anschluss_fd, POLLIN, 0};
    if (!auch_still && poll(&warten, 1, 0) != 1) {
        return;
    }
    if (ruhe_ms >= RUHE_MAX_MS) {
        return;
    }
    const unsigned stille_ms = RUHE_STILLE_MS + LEITUNG_ZUSATZ_MS() + LEITUNG_STUECK_MS();
    const frist_t ende = FRIST_AB(JETZT(), RUHE_MAX_MS - ruhe_ms);
    unsigned char spaet[256];
    for (;;) {
        frist_t still = FRIST_AB(JETZT(), stille_ms);
        if (LESEN(spaet, sizeof spaet, still < ende ? still : ende) <= 0) {
            // Silent at last: the next wait has the whole budget again.
            ruhe_ms = 0;
            return;
        }
        if (FRIST_REST_MS(ende, JETZT()) == 0) {
            ruhe_ms = RUHE_MAX_MS;
            return;
        }
    }
}

void LEITUNG_UNRUHIG() {
    unruhig = ops != nullptr && LEITUNG_STUECK_MS() > 0;
}

int LEITUNG_EINGANG_VERWERFEN() {
    if (!ruhig || unruhig) {
        RUHE_ABWARTEN(unruhig);
        ruhig = true;
        unruhig = false;
    }
    return ops->verwerfen();
}

int WARTEND_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len, frist_t frist,
                      ssize_t (*schreib)(int fd, const unsigned char *daten, std::size_t len)) {
    std::size_t geschrieben = 0;
    while (geschrieben < len) {
        ssize_t n = schreib(fd, daten + geschrieben, len - geschrieben);
        if (n > 0) {
            geschrieben += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return errno;
        }
        // The line's output is full or suspended: wait for room, not forever.
        struct pollfd warten = {fd, POLLOUT, 0};
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist, JETZT()));
        if (bereit == 0) {
            return ETIMEDOUT;
        }
        if (bereit < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

bool SIGNALE_UMLEITEN(const int *signale, std::size_t anzahl, void (*handler)(int),
                      bool nur_unbelegte) {
    bool alle = true;
    for (std::size_t i = 0; i < anzahl; ++i) {
        struct sigaction alt {};
        if (sigaction(signale[i], nullptr, &alt) != 0) {
            alle = false;
            continue;
        }
        if (alt.sa_handler == SIG_IGN || (nur_unbelegte && alt.sa_handler != SIG_DFL)) {
            continue;
        }
        struct sigaction neu {};
        neu.sa_handler = handler;
        sigemptyset(&neu.sa_mask);
        alle = sigaction(signale[i], &neu, nullptr) == 0 && alle;
    }
    return alle;
}
