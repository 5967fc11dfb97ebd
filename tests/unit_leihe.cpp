// The program's side of a lent line, against a service scripted on a socket
// pair: the first frame goes out before the greeting is read, a refusal
// that comes instead of the greeting is the run's reason, as at the open,
// and each of the service's answers reaches the line's result and reason.
#include "link/leihe.h"
#include "link/leitung.h"
#include "link/rahmen.h"

#include <cerrno>
#include <cstring>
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

TEST(LentLine, EveryFailedAnswerIsToldWithAReason) {
    // A failure the service gave no words for (its own line could not be
    // read, an end code it does not know, no answer in time) is told by its
    // error; one it gave words for keeps them.
    struct row {
        const char *name;
        std::string message; // "" sends nothing
        bool in_time;
        leitung_code code;
        std::string reason;
    };
    const std::string bytes =
        std::string(1, LEIH_ANTWORT) + '\0' + std::string("\xFE\x01\x00\xFF", 4);
    const row rows[] = {
        {"the service's line could not be read",
         std::string(1, LEIH_ANTWORT) + static_cast<char>(LEIH_SCHLUSS_FEHLER), true,
         LEITUNG_FEHLER, std::strerror(EIO)},
        {"an end code it does not know", std::string(1, LEIH_ANTWORT) + '\x07', true,
         LEITUNG_FEHLER, std::strerror(EIO)},
        {"no answer in time", "", false, LEITUNG_FEHLER, std::strerror(ETIMEDOUT)},
        {"refused, with its reason", std::string(1, LEIH_ABGELEHNT) + "interlock: 1/2 is on", true,
         LEITUNG_FEHLER, std::string(std::strerror(EPERM)) + " (moveltad: interlock: 1/2 is on)"},
        {"its line down, with its reason", std::string(1, LEIH_UNTEN) + "no answer", true,
         LEITUNG_FEHLER, std::string(std::strerror(EIO)) + " (moveltad: no answer)"},
        {"an answer", bytes, true, LEITUNG_OK, "before"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        if (!r.message.empty()) {
            ASSERT_EQ(send(ends[1], r.message.data(), r.message.size(), 0),
                      static_cast<ssize_t>(r.message.size()));
        }
        leitung l("/dev/ttyUSB0");
        std::strcpy(l.grund, "before");
        l.ops = &LEIH_OPS;
        l.fd = ends[0];
        l.leih.fd = ends[0];
        l.leih.gefragt = true;
        l.leih.gefragt_bis = FRIST_AB(JETZT(), r.in_time ? 5000 : 0);
        unsigned char rahmen[4] = {};
        const leitung_ergebnis e = LEITUNG_LESEN(l, rahmen, sizeof rahmen, FRIST_AB(JETZT(), 0));
        EXPECT_EQ(e.code, r.code);
        EXPECT_EQ(std::string(l.grund), r.reason);
        if (r.code == LEITUNG_OK) {
            EXPECT_EQ(e.anzahl, 4u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(rahmen), 4), bytes.substr(2));
        }
        l.ops = nullptr;
        l.fd = -1;
        l.leih.fd = -1;
        close(ends[0]);
        close(ends[1]);
    }
}
