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

double median_ms(const std::vector<std::string> &args, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        run_result r = run_movelta(args);
        if (r.status != 0) {
            std::fprintf(stderr, "run failed (%d):\n%s%s", r.status, r.out.c_str(), r.err.c_str());
            std::exit(1);
        }
        ms.push_back(r.seconds * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    sim_process sim = start_sim({"--pace", "--spin", "--relays", "0"});

    const double startup = median_ms({"-v"}, runs);
    struct job {
        const char *label;
        std::vector<std::string> args;
        int exchanges;
    };
    const std::vector<job> jobs = {
        {"-r 1 -g", {"-d", sim.device, "-r", "1", "-g"}, 1},
        {"-r 1 -s 0000000t", {"-d", sim.device, "-r", "1", "-s", "0000000t"}, 2},
    };

    std::printf("%d runs each, chain paced at 19200 baud 8N1 (%.3f ms a byte)\n\n", runs, byte_ms);
    std::printf("%-18s %10s %9s %9s %9s %7s %9s  %s\n", "job", "median ms", "wire ms", "over ms",
                "target ms", "ratio", "margin ms", "meets target");
    std::printf("%-18s %10.3f %9s %9s %9s %7s %9s\n", "-v (start-up)", startup, "-", "-", "-", "-",
                "-");
    bool all_met = true;
    for (const job &j : jobs) {
        const double wall = median_ms(j.args, runs);
        const double wire = j.exchanges * exchange_ms;
        const double target = wire + startup + allowance_ms * j.exchanges;
        const bool met = wall <= target;
        all_met = all_met && met;
        std::printf("%-18s %10.3f %9.3f %9.3f %9.3f %7.3f %9.3f  %s\n", j.label, wall, wire,
                    wall - wire - startup, target, wall / wire, target - wall, met ? "yes" : "NO");
    }
    stop_sim(sim);
    std::printf("\nover: median minus wire time minus start-up, that is the program's own cost\n"
                "target: wire + start-up + %.1f ms per exchange\n",
                allowance_ms);
    return all_met ? 0 : 2;
}
