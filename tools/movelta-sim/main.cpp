// movelta-sim: a virtual chain of relay cards on a pseudo-terminal, for
// trying the program and testing scripts without hardware.
#include "chain.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

static volatile sig_atomic_t stop_requested = 0;

// Each logged frame starts with the time it came, in seconds on the
// monotonic clock, for tests of timing.
static bool log_time = false;

// Busy-wait instead of sleeping, so that the chain adds no wake-up latency
// of its own to a measured round trip (costs a core while it runs).
static bool spin = false;

static void on_signal(int) {
    stop_requested = 1;
}

static volatile sig_atomic_t power_cut = 0;

static void on_power_cut(int) {
    power_cut = 1;
}

// 10 bits a byte (start, 8 data, stop) at 19200 baud.
static const long byte_time_ns = 1000000000L * 10 / 19200;

struct sim_options {
    chain_config chain;
    long delay_us = 0;
    long split_gap_us = 2000;
    bool pace = false;
    const char *log_path = nullptr;
    const char *link_path = nullptr;
    bool background = false;
    const char *pid_path = nullptr;
    const char *record_path = nullptr;
};

// The record of every change of a card's relay byte (--record): the time
// (monotonic seconds), the card, the byte before and after, and the cause:
// "start", "power", or "frame" with the frame and what became of its answer.
static FILE *record = nullptr;

static void record_line(unsigned card, uint8_t before, uint8_t after, const std::string &cause) {
    if (record == nullptr) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(record, "%ld.%06ld %u %02x %02x %s\n", static_cast<long>(now.tv_sec),
                 now.tv_nsec / 1000, card, before, after, cause.c_str());
    std::fflush(record);
}

// The power fails for every card at once; each card whose byte it changed
// gets a line.
static void cut_power(const chain_config &chain) {
    std::vector<uint8_t> before;
    for (unsigned card = 1; card <= chain.cards; ++card) {
        before.push_back(chain_relay(card));
    }
    chain_power_cut();
    for (unsigned card = 1; card <= chain.cards; ++card) {
        if (before[card - 1] != chain_relay(card)) {
            record_line(card, before[card - 1], chain_relay(card), "power");
        }
    }
}

static void usage(FILE *out) {
    std::fputs(
        "Usage: movelta-sim [OPTION]...\n"
        "Answers as a chain of relay cards on a new pseudo-terminal; prints its path.\n"
        "\n"
        "  -n, --cards N        cards in the chain, addresses 1 to N, N from 1 to 255\n"
        "                       (default 1)\n"
        "  -I, --info BYTE      INFO byte every card reports when initialised (default 0)\n"
        "  -R, --relays LIST    initial relay bytes, card 1 first, e.g. 0x81,0,255\n"
        "  -D, --delay US       wait US microseconds before each answer\n"
        "  -p, --pace           send at the line's real speed (19200 baud, ~0.52 ms a byte)\n"
        "  -S, --spin           busy-wait instead of sleeping, for exact timing in benchmarks\n"
        "  -l, --log FILE       append every frame received to FILE, in hex\n"
        "  -T, --log-time       start each logged frame with its time (monotonic seconds)\n"
        "  -L, --link PATH      also make PATH a symlink to the device; refused while\n"
        "                       another chain's link is there\n"
        "  -b, --background     go on in the background once the device (and the link)\n"
        "                       is there, after printing its path\n"
        "  -P, --pid-file FILE  write the chain's process id to FILE\n"
        "  -f, --fault KIND     spoil the answers, KIND one of:\n"
        "                         silence, checksum, code=N, address=N, data=N, split=K,\n"
        "                         cut=N, extra=N, echo, flood=N, hangup, noise=N, lost,\n"
        "                         late=MS\n"
        "  -c, --fault-cmd N    only spoil answers to command N (1 init, 2 get, 3 set)\n"
        "  -F, --fault-frame K  only spoil frame K (from 1) of an answer\n"
        "  -C, --fault-card N   only spoil answers to frames for card N\n"
        "  -A, --fault-after N  leave the first N answers the filters pick good\n"
        "  -N, --fault-times N  spoil only N answers (after those), then none\n"
        "  -G, --split-gap US   pause between the pieces of a split answer (default 2000)\n"
        "  -X, --chaos SEED     a random fault or none for every answer, replayable by SEED\n"
        "      --chaos-rate PCT\n"
        "                       spoil only PCT percent of the answers (1 to 100), by\n"
        "                       lost, silence, checksum, cut and late (random values)\n"
        "      --chaos-kinds LIST\n"
        "                       the faults --chaos-rate picks from instead, e.g. lost,late\n"
        "      --chaos-power N  with --chaos, a power cut before about one frame in N\n"
        "      --record FILE    append every change of a card's relays to FILE: time,\n"
        "                       card, old and new byte, and the frame or power cut\n"
        "  -h, --help           show this help\n"
        "  -V, --version        show the version\n"
        "\n"
        "Stops on SIGINT or SIGTERM; SIGUSR1 turns every relay off, as a power cut does.\n",
        out);
}

[[noreturn]] static void fail_usage(const std::string &message) {
    std::fprintf(stderr, "movelta-sim: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'movelta-sim --help'.\n");
    std::exit(2);
}

static unsigned long parse_number(const char *text, unsigned long min, unsigned long max,
                                  const char *what) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v < min || v > max) {
        fail_usage(std::string("bad ") + what + " '" + text + "' (" + std::to_string(min) + " to " +
                   std::to_string(max) + ")");
    }
    return v;
}

static unsigned long parse_number(const char *text, unsigned long max, const char *what) {
    return parse_number(text, 0, max, what);
}

static void parse_relays(const char *text, std::vector<uint8_t> &relays) {
    std::string list = text;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma - start);
        relays.push_back(static_cast<uint8_t>(parse_number(item.c_str(), 255, "relay byte")));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

// Codes of the long options without a letter.
enum { opt_chaos_rate = 256, opt_chaos_kinds, opt_chaos_power, opt_record };

static sim_options parse_options(int argc, char **argv) {
    static const struct option longs[] = {
        {"cards", required_argument, nullptr, 'n'},
        {"info", required_argument, nullptr, 'I'},
        {"relays", required_argument, nullptr, 'R'},
        {"delay", required_argument, nullptr, 'D'},
        {"pace", no_argument, nullptr, 'p'},
        {"spin", no_argument, nullptr, 'S'},
        {"log", required_argument, nullptr, 'l'},
        {"log-time", no_argument, nullptr, 'T'},
        {"link", required_argument, nullptr, 'L'},
        {"background", no_argument, nullptr, 'b'},
        {"pid-file", required_argument, nullptr, 'P'},
        {"version", no_argument, nullptr, 'V'},
        {"fault", required_argument, nullptr, 'f'},
        {"fault-cmd", required_argument, nullptr, 'c'},
        {"fault-frame", required_argument, nullptr, 'F'},
        {"fault-card", required_argument, nullptr, 'C'},
        {"fault-after", required_argument, nullptr, 'A'},
        {"fault-times", required_argument, nullptr, 'N'},
        {"split-gap", required_argument, nullptr, 'G'},
        {"chaos", required_argument, nullptr, 'X'},
        {"chaos-rate", required_argument, nullptr, opt_chaos_rate},
        {"chaos-kinds", required_argument, nullptr, opt_chaos_kinds},
        {"chaos-power", required_argument, nullptr, opt_chaos_power},
        {"record", required_argument, nullptr, opt_record},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    sim_options o;
    int c;
    std::string error;
    while ((c = getopt_long(argc, argv, "n:I:R:D:pSl:TL:f:c:F:C:A:N:G:X:hbP:V", longs, nullptr)) !=
           -1) {
        switch (c) {
        case 'n':
            o.chain.cards = static_cast<unsigned>(parse_number(optarg, 1, 255, "card count"));
            break;
        case 'I':
            o.chain.info = static_cast<uint8_t>(parse_number(optarg, 255, "INFO byte"));
            break;
        case 'R':
            parse_relays(optarg, o.chain.relays);
            break;
        case 'D':
            o.delay_us = static_cast<long>(parse_number(optarg, 10000000, "delay"));
            break;
        case 'p':
            o.pace = true;
            break;
        case 'S':
            spin = true;
            break;
        case 'T':
            log_time = true;
            break;
        case 'l':
            o.log_path = optarg;
            break;
        case 'L':
            o.link_path = optarg;
            break;
        case 'b':
            o.background = true;
            break;
        case 'P':
            o.pid_path = optarg;
            break;
        case 'V':
            std::printf("movelta-sim %s\n", MOVELTA_VERSION);
            std::exit(0);
        case 'f':
            if (!parse_fault(optarg, o.chain, error)) {
                fail_usage(error);
            }
            break;
        case 'c':
            o.chain.fault_cmd = static_cast<int>(parse_number(optarg, 1, 3, "command code"));
            break;
        case 'F':
            o.chain.fault_frame = static_cast<unsigned>(parse_number(optarg, 100000, "frame"));
            break;
        case 'C':
            o.chain.fault_card = static_cast<int>(parse_number(optarg, 0, 255, "card"));
            break;
        case 'A':
            o.chain.fault_after = static_cast<unsigned>(parse_number(optarg, 1000000, "count"));
            break;
        case 'N':
            o.chain.fault_times = static_cast<unsigned>(parse_number(optarg, 1, 1000000, "count"));
            break;
        case 'G':
            o.split_gap_us = static_cast<long>(parse_number(optarg, 10000000, "split gap"));
            break;
        case 'X':
            o.chain.chaos = parse_number(optarg, 0xFFFFFFFFul, "chaos seed");
            if (o.chain.chaos == 0) {
                fail_usage("the chaos seed must not be 0");
            }
            break;
        case opt_chaos_rate:
            o.chain.chaos_rate = static_cast<unsigned>(parse_number(optarg, 1, 100, "chaos rate"));
            break;
        case opt_chaos_kinds:
            if (!parse_chaos_kinds(optarg, o.chain, error)) {
                fail_usage(error);
            }
            break;
        case opt_chaos_power:
            o.chain.chaos_power =
                static_cast<unsigned>(parse_number(optarg, 1, 100000000, "power cut interval"));
            break;
        case opt_record:
            o.record_path = optarg;
            break;
        case 'h':
            usage(stdout);
            std::exit(0);
        default:
            std::fprintf(stderr, "Try 'movelta-sim --help'.\n");
            std::exit(2);
        }
    }
    if (optind < argc) {
        fail_usage(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (o.chain.chaos == 0 && (o.chain.chaos_rate != 0 || o.chain.chaos_power != 0)) {
        fail_usage(o.chain.chaos_rate != 0 ? "--chaos-rate needs --chaos"
                                           : "--chaos-power needs --chaos");
    }
    if (!o.chain.chaos_kinds.empty() && o.chain.chaos_rate == 0) {
        fail_usage("--chaos-kinds needs --chaos-rate");
    }
    return o;
}

static void add_ns(struct timespec &t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

// Sleeps until an absolute time, so pacing does not drift with scheduling.
static void sleep_until(const struct timespec &t) {
    if (spin) {
        struct timespec now;
        do {
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (!stop_requested &&
                 (now.tv_sec < t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec < t.tv_nsec)));
        return;
    }
    while (!stop_requested &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

static void sleep_us(long us) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    add_ns(t, us * 1000);
    sleep_until(t);
}

// Writes what the line takes; a reader that has gone away loses the rest.
// With pacing, byte k leaves k byte times after `from`, so that the work
// done before sending (logging, the answer itself) costs no line time.
static void send_bytes(int master, const uint8_t *data, std::size_t len, bool pace,
                       const struct timespec *from = nullptr) {
    struct timespec next;
    if (from != nullptr) {
        next = *from;
    } else {
        clock_gettime(CLOCK_MONOTONIC, &next);
    }
    std::size_t step = pace ? 1 : len;
    for (std::size_t done = 0; done < len && !stop_requested;) {
        if (pace) {
            add_ns(next, byte_time_ns);
            sleep_until(next);
        }
        struct pollfd p = {master, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) {
            std::fprintf(stderr, "movelta-sim: line not draining, %zu bytes dropped\n", len - done);
            return;
        }
        ssize_t n = write(master, data + done, std::min(step, len - done));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            std::fprintf(stderr, "movelta-sim: write: %s\n", std::strerror(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

static void log_bytes(FILE *log, const uint8_t *data, std::size_t len) {
    if (log == nullptr) {
        return;
    }
    if (log_time) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(log, "%ld.%06ld ", static_cast<long>(now.tv_sec), now.tv_nsec / 1000);
    }
    for (std::size_t i = 0; i < len; ++i) {
        std::fprintf(log, i == 0 ? "%02x" : " %02x", data[i]);
    }
    std::fputc('\n', log);
    std::fflush(log);
}

static int open_line(std::string &path) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "movelta-sim: cannot open a pseudo-terminal: %s\n",
                     std::strerror(errno));
        std::exit(1);
    }
    path = ptsname(master);
    // Holding the device side open ourselves means the line never hangs up
    // when a run of the program closes its descriptors.
    int device = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (device < 0) {
        std::fprintf(stderr, "movelta-sim: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    // A cooked line would echo frames and eat bytes such as 0x03.
    struct termios raw;
    int flags = -1;
    if (tcgetattr(device, &raw) != 0 || (cfmakeraw(&raw), tcsetattr(device, TCSANOW, &raw)) != 0 ||
        (flags = fcntl(master, F_GETFL)) < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "movelta-sim: cannot set up %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    return master;
}

// The link is ours only if nobody else's is there: a link whose device is
// gone is stale and taken over, a live one is refused.
static void make_link(const char *link, const std::string &target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (symlink(target.c_str(), link) == 0) {
            return;
        }
        if (errno != EEXIST) {
            break;
        }
        struct stat st;
        if (lstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "movelta-sim: %s exists and is not a symlink\n", link);
            std::exit(1);
        }
        if (stat(link, &st) == 0) {
            std::fprintf(stderr,
                         "movelta-sim: %s links to a device already; is another chain running?\n",
                         link);
            std::exit(1);
        }
        unlink(link);
    }
    std::fprintf(stderr, "movelta-sim: cannot link %s: %s\n", link, std::strerror(errno));
    std::exit(1);
}

// Removes the link only while it still points at this chain's device.
static void remove_link(const char *link, const std::string &target) {
    char now[4096];
    ssize_t n = readlink(link, now, sizeof now - 1);
    if (n > 0) {
        now[n] = '\0';
        if (target == now) {
            unlink(link);
        }
    }
}

// The process id into path, whole or not at all: written aside and renamed.
static bool write_pid_file(const char *path, pid_t pid) {
    const std::string aside = std::string(path) + ".new";
    FILE *file = std::fopen(aside.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fprintf(file, "%ld\n", static_cast<long>(pid)) > 0;
    written = std::fclose(file) == 0 && written;
    return written && std::rename(aside.c_str(), path) == 0;
}

// Returns in the background child; the parent writes the child's pid file,
// prints the path and exits once the device and the link are there, so that
// whoever started it finds all three at once.
static void go_to_background(const std::string &path, const char *pid_path) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "movelta-sim: cannot fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (pid > 0) {
        if (pid_path != nullptr && !write_pid_file(pid_path, pid)) {
            std::fprintf(stderr, "movelta-sim: cannot write %s: %s\n", pid_path,
                         std::strerror(errno));
            kill(pid, SIGTERM);
            _exit(1);
        }
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        _exit(0);
    }
    // Its own session, so that the starter's terminal and its signals stay
    // the starter's; nothing of the child may write to the starter's streams.
    int null = open("/dev/null", O_RDWR);
    if (setsid() < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
        _exit(1);
    }
    if (null > 2 && close(null) != 0) {
        _exit(1);
    }
}

static void answer(int master, sim_options &o, const uint8_t frame[4], bool &hung_up,
                   const struct timespec &received) {
    const unsigned card = frame[1];
    const uint8_t before = chain_relay(card);
    chain_reply reply = chain_answer(o.chain, frame);
    if (chain_relay(card) != before) {
        char cause[64];
        std::snprintf(cause, sizeof cause, "frame %02x%02x%02x%02x %s", frame[0], frame[1],
                      frame[2], frame[3],
                      reply.fault == fault_kind::none ? "good" : fault_name(reply.fault));
        record_line(card, before, chain_relay(card), cause);
    }
    hung_up = reply.hangup;
    if (reply.bytes.empty()) {
        return;
    }
    if (o.delay_us > 0) {
        sleep_us(o.delay_us);
    }
    if (reply.late_ms > 0) {
        sleep_us(static_cast<long>(reply.late_ms) * 1000);
    }
    std::size_t piece = reply.piece ? reply.piece : reply.bytes.size();
    for (std::size_t at = 0; at < reply.bytes.size(); at += piece) {
        if (at > 0) {
            sleep_us(o.split_gap_us);
        }
        bool first = at == 0 && o.delay_us == 0 && reply.late_ms == 0;
        send_bytes(master, reply.bytes.data() + at, std::min(piece, reply.bytes.size() - at),
                   o.pace, first ? &received : nullptr);
    }
    // A hang-up after some frames: give the reader a moment to take them.
    if (hung_up) {
        sleep_us(o.split_gap_us);
    }
}

int main(int argc, char **argv) {
    sim_options o = parse_options(argc, argv);
    // The default 50 us timer slack would add up to a quarter of a
    // millisecond to every paced answer.
    prctl(PR_SET_TIMERSLACK, 1UL);
    // Cards answer in time and a real line keeps its speed however busy the
    // machine is: the chain goes before ordinary work, so that a loaded
    // machine neither delays an answer past its budget nor opens a gap in
    // one that no card would leave. Where that is not allowed it does as
    // well as the machine lets it. A spinning chain stays ordinary: it
    // would take a processor whole.
    if (!spin) {
        struct sched_param priority {};
        priority.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
            // Not permitted: ordinary scheduling, as before.
        }
    }
    chain_init(o.chain);

    if (o.record_path != nullptr) {
        record = std::fopen(o.record_path, "a");
        if (record == nullptr) {
            std::fprintf(stderr, "movelta-sim: cannot open record %s: %s\n", o.record_path,
                         std::strerror(errno));
            return 1;
        }
        for (unsigned card = 1; card <= o.chain.cards; ++card) {
            record_line(card, chain_relay(card), chain_relay(card), "start");
        }
    }

    FILE *log = nullptr;
    if (o.log_path != nullptr) {
        log = std::fopen(o.log_path, "a");
        if (log == nullptr) {
            std::fprintf(stderr, "movelta-sim: cannot open log %s: %s\n", o.log_path,
                         std::strerror(errno));
            return 1;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_power_cut;
    sigaction(SIGUSR1, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string path;
    int master = open_line(path);
    if (o.link_path != nullptr) {
        make_link(o.link_path, path);
    }
    if (o.background) {
        go_to_background(path, o.pid_path);
    } else {
        if (o.pid_path != nullptr && !write_pid_file(o.pid_path, getpid())) {
            std::fprintf(stderr, "movelta-sim: cannot write %s: %s\n", o.pid_path,
                         std::strerror(errno));
            return 1;
        }
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    }

    uint8_t frame[4];
    std::size_t have = 0;
    bool hung_up = false;
    struct timespec first_byte {};
    while (!stop_requested && !hung_up) {
        if (power_cut) {
            power_cut = 0;
            cut_power(o.chain);
        }
        // A stray partial frame is dropped after a pause, as a card would resync.
        struct pollfd p = {master, POLLIN, 0};
        int ready = spin ? 1 : poll(&p, 1, have ? 50 : 200);
        if (ready < 0) {
            continue; // EINTR: the loop condition looks at the flag
        }
        if (ready == 0) {
            if (have) {
                log_bytes(log, frame, have);
                have = 0;
            }
            continue;
        }
        ssize_t n = read(master, frame + have, sizeof frame - have);
        if (n <= 0) {
            // EAGAIN: nothing yet (the spin mode polls this way).
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                std::fprintf(stderr, "movelta-sim: read: %s\n", std::strerror(errno));
                break;
            }
            continue;
        }
        if (have == 0) {
            clock_gettime(CLOCK_MONOTONIC, &first_byte);
        }
        have += static_cast<std::size_t>(n);
        if (have < sizeof frame) {
            continue;
        }
        have = 0;
        struct timespec received = first_byte;
        if (o.pace) {
            // The request itself takes four byte times on a real line.
            add_ns(received, 4 * byte_time_ns);
            sleep_until(received);
        }
        log_bytes(log, frame, sizeof frame);
        // A cut that came while the frame did is before its answer.
        // The chaos draw comes first, so that a seed replays with signals too.
        const bool chaos_cut = chain_chaos_power_due(o.chain);
        if (power_cut || chaos_cut) {
            power_cut = 0;
            cut_power(o.chain);
        }
        answer(master, o, frame, hung_up, received);
    }
    if (o.link_path != nullptr) {
        remove_link(o.link_path, path);
    }
    if (o.pid_path != nullptr) {
        unlink(o.pid_path);
    }
    if (log != nullptr) {
        std::fclose(log);
    }
    if (record != nullptr) {
        std::fclose(record);
    }
    close(master);
    return 0;
}
