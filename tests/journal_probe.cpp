// Tells one change of every cause as the service does, for the journal test:
// to the journal when standard error is it (JOURNAL_STREAM), else to stderr.
#include "moveltad/line/verlauf.h"

#include <cstdio>

int main() {
    verlauf v(16, "");
    for (std::size_t i = 0; i < AUSLOESER_ARTEN; ++i) {
        aenderung a;
        a.karte = 3;
        a.vorher = 0x01;
        a.nachher = 0x05;
        a.relais = 0x04;
        a.wer.art = static_cast<ausloeser_art>(i);
        a.wer.anfrage = "probe-" + std::to_string(i);
        if (a.wer.art == ausloeser_art::http) {
            a.wer.peer = "127.0.0.1";
            a.wer.token = "ci";
        }
        if (a.wer.art == ausloeser_art::lent) {
            a.wer.uid = 1000;
            a.wer.pid = 77;
            a.wer.befehl = "Sindabor.bin -r 3 -f 3 1\nsecond line";
        }
        v.aufnehmen(a);
    }
    std::printf("%s\n", STDERR_IST_JOURNAL() ? "journal" : "stderr");
    return 0;
}
