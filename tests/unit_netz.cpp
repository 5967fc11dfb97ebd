// Network lines without a server: the URL forms, the Telnet side of
// rfc2217:// (escaping, options, the server's answers) byte by byte, and
// the connection's tries of a host's addresses on loopback.
#include "link/leitung.h"
#include "link/netz_adresse.h"
#include "link/netz_verbinden.h"
#include "link/telnet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

TEST(NetworkUrl, FormsAndTheirParts) {
    struct row {
        const char *url;
        bool ok;
        bool rfc2217 = false;
        const char *host = "";
        const char *port = "";
    };
    for (const row &r : std::vector<row>{
             {"rfc2217://relays.lab:2000", true, true, "relays.lab", "2000"},
             {"socket://10.0.0.7:4001", true, false, "10.0.0.7", "4001"},
             {"rfc2217://[::1]:65535", true, true, "::1", "65535"},
             {"socket://[fe80::1%eth0]:1", true, false, "fe80::1%eth0", "1"},
             {"rfc2217://host", false},
             {"rfc2217://host:", false},
             {"rfc2217://:2000", false},
             {"rfc2217://host:0", false},
             {"rfc2217://host:65536", false},
             {"rfc2217://host:20a", false},
             {"rfc2217://host:2000/", false},
             {"rfc2217://::1:2000", false},
             {"rfc2217://[::1]2000", false},
             {"rfc2217://[::1:2000", false},
             {"rfc2217://[]:2000", false},
             {"telnet://host:23", false},
             {"/dev/ttyUSB0", false},
         }) {
        bool rfc2217 = false;
        char host[64], port[8];
        bool ok = NETZ_URL_LESEN(r.url, rfc2217, host, sizeof host, port, sizeof port);
        EXPECT_EQ(ok, r.ok) << r.url;
        if (ok && r.ok) {
            EXPECT_EQ(rfc2217, r.rfc2217) << r.url;
            EXPECT_STREQ(host, r.host) << r.url;
            EXPECT_STREQ(port, r.port) << r.url;
        }
    }
    EXPECT_TRUE(NETZ_ADRESSE("socket://x:1"));
    EXPECT_TRUE(NETZ_ADRESSE("rfc2217://broken"));
    EXPECT_FALSE(NETZ_ADRESSE("/dev/ttyS0"));
}

namespace {

using bytes = std::vector<unsigned char>;

bytes decode(telnet_zustand &z, const bytes &in) {
    bytes out(in.size());
    out.resize(TELNET_ENTSCHLUESSELN(z, in.data(), in.size(), out.data()));
    return out;
}

bytes replies(telnet_zustand &z) {
    bytes r(z.antwort, z.antwort + z.antwort_laenge);
    z.antwort_laenge = 0;
    return r;
}

constexpr unsigned char IAC = TELNET_IAC, SB = TELNET_SB, SE = TELNET_SE;

} // namespace

TEST(Telnet, DataIsEscapedBothWays) {
    const bytes frame = {3, 1, 0xff, 0xfd};
    bytes sent(2 * frame.size());
    sent.resize(TELNET_VERSCHLUESSELN(frame.data(), frame.size(), sent.data()));
    EXPECT_EQ(sent, (bytes{3, 1, IAC, IAC, 0xfd}));

    telnet_zustand z;
    // The answer's 0xFF doubled, and split across reads at every point.
    const bytes answer = {0xfc, 1, IAC, IAC, 0x02};
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
        bytes got = decode(z, bytes(answer.begin(), answer.begin() + cut));
        bytes rest = decode(z, bytes(answer.begin() + cut, answer.end()));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, (bytes{0xfc, 1, 0xff, 0x02})) << "cut at " << cut;
    }
    EXPECT_TRUE(replies(z).empty());
}

TEST(Telnet, OptionsAreAnsweredOnceAndNeverInALoop) {
    telnet_zustand z;
    TELNET_BEGINNEN(z);
    EXPECT_EQ(replies(z), (bytes{IAC, TELNET_WILL, TELNET_COM_PORT, IAC, TELNET_WILL, TELNET_BINARY,
                                 IAC, TELNET_DO, TELNET_BINARY}));
    // A ser2net greeting: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY,
    // WILL BINARY, DO COM-PORT-OPTION, and a NOP.
    bytes data = decode(z, {IAC, TELNET_WILL, TELNET_SGA,
                            IAC, TELNET_DO,   TELNET_SGA,
                            IAC, TELNET_WILL, 1,
                            IAC, TELNET_DONT, 1,
                            IAC, TELNET_DO,   TELNET_BINARY,
                            IAC, TELNET_WILL, TELNET_BINARY,
                            IAC, TELNET_DO,   TELNET_COM_PORT,
                            IAC, 241,         'x'});
    EXPECT_EQ(data, bytes{'x'});
    EXPECT_TRUE(z.com_port);
    // Only what changes a state: DO SGA, WILL SGA and DONT ECHO.
    EXPECT_EQ(replies(z), (bytes{IAC, TELNET_DO, TELNET_SGA, IAC, TELNET_WILL, TELNET_SGA, IAC,
                                 TELNET_DONT, 1}));
    // Repeated, nothing more is said.
    decode(z, {IAC, TELNET_DO, TELNET_BINARY, IAC, TELNET_WILL, TELNET_SGA});
    EXPECT_TRUE(replies(z).empty());
    // Unknown options are declined.
    decode(z, {IAC, TELNET_DO, 24, IAC, TELNET_WILL, 31});
    EXPECT_EQ(replies(z), (bytes{IAC, TELNET_WONT, 24, IAC, TELNET_DONT, 31}));
    // A refusal of the COM-PORT-OPTION is noted and withdrawn.
    decode(z, {IAC, TELNET_DONT, TELNET_COM_PORT});
    EXPECT_TRUE(z.com_port_abgelehnt);
    EXPECT_EQ(replies(z), (bytes{IAC, TELNET_WONT, TELNET_COM_PORT}));
}

TEST(Telnet, TheLineSettingsAndTheServersAnswers) {
    telnet_zustand z;
    TELNET_EINSTELLEN(z);
    EXPECT_EQ(replies(z), (bytes{IAC, SB, 44,  1,   0,   0,   0x4b, 0,  IAC, SE,  IAC, SB,  44,
                                 2,   8,  IAC, SE,  IAC, SB,  44,   3,  1,   IAC, SE,  IAC, SB,
                                 44,  4,  1,   IAC, SE,  IAC, SB,   44, 5,   1,   IAC, SE}));
    z.com_port = true;
    const bytes answers = {IAC, SB, 44, 101, 0, 0, 0x4b, 0, IAC, SE, IAC, SB, 44, 102, 8, IAC, SE,
                           IAC, SB, 44, 103, 1, IAC, SE, IAC, SB, 44, 104, 1, IAC, SE,
                           // a notification among them changes nothing
                           IAC, SB, 44, 107, 0, IAC, SE, IAC, SB, 44, 105, 1, IAC, SE};
    // Byte by byte, as a slow network would hand them over.
    for (unsigned char b : answers) {
        EXPECT_TRUE(decode(z, {b}).empty());
    }
    EXPECT_EQ(z.baud, 19200);
    EXPECT_TRUE(TELNET_EINGESTELLT(z));

    // Answers that nobody asked for yet are not a confirmation.
    telnet_zustand early;
    early.com_port = true;
    decode(early, answers);
    EXPECT_EQ(early.baud, -1);
    EXPECT_FALSE(TELNET_EINGESTELLT(early));

    // A server that keeps its line at 9600 is not taken for a good one.
    telnet_zustand slow;
    TELNET_EINSTELLEN(slow);
    slow.com_port = true;
    decode(slow, {IAC, SB,  44,  101, 0,   0,   0x25, 0x80, IAC, SE,  IAC, SB,  44,
                  102, 8,   IAC, SE,  IAC, SB,  44,   103,  1,   IAC, SE,  IAC, SB,
                  44,  104, 1,   IAC, SE,  IAC, SB,   44,   105, 1,   IAC, SE});
    EXPECT_EQ(slow.baud, 9600);
    EXPECT_FALSE(TELNET_EINGESTELLT(slow));
}

namespace {

// A listening socket on 127.0.0.1; with its queue filled it drops every
// further SYN, as a black-holed address does.
struct listener {
    explicit listener(bool black_hole) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd, black_hole ? 0 : 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("no listening socket");
        }
        if (black_hole) {
            // A backlog of 0 holds one connection that nobody accepts.
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                throw std::runtime_error("cannot fill the queue");
            }
        }
    }
    ~listener() {
        close(fd);
        if (filler >= 0) {
            close(filler);
        }
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
    int fd = -1;
    int filler = -1;
    sockaddr_in addr{};
};

// The addresses as a name lookup would hand them over, in this order.
std::vector<addrinfo> address_list(std::vector<sockaddr_in> &addrs) {
    std::vector<addrinfo> list(addrs.size());
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        list[i].ai_family = AF_INET;
        list[i].ai_socktype = SOCK_STREAM;
        list[i].ai_addr = reinterpret_cast<sockaddr *>(&addrs[i]);
        list[i].ai_addrlen = sizeof addrs[i];
        list[i].ai_next = i + 1 < addrs.size() ? &list[i + 1] : nullptr;
    }
    return list;
}

int peer_port(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 ? ntohs(peer.sin_port)
                                                                           : -1;
}

} // namespace

TEST(NetworkConnect, EachAddressGetsItsChance) {
    listener hole(true);
    listener good(false);
    // Nothing listens here once the socket is gone: refused at once.
    sockaddr_in refused{};
    {
        listener gone(false);
        refused = gone.addr;
    }
    struct row {
        const char *name;
        std::vector<sockaddr_in> addrs;
        unsigned budget_ms;
        int want_port; // -1: no connection
        int want_error;
        double min_s, max_s;
    };
    const int good_port = ntohs(good.addr.sin_port);
    for (row &c : std::vector<row>{
             {"good alone", {good.addr}, 2000, good_port, 0, 0, 0.1},
             {"refused, then good", {refused, good.addr}, 2000, good_port, 0, 0, 0.1},
             // The black hole gets its 250 ms, then the next one its own try.
             {"black hole, then good", {hole.addr, good.addr}, 2000, good_port, 0, 0.24, 0.6},
             {"black hole alone", {hole.addr}, 400, -1, ETIMEDOUT, 0.39, 0.6},
             {"refused alone", {refused}, 2000, -1, ECONNREFUSED, 0, 0.1},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<addrinfo> list = address_list(c.addrs);
        int error = 0;
        zeit_t start = JETZT();
        int fd = NETZ_VERBINDEN(list.data(), FRIST_AB(start, c.budget_ms), error);
        double seconds = static_cast<double>(JETZT() - start) / 1e9;
        if (c.want_port < 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(error, c.want_error);
        } else {
            ASSERT_GE(fd, 0) << std::strerror(error);
            EXPECT_EQ(peer_port(fd), c.want_port);
            close(fd);
        }
        EXPECT_GE(seconds, c.min_s);
        EXPECT_LT(seconds, c.max_s);
    }
}

TEST(NetworkResolve, AResolutionFreedLeavesNothingBehind) {
    // A service on a network line resolves again at every reconnect: each
    // resolution, done or not, must go when it is freed. Counted in the
    // main arena, where the resolutions are made; 2000 kept would hold more
    // than 600 KiB.
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 2000; ++i) {
        netz_aufloesung *a = NETZ_AUFLOESUNG_NEU();
        ASSERT_NE(a, nullptr);
        std::strcpy(a->host, "127.0.0.1");
        std::strcpy(a->port, "1");
        if (i % 2 == 0) {
            leitung l("socket://127.0.0.1:1");
            ASSERT_NE(NETZ_AUFLOESEN(l, *a, FRIST_AB(JETZT(), 5000)), nullptr) << l.grund;
        }
        NETZ_AUFLOESUNG_FREIGEBEN(a);
    }
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 64 * 1024) << after - before << " bytes kept";
}

TEST(NetworkConnect, AddressesWaitingForRoomAreWaitedForAsleep) {
    // Nine black-holed addresses: the ninth waits for one of the eight
    // attempts to end, until the budget's end. Asleep, the wait costs the
    // thread no time of its own, however busy the machine; awake it would
    // spin for the budget's last second.
    listener hole(true);
    std::vector<sockaddr_in> addrs(9, hole.addr);
    std::vector<addrinfo> list = address_list(addrs);
    timespec cpu_before{};
    timespec cpu_after{};
    ASSERT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before), 0);
    int error = 0;
    const int fd = NETZ_VERBINDEN(list.data(), FRIST_AB(JETZT(), 3000), error);
    ASSERT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    const double cpu_ms = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) * 1e3 +
                          static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 50.0);
}
