// A disk slow to sync: preloaded into a daemon, each fsync first waits
// LANGSAM_SYNC_MS milliseconds, as a busy disk makes it wait.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    const char *ms = std::getenv("LANGSAM_SYNC_MS");
    if (ms != nullptr) {
        const long v = std::strtol(ms, nullptr, 10);
        timespec t{v / 1000, (v % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}
