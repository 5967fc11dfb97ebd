// The program's side of a lent line, against a service scripted on a socket
// pair: the first frame goes out before the greeting is read, and a refusal
// that comes instead of the greeting is the run's reason, as at the open.
#include "link/leihe.h"
#include "link/leitung.h"
#include "link/rahmen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> traced;

void trace(char richtung, const unsigned char *daten, std::size_t n) {
    traced.push_back(std::string(1, richtung) + std::string(daten, daten + n));
}

std::string message(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[512];
    const ssize_t n = poll(&p, 1, ms) == 1 ? recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

} // namespace

TEST(LentLine, TheFirstFrameGoesOutBeforeTheGreetingAndARefusalIsTheRunsReason) {
    struct row {
        std::string label;
        std::string greeting; // the service's, once it has the frame
        std::string answer;   // then, if the line is lent
        leitung_code code;
        std::string reason;
    };
    const std::string ready("O\x07\x00\x03\x00", 5);
    const std::string frame = {CODE_GET, 1, 0, 0x03};
    for (const row &c : std::vector<row>{
             {"lent", ready, std::string("A\0\xfd\x01\x05\xf7", 6), LEITUNG_OK, ""},
             {"refused", "EPermission denied", "", LEITUNG_KAPUTT, "Permission denied"},
             {"full", "Ethe line's socket has as many clients as it takes", "", LEITUNG_KAPUTT,
              "the line's socket has as many clients as it takes"},
             {"down", "Dno answer from the chain", "", LEITUNG_KAPUTT,
              "/dev/x belongs to moveltad (pid 4711), which has lost it: no answer from the "
              "chain"},
         }) {
        SCOPED_TRACE(c.label);
        traced.clear();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // The service greets only once the frame has come.
        std::string got;
        std::thread service([&] {
            got = message(pair[1], 3000);
            if (got.empty()) {
                return;
            }
            send(pair[1], c.greeting.data(), c.greeting.size(), MSG_NOSIGNAL);
            if (!c.answer.empty()) {
                send(pair[1], c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
            }
        });
        leitung l("/dev/x");
        l.spur = trace;
        l.leih.fd = pair[0];
        l.leih.dienst = 4711;
        int fd = -1;
        const leitung_ergebnis offen = LEIH_OPS.oeffnen(l, fd);
        EXPECT_TRUE(offen.ok()) << "the open waited for the greeting: " << l.grund;
        if (!offen.ok()) {
            service.join();
            close(pair[1]);
            continue;
        }
        l.ops = &LEIH_OPS;
        l.fd = fd;
        const auto *f = reinterpret_cast<const unsigned char *>(frame.data());
        const leitung_ergebnis e = LEITUNG_SCHREIBEN(l, f, frame.size(), FRIST_AB(JETZT(), 100));
        service.join();
        EXPECT_EQ(got, frame);
        EXPECT_EQ(e.code, c.code) << l.grund;
        if (c.code == LEITUNG_OK) {
            unsigned char antwort[8] = {};
            const leitung_ergebnis r = LEITUNG_LESEN(l, antwort, sizeof antwort, 0);
            EXPECT_EQ(std::string(antwort, antwort + r.anzahl), c.answer.substr(2));
            EXPECT_EQ(LEITUNG_ZUSATZ_MS(l), 7U);
            EXPECT_EQ(LEITUNG_STUECK_MS(l), 3U);
            EXPECT_EQ(traced, (std::vector<std::string>{">" + frame, "<" + c.answer.substr(2)}));
            LEITUNG_SCHLIESSEN(l);
        } else {
            EXPECT_EQ(std::string(l.grund), c.reason);
            EXPECT_EQ(l.ops, nullptr) << "not had";
            EXPECT_TRUE(traced.empty()) << "a refused run sent nothing to the line";
        }
        close(pair[1]);
    }
}
