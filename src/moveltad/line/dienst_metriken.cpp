// The counts and times of the exchanges, and their Prometheus text.
#include "moveltad/line/dienst.h"

#include <algorithm>
#include <chrono>
#include <sstream>

// Takes the start of an exchange and reads the clock before locking, so a wait for m_ is not
// counted as line time. Failed exchanges add their time too, so they also raise the mean that
// vorlauf works with.
void linien_dienst::zaehlen(bool ok, std::chrono::steady_clock::time_point anfang) {
    double sekunden =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - anfang).count();
    // Copied out under the lock so that the listener runs after m_ is released: m_ is not
    // recursive, and a listener that asked for fehlschlaege or metriken would otherwise block on
    // it.
    unsigned long fehler = 0;
    {
        std::lock_guard<std::mutex> wache(m_);
        ++austausche_;
        fehlschlaege_ += ok ? 0 : 1;
        fehler = fehlschlaege_;
        dauer_summe_ += sekunden;
        // The buckets are cumulative: a time goes into each one whose bound it does not exceed.
        // One above the largest bound lands in none and shows only in austausche_.
        for (std::size_t i = 0; i < GRENZEN.size(); ++i) {
            eimer_[i] += sekunden <= GRENZEN[i] ? 1 : 0;
        }
    }
    if (!ok && fehlschlag_melder) {
        fehlschlag_melder(fehler);
    }
}

unsigned long linien_dienst::fehlschlaege() const {
    std::lock_guard<std::mutex> wache(m_);
    return fehlschlaege_;
}

// How much ahead of a hold's end its put-back starts: the time of an
// exchange, the read before its set.
std::chrono::steady_clock::duration linien_dienst::vorlauf() const {
    std::lock_guard<std::mutex> wache(m_);
    // Before the first exchange there is no mean, and the division below would be by zero: holds
    // then start exactly when due.
    if (austausche_ == 0) {
        return {};
    }
    // The mean over all exchanges so far, at most 50 ms: 200 exchanges in 4 s give 20 ms, but 10
    // in 2 s give 50 ms, not 200, so slow answers cannot pull a put-back far ahead.
    const double s = std::min(0.05, dauer_summe_ / static_cast<double>(austausche_));
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

std::string linien_dienst::metriken() const {
    // Held to the end, so the figures belong to one moment. The history's metriken in the return
    // also runs under it and must not lock m_.
    std::lock_guard<std::mutex> wache(m_);
    // Requests, folded or not, as their clients count them.
    unsigned long wartend = 0;
    for (const auto &a : anteile_) {
        wartend += a.second.anfragen;
    }
    std::ostringstream t;
    t << "# HELP movelta_exchanges_total Exchanges with the cards (a frame and its answer).\n"
         "# TYPE movelta_exchanges_total counter\n"
         "movelta_exchanges_total "
      << austausche_
      << "\n# HELP movelta_exchange_failures_total Exchanges whose answer was missing or refused.\n"
         "# TYPE movelta_exchange_failures_total counter\n"
         "movelta_exchange_failures_total "
      << fehlschlaege_
      << "\n# HELP movelta_line_up Whether the line is up.\n"
         "# TYPE movelta_line_up gauge\n"
         "movelta_line_up "
      << (stand_.online ? 1 : 0)
      << "\n# HELP movelta_merged_requests_total Set requests that shared another's frame.\n"
         "# TYPE movelta_merged_requests_total counter\n"
         "movelta_merged_requests_total "
      << zusammengelegt_
      << "\n# HELP movelta_relays_changed_by_themselves_total Reads that found a card's relays "
         "changed with no command (a power cut, a card swapped).\n"
         "# TYPE movelta_relays_changed_by_themselves_total counter\n"
         "movelta_relays_changed_by_themselves_total "
      << von_selbst_
      << "\n# HELP movelta_power_on_total Power-on rules applied (at the start, after a "
         "card's relays changed by themselves), by rule and result.\n"
         "# TYPE movelta_power_on_total counter\n";
    // The order of both lists must match the indexes zaehlen_einschalten writes. "keep" has no
    // row, as einschalten_planen plans nothing for it.
    const char *regeln[] = {"off", "restore"};
    const char *ergebnisse[] = {"switched", "unchanged", "failed"};
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t g = 0; g < 3; ++g) {
            t << "movelta_power_on_total{rule=\"" << regeln[r] << "\",result=\"" << ergebnisse[g]
              << "\"} " << einschalt_zaehler_[r][g] << "\n";
        }
    }
    t << "# HELP movelta_requests_waiting Set requests waiting for the line.\n"
         "# TYPE movelta_requests_waiting gauge\n"
         "movelta_requests_waiting "
      << wartend
      << "\n# HELP movelta_exchange_seconds Time of one exchange.\n"
         "# TYPE movelta_exchange_seconds histogram\n";
    // Already cumulative from zaehlen, so written as they are; summing here would count exchanges
    // twice.
    for (std::size_t i = 0; i < GRENZEN.size(); ++i) {
        t << "movelta_exchange_seconds_bucket{le=\"" << GRENZEN[i] << "\"} " << eimer_[i] << "\n";
    }
    t << "movelta_exchange_seconds_bucket{le=\"+Inf\"} " << austausche_ << "\n"
      << "movelta_exchange_seconds_sum " << dauer_summe_ << "\n"
      << "movelta_exchange_seconds_count " << austausche_ << "\n";
    return t.str() + verlauf_.metriken();
}
