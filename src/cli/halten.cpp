#include "cli/halten.h"

#include "cli/ablauf.h"
#include "cli/bericht.h"
#include "cli/movelta.h"
#include "link/frist.h"
#include "link/leitung.h"
#include "relay/dauer.h"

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

// Every signal whose default would end the run with the relays switched.
static const int halte_signale[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE};

// The noted sets; offen until they have been put back (or tried).
static bool gemerkt = false;
static bool offen = false;
static unsigned char halte_karte = 0;
static unsigned char halte_vorher = 0;
static unsigned char halte_gesetzt = 0;
// The sets went through moveltad's socket: the service kept its interlocks.
static bool halte_geliehen = false;

void OPT_FOR_1() {
    if (!DAUER_LESEN(optarg, halte_ms)) {
        GRUND_MELDEN("--for: '%s' is no duration from 1ms to 24h, such as 300ms, 1.5s, 5m or 1h30m",
                     optarg);
        ENDE_FEHLER_AUFRUF();
    }
}

static void HALTEN_SIGNAL_MERKEN(int signal) {
    halte_signal = signal;
}

// Only there to interrupt the wait, so that time spent stopped counts: a
// restarted ppoll() would wait its whole remaining time again.
static void WEITER(int) {}

void HALTEN_VORBEREITEN() {
    if (!SIGNALE_UMLEITEN(halte_signale, sizeof halte_signale / sizeof halte_signale[0],
                          HALTEN_SIGNAL_MERKEN, false)) {
        GRUND_MELDEN("cannot catch signals; an interrupted hold leaves the relays as set");
    }
    static const int weiter[] = {SIGCONT};
    if (!SIGNALE_UMLEITEN(weiter, 1, WEITER, false)) {
        GRUND_MELDEN("cannot catch SIGCONT; time stopped would lengthen the hold");
    }
}

void HALTEN_MERKEN(unsigned char karte, unsigned char vorher, unsigned char gesetzt) {
    if (!OPT_FOR) {
        return;
    }
    if (!gemerkt) {
        halte_vorher = vorher;
    }
    halte_karte = karte;
    halte_gesetzt = gesetzt;
    halte_geliehen = halte_geliehen || linie.ops == &LEIH_OPS;
    gemerkt = true;
    offen = true;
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

// Takes the line (patiently: the restore is the run's promise) and puts
// back the relays that the noted sets changed.
static void ZURUECKSETZEN() {
    offen = false;
    const unsigned char geaendert = static_cast<unsigned char>(halte_vorher ^ halte_gesetzt);
    if (geaendert == 0) {
        return;
    }
    char hinweis[96];
    std::snprintf(hinweis, sizeof hinweis,
                  "card %u: the relays held for --for (0x%02x) were not put back", halte_karte,
                  geaendert);
    HINWEIS_BEI_FEHLER(hinweis);
    // A server that refuses for a few seconds after a client left, or
    // another run's turn, is waited for.
    LEITUNG_GEDULD(linie, WIEDERNEHMEN_FRIST_MS);
    // Only this run's changes go back; what others switched meanwhile stays.
    BERICHT_MARKE();
    unsigned char jetzt = GET_STATUS(halte_karte);
    unsigned char zurueck =
        static_cast<unsigned char>((jetzt & ~geaendert) | (halte_vorher & geaendert));
    // The service that lent the line for the sets has stopped since: the
    // interlocks it kept are not known here, and a relay turned on now
    // could join a partner another client turned on meanwhile. An off
    // breaks none.
    const unsigned char nicht_an = halte_geliehen && linie.ops != &LEIH_OPS
                                       ? static_cast<unsigned char>(zurueck & ~jetzt & geaendert)
                                       : 0;
    zurueck = static_cast<unsigned char>(zurueck & ~nicht_an);
    SETZEN_BESTAETIGEN(halte_karte, zurueck);
    BERICHT_SET(halte_karte, zurueck, "restore");
    HINWEIS_BEI_FEHLER(nullptr);
    if (nicht_an != 0) {
        char relais[32] = "";
        for (int r = 1; r <= 8; ++r) {
            if ((nicht_an & (1 << (r - 1))) != 0) {
                char eins[4];
                std::snprintf(eins, sizeof eins, "%s%d", relais[0] != '\0' ? "," : "", r);
                std::strncat(relais, eins, sizeof relais - std::strlen(relais) - 1);
            }
        }
        GRUND_MELDEN("card %u: relay %s not put back on for --for: moveltad lent the line for "
                     "the set and has stopped since, and its interlocks are not known here",
                     halte_karte, relais);
        STATUS_MERKEN(STATUS_FEHLER);
    }
}

void HALTEN() {
    if (!offen) {
        return;
    }
    // Other runs may use the line meanwhile.
    LEITUNG_SCHLIESSEN(linie);
    WARTEN(halte_ms);
    ZURUECKSETZEN();
}

void HALTEN_AUFRAEUMEN() {
    if (offen) {
        ZURUECKSETZEN();
    }
}

void HALTEN_ENDE_MELDEN() {
    if (halte_signal == 0) {
        return;
    }
    GRUND_MELDEN("ended early by signal %d (%s)%s", halte_signal, strsignal(halte_signal),
                 gemerkt ? "; the held relays were put back" : "; nothing was switched");
    STATUS_MERKEN(128 + halte_signal);
}
