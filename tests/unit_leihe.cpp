// The program's side of a lent line, against a service scripted on a socket
// pair: each of the service's answers reaches the line's result and reason.
#include "link/leihe.h"
#include "link/leitung.h"
#include "link/rahmen.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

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
