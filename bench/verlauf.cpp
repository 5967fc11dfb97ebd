// What keeping the history costs a switch: one change recorded (the ring,
// a line appended to the file, the words told) against the wire time of
// the set frame it records, at 19200 baud; the memory over 100 000
// changes; and the tokens' comparison, wrong early, wrong late and right.
// Prints figures, asserts nothing.
#include "moveltad/line/verlauf.h"
#include "moveltad/rules/zugang.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using uhr = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

aenderung ein_wechsel(unsigned i) {
    aenderung a;
    a.karte = static_cast<unsigned char>(1 + i % 4);
    a.vorher = static_cast<unsigned char>(i);
    a.nachher = static_cast<unsigned char>(i + 1);
    a.relais = static_cast<unsigned char>(1 << (i % 8));
    a.wer.art = static_cast<ausloeser_art>(i % AUSLOESER_ARTEN);
    a.wer.anfrage = std::to_string(i);
    a.wer.peer = "127.0.0." + std::to_string(i % 250);
    a.wer.token = "ci-runner-" + std::to_string(i % 16);
    a.wer.befehl = "Sindabor.bin -d /dev/ttyUSB0 -r 1 -f 3t --for 2s";
    return a;
}

const char *MET(bool ja) {
    return ja ? "met" : "NOT met";
}

} // namespace

int main(int argc, char **argv) {
    const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 100000;
    char muster[] = "/tmp/movelta-bench-verlauf-XXXXXX";
    const char *dir = mkdtemp(muster);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The words go to stderr as they would outside the journal; here into
    // /dev/null, so that a terminal's speed is not measured.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 2) < 0) {
        std::perror("/dev/null");
        return 1;
    }
    const std::string datei = std::string(dir) + "/history-bench.jsonl";
    // One set frame and its answer on the wire: 8 bytes of 10 bits.
    const double switch_ms = 8 * 10 * 1000.0 / 19200;
    // Touched whole before: its pages are not the history's growth.
    std::vector<double> ms(n, 0.0);
    long rss_voll = 0;
    long rss_ende = 0;
    {
        verlauf v(5000, datei);
        std::string grund;
        if (!v.laden(grund)) {
            std::fprintf(stdout, "cannot load: %s\n", grund.c_str());
            return 1;
        }
        for (unsigned i = 0; i < n; ++i) {
            const aenderung a = ein_wechsel(i);
            const auto anfang = uhr::now();
            v.aufnehmen(a);
            ms[i] = std::chrono::duration<double, std::milli>(uhr::now() - anfang).count();
            if (i + 1 == 10000) {
                rss_voll = rss_kb();
            }
        }
        rss_ende = rss_kb();
    }
    const double p50 = percentile(ms, 0.5);
    const double p99 = percentile(ms, 0.99);
    std::printf("history: %u changes recorded (ring 5000, file in %s, words to stderr)\n", n, dir);
    std::printf("  %-28s %10s %10s %10s %10s %8s  %s\n", "", "p50", "p99", "limit", "ratio",
                "target", "");
    std::printf("  %-28s %7.4f ms %7.4f ms %7.3f ms %10.4f %8.2f  %s (p50)\n",
                "recording vs a set's wire", p50, p99, switch_ms, p50 / switch_ms, 0.02,
                MET(p50 / switch_ms <= 0.02));
    std::printf("  %-28s %7s    %7s    %7.3f ms %10.4f %8.2f  %s (p99)\n", "", "", "", switch_ms,
                p99 / switch_ms, 0.02, MET(p99 / switch_ms <= 0.02));
    const double wachstum =
        rss_voll > 0 ? 100.0 * static_cast<double>(rss_ende - rss_voll) / rss_voll : 0;
    std::printf("  memory after 10 000 / %u changes: %ld / %ld kB (%+.1f %%)   target flat "
                "(<= +5 %%)  %s\n",
                n, rss_voll, rss_ende, wachstum, MET(wachstum <= 5));

    // The comparison's time must not tell where a wrong token differs.
    const std::string geheim(64, 'k');
    std::string frueh = geheim;
    frueh[0] = 'x';
    std::string spaet = geheim;
    spaet[63] = 'x';
    auto messen = [&](const std::string &vorgelegt) {
        std::vector<double> ns;
        for (int runde = 0; runde < 2001; ++runde) {
            const auto anfang = uhr::now();
            bool egal = false;
            for (int k = 0; k < 100; ++k) {
                egal = GLEICH_ZEITFEST(vorgelegt, geheim) || egal;
            }
            ns.push_back(std::chrono::duration<double, std::nano>(uhr::now() - anfang).count() /
                         100);
            if (egal && &vorgelegt != &geheim) {
                std::printf("a wrong token matched\n");
            }
        }
        return ns;
    };
    const std::vector<double> recht = messen(geheim);
    const std::vector<double> a = messen(frueh);
    const std::vector<double> b = messen(spaet);
    const double verhaeltnis = percentile(a, 0.5) / percentile(b, 0.5);
    std::printf("tokens (64 bytes): right %.1f ns, wrong at byte 1 %.1f ns, wrong at byte 64 "
                "%.1f ns (p50; p99 %.1f / %.1f / %.1f); early/late %.3f   target 0.90 to 1.10  "
                "%s\n",
                percentile(recht, 0.5), percentile(a, 0.5), percentile(b, 0.5),
                percentile(recht, 0.99), percentile(a, 0.99), percentile(b, 0.99), verhaeltnis,
                MET(verhaeltnis >= 0.9 && verhaeltnis <= 1.1));
    const std::string weg = "rm -rf '" + std::string(dir) + "'";
    return std::system(weg.c_str()) == 0 ? 0 : 1;
}
