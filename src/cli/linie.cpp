// The run's one line, on the device that -d names.
#include "cli/melden.h"
#include "cli/movelta.h"
#include "link/leitung.h"

#include <csignal>

leitung linie;

// A run killed by a signal still leaves the line as it found it.
static void SIGNAL_ZURUECKSETZEN(int signal) {
    LEITUNG_NOTFALL(linie);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void LINIE_EINRICHTEN() {
    linie.geraet = comport;
    linie.warnung = LEITUNG_WARNUNG_MELDEN;
    // A signal the run catches itself (a hold) ends in a regular end, which
    // puts the line back; one that is ignored (nohup) stays ignored.
    static const int signale[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
    if (!SIGNALE_UMLEITEN(signale, sizeof signale / sizeof signale[0], SIGNAL_ZURUECKSETZEN,
                          true)) {
        GRUND_MELDEN("%s: cannot catch signals; an interrupted run leaves the line raw", comport);
    }
}
