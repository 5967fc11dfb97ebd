// Whatever a server sends on an rfc2217:// line: the decoder keeps its
// bounds, and the data bytes come out as they would from the plain rules
// (IAC IAC is one 0xFF, commands carry no data), however the input is split.
#include "link/telnet.h"

#include <cstdint>
#include <cstring>
#include <vector>

static void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t cut = data[0] % (size);
    const uint8_t *in = data + 1;
    const std::size_t n = size - 1;

    telnet_zustand whole;
    std::vector<unsigned char> a(n + 1);
    std::size_t got_a = TELNET_ENTSCHLUESSELN(whole, in, n, a.data());
    require(got_a <= n);
    require(whole.antwort_laenge <= sizeof whole.antwort);
    require(whole.sb_laenge <= sizeof whole.sb);

    telnet_zustand split;
    std::vector<unsigned char> b(n + 1);
    std::size_t first = cut < n ? cut : n;
    std::size_t got_b = TELNET_ENTSCHLUESSELN(split, in, first, b.data());
    got_b += TELNET_ENTSCHLUESSELN(split, in + first, n - first, b.data() + got_b);
    require(got_a == got_b && std::memcmp(a.data(), b.data(), got_a) == 0);
    require(whole.baud == split.baud && whole.com_port == split.com_port);

    // Data escaped and decoded comes back unchanged.
    std::vector<unsigned char> escaped(2 * n + 1);
    std::size_t e = TELNET_VERSCHLUESSELN(in, n, escaped.data());
    telnet_zustand round;
    std::vector<unsigned char> back(e + 1);
    require(TELNET_ENTSCHLUESSELN(round, escaped.data(), e, back.data()) == n);
    require(n == 0 || std::memcmp(back.data(), in, n) == 0);
    require(round.antwort_laenge == 0);
    return 0;
}
