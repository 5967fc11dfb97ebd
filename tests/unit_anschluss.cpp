// The line's budgets behind a serial server, on scripted lines: the scan's
// first piece, the drain after a failed answer, and the cap on what a slow
// server's round trip adds.
#include "link/kern.h"
#include "link/leitung.h"
#include "link/netz.h"
#include "link/netz_intern.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A piece the server sends, gap_ms after the frame went out or after the
// piece before it.
struct piece {
    unsigned gap_ms;
    bytes data;
};

// A line that batches like a serial server, in simulated time: each frame
// written has its answer's pieces queued behind whatever is still on its
// way, and a read is given a piece only if its deadline lies as far as the
// piece's gap after the frame or the piece before (time taken in between
// only lengthens a wait, never shortens it). A read that gets nothing has
// waited until its deadline: the line's clock runs ahead of the real one
// by the waits it did not really spend. Frames written are kept.
struct scripted {
    static scripted *now;
    unsigned zusatz = 0;
    unsigned stueck = 0;
    std::vector<std::vector<piece>> answers; // one for each frame
    std::deque<piece> pieces;
    std::vector<bytes> written;
    zeit_t since = 0;
    zeit_t ahead = 0;
    int quiet_fd = -1; // a descriptor that never has anything to read

    zeit_t clock() const {
        return JETZT() + ahead;
    }
    void clock_to(zeit_t t) {
        ahead = std::max(clock(), t) - JETZT();
    }

    static leitung_ergebnis open_it(leitung &l, int &fd) {
        fd = l.fd;
        return {};
    }
    static leitung_ergebnis drop(leitung &) {
        return {};
    }
    static leitung_ergebnis write_it(leitung &, const unsigned char *d, std::size_t n, frist_t) {
        scripted &s = *now;
        if (s.written.size() < s.answers.size()) {
            const std::vector<piece> &antwort = s.answers[s.written.size()];
            s.pieces.insert(s.pieces.end(), antwort.begin(), antwort.end());
        }
        s.written.emplace_back(d, d + n);
        s.since = s.clock();
        return {};
    }
    static leitung_ergebnis read_it(leitung &, unsigned char *ziel, std::size_t max,
                                    frist_t frist) {
        scripted &s = *now;
        const zeit_t bis = frist + s.ahead;
        if (s.pieces.empty() ||
            bis - s.since < static_cast<zeit_t>(s.pieces.front().gap_ms) * NS_JE_MS) {
            s.clock_to(bis);
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST);
        }
        s.clock_to(s.since + static_cast<zeit_t>(s.pieces.front().gap_ms) * NS_JE_MS);
        piece &p = s.pieces.front();
        const std::size_t n = std::min(max, p.data.size());
        std::memcpy(ziel, p.data.data(), n);
        p.data.erase(p.data.begin(), p.data.begin() + static_cast<long>(n));
        if (p.data.empty()) {
            s.pieces.pop_front();
        }
        s.since = s.clock();
        return {LEITUNG_OK, 0, n};
    }
    static void close_it(leitung &) {}
    static unsigned zusatz_ms(const leitung &) {
        return now->zusatz;
    }
    static unsigned stueck_ms(const leitung &) {
        return now->stueck;
    }
    const leitung_ops ops = {open_it, drop, write_it, read_it, close_it, zusatz_ms, stueck_ms};

    scripted(unsigned z, unsigned s) : zusatz(z), stueck(s) {
        now = this;
        int rohr[2];
        if (pipe(rohr) == 0) {
            quiet_fd = rohr[0];
            keep_ = rohr[1];
        }
    }
    ~scripted() {
        close(quiet_fd);
        close(keep_);
        now = nullptr;
    }
    scripted(const scripted &) = delete;
    scripted &operator=(const scripted &) = delete;
    // The line, open on this script and quiet since.
    void take(leitung &l) const {
        l.ops = &ops;
        l.fd = quiet_fd;
        l.ruhig = true;
    }

  private:
    int keep_ = -1;
};
scripted *scripted::now = nullptr;

bytes frame(unsigned char code, unsigned char card, unsigned char data) {
    return {code, card, data, static_cast<unsigned char>(code ^ card ^ data)};
}

} // namespace

TEST(ServerLine, TheScansFirstPieceGetsAWholeAnswersTimeAndAPiece) {
    // The first piece leaves the server only once it is full or has
    // waited: it comes as late as any answer and a piece more; the pieces
    // after it a piece's time apart.
    const unsigned zusatz = 100;
    const unsigned stueck = NETZ_STUECK_MS;
    const unsigned erste = ANTWORT_FRIST_MS + zusatz + stueck;
    const unsigned weitere = SCAN_LEERLAUF_MS + zusatz + stueck;
    struct row {
        const char *name;
        std::vector<piece> pieces;
        unsigned karten;
        bool fehlerfrei;
    };
    for (const row &c : std::vector<row>{
             {"as late as it may be",
              {{erste - 4, frame(254, 1, 0)}, {weitere - 4, frame(254, 2, 0)}, {0, frame(1, 3, 0)}},
              2,
              true},
             {"at once", {{0, frame(254, 1, 0)}, {0, frame(1, 2, 0)}}, 1, true},
             {"the rest too late",
              {{erste - 4, frame(254, 1, 0)}, {weitere + 4, frame(1, 2, 0)}},
              1,
              false},
             {"nothing in time", {{erste + 4, frame(254, 1, 0)}}, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        scripted line(zusatz, stueck);
        line.answers = {c.pieces};
        leitung l("scripted");
        line.take(l);
        unsigned char rahmen[RAHMEN_MAX + 1][RAHMEN_LAENGE];
        kern_scan s;
        EXPECT_EQ(KERN_SCAN(l, SCAN_LEERLAUF_MS, rahmen, s), c.fehlerfrei) << s.grund;
        EXPECT_EQ(s.fehler, KERN_OK) << s.grund;
        EXPECT_EQ(s.karten, c.karten);
        ASSERT_EQ(line.written.size(), 1u);
        EXPECT_EQ(line.written[0], frame(1, 1, 0));
        l.ops = nullptr;
    }
    // A terminal adds nothing: the idle limit alone, the first answer too.
    leitung terminal;
    EXPECT_EQ(KERN_SCAN_FRIST_MS(terminal, SCAN_LEERLAUF_MS, true), SCAN_LEERLAUF_MS);
    EXPECT_EQ(KERN_SCAN_FRIST_MS(terminal, SCAN_LEERLAUF_MS, false), SCAN_LEERLAUF_MS);
}

TEST(ServerLine, AfterAFailedAnswerTheNextFrameWaitsForTheServerToGoQuiet) {
    // The answer's first half comes in time, its rest later: the exchange
    // fails, and the rest is still in the server when the next frame is
    // due. It must be let run dry, not taken for the next answer.
    const unsigned zusatz = 0;
    const unsigned stueck = 100;
    scripted line(zusatz, stueck);
    line.answers = {{{0, {253, 1}},
                     // After the first half and the read's end: within a
                     // silence that a batching line waits for.
                     {60, {0x81, 253 ^ 1 ^ 0x81}}},
                    {{0, frame(253, 1, 0x81)}}};
    leitung l("scripted");
    line.take(l);
    kern_antwort a;
    EXPECT_FALSE(KERN_STATUS(l, 1, a));
    EXPECT_EQ(a.fehler, KERN_KURZ) << a.grund;
    kern_antwort b;
    EXPECT_TRUE(KERN_STATUS(l, 1, b)) << b.grund;
    EXPECT_EQ(b.rahmen[2], 0x81);
    EXPECT_EQ(line.written.size(), 2u);
    l.ops = nullptr;
}

TEST(TerminalLine, AScanAnswerCutShortLeavesNoRestForTheNextAnswer) {
    // A local line that batches nothing: the chain's answer is cut by a
    // pause past the idle limit, or what came first is a stale answer's
    // tail with its closing frame. Either way the rest comes after the
    // scan has ended, and must be let run dry, not read as card 1's state.
    struct row {
        const char *name;
        std::vector<piece> scan;
        unsigned karten;
        bool abschluss;
    };
    for (const row &c : std::vector<row>{
             {"a pause past the idle limit",
              {{0, frame(254, 1, 0)},
               {SCAN_LEERLAUF_MS + RUHE_STILLE_MS / 2, frame(254, 2, 0)},
               {0, frame(1, 3, 0)}},
              1,
              false},
             {"a stale tail first",
              {{0, frame(254, 3, 0)},
               {0, frame(1, 4, 0)},
               {5, frame(254, 1, 0)},
               {0, frame(1, 2, 0)}},
              1,
              true},
         }) {
        SCOPED_TRACE(c.name);
        scripted line(0, 0);
        line.answers = {c.scan, {{0, frame(253, 1, 0x81)}}};
        leitung l("scripted");
        line.take(l);
        unsigned char rahmen[RAHMEN_MAX + 1][RAHMEN_LAENGE];
        kern_scan s;
        EXPECT_FALSE(KERN_SCAN(l, SCAN_LEERLAUF_MS, rahmen, s));
        EXPECT_EQ(s.karten, c.karten);
        EXPECT_EQ(s.abschluss, c.abschluss);
        kern_antwort a;
        EXPECT_TRUE(KERN_STATUS(l, 1, a)) << a.grund;
        EXPECT_EQ(a.rahmen[2], 0x81);
        EXPECT_EQ(line.written.size(), 2u);
        l.ops = nullptr;
    }
}

namespace {

// An RFC 2217 server that agrees to everything, answers the line settings
// after delay_ms, and then says nothing.
struct slow_server {
    int fd = -1;
    int port = 0;
    std::thread thread;
    int stop_pipe[2] = {-1, -1};

    explicit slow_server(unsigned delay_ms) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            pipe(stop_pipe) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        thread = std::thread([this, delay_ms] { serve(delay_ms); });
    }
    ~slow_server() {
        if (stop_pipe[1] >= 0 && write(stop_pipe[1], "x", 1) != 1) {
            ADD_FAILURE() << "cannot stop the server";
        }
        if (thread.joinable()) {
            thread.join();
        }
        close(fd);
        close(stop_pipe[0]);
        close(stop_pipe[1]);
    }
    slow_server(const slow_server &) = delete;
    slow_server &operator=(const slow_server &) = delete;

    // Reads what comes on c until ms pass or the test ends; false at the end.
    bool listen_for(int c, int ms, std::string &got) const {
        auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  bis - std::chrono::steady_clock::now())
                                  .count();
            if (rest <= 0) {
                return true;
            }
            struct pollfd p[2] = {{c, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(rest)) < 0 || p[1].revents != 0) {
                return false;
            }
            if (p[0].revents != 0) {
                char b[256];
                ssize_t n = read(c, b, sizeof b);
                if (n <= 0) {
                    return false;
                }
                got.append(b, static_cast<std::size_t>(n));
            }
        }
    }
    void serve(unsigned delay_ms) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(p, 2, 10000) != 1 || p[0].revents == 0) {
            return;
        }
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        const unsigned char IAC = 255, SB = 250, SE = 240, DO = 253, WILL = 251;
        const bytes agree = {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0};
        const bytes answers = {IAC, SB,  44,  101, 0,   0,   0x4b, 0,   IAC, SE,  IAC, SB,  44,
                               102, 8,   IAC, SE,  IAC, SB,  44,   103, 1,   IAC, SE,  IAC, SB,
                               44,  104, 1,   IAC, SE,  IAC, SB,   44,  105, 1,   IAC, SE};
        std::string got;
        // The settings come once the option is agreed: a moment, then the
        // server's delay, then its answers, one at a time, each a moment
        // after the one before.
        bool gut = write(c, agree.data(), agree.size()) == static_cast<ssize_t>(agree.size()) &&
                   listen_for(c, static_cast<int>(delay_ms), got);
        for (std::size_t von = 0; gut && von < answers.size();) {
            const std::size_t bis = von + (answers[von + 3] == 101 ? 10 : 7);
            gut = write(c, answers.data() + von, bis - von) == static_cast<ssize_t>(bis - von) &&
                  listen_for(c, 10, got);
            von = bis;
        }
        while (gut && listen_for(c, 100, got)) {
        }
        close(c);
    }
};

} // namespace

TEST(ServerLine, AServerSlowToAnswerTheSettingsStretchesNoBudgetPastTheCap) {
    slow_server server(NETZ_RTT_MAX_MS + 400);
    ASSERT_GT(server.port, 0);
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
    leitung l(url.c_str());
    ASSERT_TRUE(LEITUNG_OEFFNEN(l).ok()) << l.grund;
    EXPECT_EQ(LEITUNG_ZUSATZ_MS(l), NETZ_RTT_MAX_MS + NETZ_STAU_MS);
    // A card that does not answer is given up after the capped budget.
    kern_antwort a;
    EXPECT_FALSE(KERN_STATUS(l, 1, a));
    EXPECT_EQ(std::string(a.grund),
              "card 1: no answer within " +
                  std::to_string(ANTWORT_FRIST_MS + NETZ_RTT_MAX_MS + NETZ_STAU_MS) + " ms");
    LEITUNG_SCHLIESSEN(l);
}

TEST(ServerLine, AServersWordsAreKeptPrintableAndCutToTheirRoom) {
    netz_zustand n;
    std::strcpy(n.besetzt_text, "kept");
    const std::string wort = "Port already in use\r\n\x01";
    const bytes lang(200, 'x');
    NETZ_SERVER_TEXT_MERKEN(n, reinterpret_cast<const unsigned char *>(wort.data()), wort.size());
    EXPECT_EQ(std::string(n.server_text), "Port already in use");
    // Whatever more it says fills the room and no more.
    NETZ_SERVER_TEXT_MERKEN(n, lang.data(), lang.size());
    NETZ_SERVER_TEXT_MERKEN(n, lang.data(), lang.size());
    EXPECT_EQ(std::string(n.server_text),
              "Port already in use" + std::string(sizeof n.server_text - 20, 'x'));
    EXPECT_EQ(std::string(n.besetzt_text), "kept");
}

// A server's close reads as input with nothing in it; a byte that waits,
// even behind the close, is the next exchange's and no loss of the line,
// whatever an earlier call left in errno.
TEST(ServerLine, TheLineIsGoneOnlyWhenTheServerClosedWithNothingBefore) {
    struct row {
        const char *name;
        bool byte_waits;
        bool server_closed;
        bool da;
    };
    const row rows[] = {
        {"quiet", false, false, true},
        {"a byte waits", true, false, true},
        {"closed", false, true, false},
        {"a byte, then closed", true, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        if (r.byte_waits) {
            ASSERT_EQ(write(ends[1], "\x01", 1), 1);
        }
        // A TCP server's close as this end sees it: nothing more to read.
        if (r.server_closed) {
            ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
        }
        leitung l("tcp://server");
        l.ops = &NETZ_OPS;
        l.fd = ends[0];
        errno = EIO;
        EXPECT_EQ(LEITUNG_DA(l), r.da) << l.grund;
        EXPECT_EQ(std::string(l.grund), r.da ? "" : "the line hung up");
        // What waits is left for the exchange.
        unsigned char c = 0;
        EXPECT_EQ(recv(ends[0], &c, 1, MSG_DONTWAIT), r.byte_waits ? 1 : r.server_closed ? 0 : -1);
        l.ops = nullptr;
        l.fd = -1;
        close(ends[0]);
        close(ends[1]);
    }
}
