// The line's socket as the line tells it its nodes: each one told is
// lent, whatever the door's thread has taken over yet.
#include "moveltad/lend/verleih.h"

#include "link/leihe.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A connection there answered by the door's thread (any word, a refusal
// too): two in a row show it has taken over what it was told before.
bool beantwortet(const std::string &pfad) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", pfad.c_str());
    bool ja = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    struct pollfd p = {s, POLLIN, 0};
    char wort[256];
    ja = ja && poll(&p, 1, 5000) == 1 && recv(s, wort, sizeof wort, 0) > 0;
    if (s >= 0) {
        close(s);
    }
    return ja;
}

template <typename F> bool bis(F was) {
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!was()) {
        if (std::chrono::steady_clock::now() > ende) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

// The node given up and the same node (a reused number) held again at
// once: its socket is the service's, not refused as another's.
TEST(LineSocket, TheSameNodeHeldAgainRightAfterItWentIsLent) {
    char vorlage[] = "/tmp/movelta-verleih-XXXXXX";
    ASSERT_NE(mkdtemp(vorlage), nullptr);
    const std::string dir = vorlage;
    ASSERT_EQ(setenv("RUNTIME_DIRECTORY", dir.c_str(), 1), 0);
    einstellungen e;
    e.geraet = dir + "/node";
    const int f = open(e.geraet.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    close(f);
    struct stat knoten {};
    ASSERT_EQ(stat(e.geraet.c_str(), &knoten), 0);
    char name[64];
    LEIH_NAME(name, sizeof name, knoten.st_dev, knoten.st_ino);
    const std::string pfad = dir + "/" + name;
    {
        linien_dienst linie(e);
        verleih_dienst verleih(e, linie);
        const auto melden = verleih.knoten_melder();
        std::string grund;
        ASSERT_TRUE(verleih.starten(grund)) << grund;
        melden(&knoten);
        ASSERT_TRUE(bis([&] { return beantwortet(pfad); }));
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            melden(nullptr);
            melden(&knoten);
            ASSERT_TRUE(bis([&] { return beantwortet(pfad) && beantwortet(pfad); }));
        }
        verleih.beenden();
    }
    unsetenv("RUNTIME_DIRECTORY");
    unlink(e.geraet.c_str());
    unlink(pfad.c_str());
    rmdir(dir.c_str());
}
