// The quiet start against late answers that still trickle in: a timing of
// its own (a silence of two frames ends it), so CTest runs it alone, where
// a loaded machine cannot pause the trickle for that long.
#include "cli/movelta.h"
#include "link/leitung.h"
#include "pty.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

double ms_since(zeit_t start) {
    return static_cast<double>(JETZT() - start) / NS_JE_MS;
}

class Line : public pty_line {};

} // namespace

TEST_F(Line, TheQuietStartWaitsForATrickleOnceAndOnlyOnce) {
    // Late answers still trickling in when the run starts: the first frame
    // waits until they have stopped, so none is left for its answer; later
    // frames only drop what is there, and cost no wait.
    ASSERT_TRUE(LEITUNG_OEFFNEN(line).ok()) << line.grund;
    auto trickle = [&](std::atomic<bool> &started, std::atomic<bool> &stop) {
        const unsigned char frame[4] = {254, 1, 0, 255};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        while (!stop && std::chrono::steady_clock::now() < end &&
               write(pty.master, frame, 4) == 4) {
            started = true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    for (int frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE(frame == 1 ? "first frame" : "second frame");
        std::atomic<bool> started{false}, stop{false};
        std::thread chain([&] { trickle(started, stop); });
        while (!started) {
            std::this_thread::yield();
        }
        zeit_t start = JETZT();
        EXPECT_EQ(LEITUNG_EINGANG_VERWERFEN(line).code, LEITUNG_OK);
        double took = ms_since(start);
        if (frame == 1) {
            chain.join();
            unsigned char got[4];
            EXPECT_EQ(LEITUNG_LESEN(line, got, sizeof got, FRIST_AB(JETZT(), 20)).code,
                      LEITUNG_FRIST)
                << "a late answer was left after " << took << " ms";
        } else {
            stop = true;
            chain.join();
            EXPECT_LT(took, 50) << "the quiet start ran again";
        }
        tcflush(pty.master, TCIOFLUSH);
    }
    LEITUNG_SCHLIESSEN(line);
}
