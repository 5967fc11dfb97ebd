// The line's round trip: how long a run takes against a chain paced at
// 19200 baud, next to the time its bytes need on the wire and the program's
// bare start-up. Prints figures; it asserts nothing.
#include "prozess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// 10 bits a byte at 19200 baud; an exchange is 4 bytes out and 4 back.
constexpr double byte_ms = 10.0 * 1000.0 / 19200.0;
constexpr double exchange_ms = 8 * byte_ms;
constexpr double allowance_ms = 0.3; // per exchange, on top of wire and start-up

double run_ms(const std::vector<std::string> &args) {
    run_result r = run_movelta(args);
    if (r.status != 0) {
        std::fprintf(stderr, "run failed (%d):\n%s%s", r.status, r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
    return r.seconds * 1000.0;
}

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    sim_process sim = start_sim({"--pace", "--spin", "--relays", "0"});
    // The same chain without pacing: what is left is the program's own cost
    // and the pseudo-terminal's hand-over, with no wire time at all.
    sim_process quick = start_sim({"--spin", "--relays", "0"});

    struct job {
        const char *label;
        std::vector<std::string> args;
        int exchanges;
        std::vector<double> ms;
    };
    std::vector<job> jobs = {
        {"-v (start-up)", {"-v"}, 0, {}},
        {"-r 1 -g", {"-d", sim.device, "-r", "1", "-g"}, 1, {}},
        {"-r 1 -s 0000000t", {"-d", sim.device, "-r", "1", "-s", "0000000t"}, 2, {}},
        {"-r 1 -g", {"-d", quick.device, "-r", "1", "-g"}, 1, {}},
        {"-r 1 -s 0000000t", {"-d", quick.device, "-r", "1", "-s", "0000000t"}, 2, {}},
    };
    // Blocks of runs in turn: each job runs warm, as it would in a loop of a
    // script, and a machine getting busier or quieter meets every job alike.
    const int block = 25;
    for (int done = 0; done < runs; done += block) {
        for (job &j : jobs) {
            for (int i = 0; i < block && done + i < runs; ++i) {
                j.ms.push_back(run_ms(j.args));
            }
        }
    }
    const double startup = median(jobs[0].ms);

    std::printf("%d runs each, chain paced at 19200 baud 8N1 (%.3f ms a byte)\n\n", runs, byte_ms);
    std::printf("%-18s %10s %9s %9s %9s %7s %9s  %s\n", "job", "median ms", "wire ms", "over ms",
                "target ms", "ratio", "margin ms", "meets target");
    std::printf("%-18s %10.3f %9s %9s %9s %7s %9s\n", "-v (start-up)", startup, "-", "-", "-", "-",
                "-");
    bool all_met = true;
    for (std::size_t k = 1; k < 3; ++k) {
        const job &j = jobs[k];
        const double wall = median(j.ms);
        const double wire = j.exchanges * exchange_ms;
        const double target = wire + startup + allowance_ms * j.exchanges;
        const bool met = wall <= target;
        all_met = all_met && met;
        std::printf("%-18s %10.3f %9.3f %9.3f %9.3f %7.3f %9.3f  %s\n", j.label, wall, wire,
                    wall - wire - startup, target, wall / wire, target - wall, met ? "yes" : "NO");
    }
    std::printf("\nunpaced chain (no wire time):\n%-18s %10s %22s\n", "job", "median ms",
                "own cost per exchange");
    for (std::size_t k = 3; k < jobs.size(); ++k) {
        const job &j = jobs[k];
        const double wall = median(j.ms);
        std::printf("%-18s %10.3f %19.3f ms\n", j.label, wall, (wall - startup) / j.exchanges);
    }
    stop_sim(sim);
    stop_sim(quick);
    std::printf("\nover: median minus wire time minus start-up: the program's own cost plus the\n"
                "pseudo-terminal's hand-over and the machine's wake-up latency\n"
                "own cost: median minus start-up with an unpaced chain, per exchange\n"
                "target: wire + start-up + %.1f ms per exchange\n",
                allowance_ms);
    return all_met ? 0 : 2;
}
