#include "cli/halten.h"

#include "cli/ablauf.h"
#include "cli/bericht.h"
#include "link/frist.h"
#include "link/leitung.h"
#include "movelta.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

unsigned char OPT_FOR = 0;
unsigned halte_ms = 0;

static volatile sig_atomic_t halte_signal = 0;

static const int halte_signale[] = {SIGHUP, SIGINT, SIGTERM};

void OPT_FOR_1() {
    if (!DAUER_LESEN(optarg, halte_ms)) {
        GRUND_MELDEN("--for: '%s' is no duration from 1ms to 24h, such as 300ms, 2s or 1.5s",
                     optarg);
        ENDE_FEHLER_AUFRUF();
    }
}

static void HALTEN_SIGNAL_MERKEN(int signal) {
    halte_signal = signal;
}

void HALTEN_VORBEREITEN() {
    for (int signal : halte_signale) {
        struct sigaction alt {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(signal, nullptr, &alt) != 0 || alt.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction neu {};
        neu.sa_handler = HALTEN_SIGNAL_MERKEN;
        sigemptyset(&neu.sa_mask);
        if (sigaction(signal, &neu, nullptr) != 0) {
            GRUND_MELDEN("cannot catch signals; an interrupted hold leaves the relays as set");
        }
    }
}

int HALTEN_SIGNAL() {
    return halte_signal;
}

// Waits ms, or until one of the hold's signals comes. The signals are
// blocked but while ppoll() sleeps, so that none is lost between the check
// and the sleep.
static void WARTEN(unsigned ms) {
    sigset_t gesperrt;
    sigset_t vorher;
    sigemptyset(&gesperrt);
    for (int signal : halte_signale) {
        sigaddset(&gesperrt, signal);
    }
    if (sigprocmask(SIG_BLOCK, &gesperrt, &vorher) != 0) {
        GRUND_MELDEN("cannot block signals: %s", std::strerror(errno));
        ENDE_FEHLER();
    }
    frist_t frist = FRIST_AB(JETZT(), ms);
    while (halte_signal == 0) {
        zeit_t rest = frist - JETZT();
        if (rest <= 0) {
            break;
        }
        struct timespec dauer = {static_cast<time_t>(rest / 1000000000LL),
                                 static_cast<long>(rest % 1000000000LL)};
        int ergebnis = ppoll(nullptr, 0, &dauer, &vorher);
        if (ergebnis < 0 && errno != EINTR) {
            GRUND_MELDEN("the hold was cut short: %s", std::strerror(errno));
            break;
        }
    }
    if (sigprocmask(SIG_SETMASK, &vorher, nullptr) != 0) {
        GRUND_MELDEN("cannot unblock signals: %s", std::strerror(errno));
    }
}

void HALTEN(unsigned char karte, unsigned char vorher, unsigned char gesetzt) {
    const unsigned char geaendert = static_cast<unsigned char>(vorher ^ gesetzt);
    // Other runs may use the line meanwhile.
    LEITUNG_SCHLIESSEN();
    WARTEN(halte_ms);
    char hinweis[96];
    std::snprintf(hinweis, sizeof hinweis,
                  "card %u: the relays held for --for (0x%02x) were not put back", karte,
                  geaendert);
    HINWEIS_BEI_FEHLER(hinweis);
    // The restore is the run's promise: a server that refuses for a few
    // seconds after a client left, or another run's turn, is waited for.
    LEITUNG_GEDULD(WIEDERNEHMEN_FRIST_MS);
    // Only this run's changes go back; what others switched meanwhile stays.
    BERICHT_MARKE();
    unsigned char jetzt = GET_STATUS(karte);
    unsigned char zurueck = static_cast<unsigned char>((jetzt & ~geaendert) | (vorher & geaendert));
    OPT_S_3(karte, zurueck);
    BERICHT_SET(karte, zurueck, "restore");
    HINWEIS_BEI_FEHLER(nullptr);
}
