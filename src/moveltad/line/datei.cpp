/*
 * Reads and replaces small files with plain POSIX calls, turning a failed call into a reason
 * string and a false return. Replacing goes through a sibling named with ".new", and the order
 * write, sync, close, rename, directory sync is what keeps a crash from leaving a partial file.
 */
#include "moveltad/line/datei.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Its constant false lets a caller fill grund and fail in one return; errno must still be the
// failed call's.
bool SYSTEMFEHLER(const std::string &was, std::string &grund) {
    grund = was + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool DATEI_LESEN(const std::string &datei, std::string &text, bool &da, std::string &grund) {
    text.clear();
    da = false;
    int fd = open(datei.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file returns true here with da still false and text empty; grund stays
        // untouched.
        return errno == ENOENT || SYSTEMFEHLER("cannot read " + datei, grund);
    }
    char puffer[4096];
    ssize_t n;
    while ((n = read(fd, puffer, sizeof puffer)) > 0 && text.size() < (1 << 20)) {
        text.append(puffer, static_cast<std::size_t>(n));
    }
    // close() may overwrite errno, so the read's error is kept and put back if the read failed.
    const int fehler = errno;
    if (close(fd) != 0 || n < 0) {
        errno = n < 0 ? fehler : errno;
        return SYSTEMFEHLER("cannot read " + datei, grund);
    }
    da = true;
    return true;
}

bool DATEI_ERSETZEN(const std::string &datei, const std::string &text, std::string &grund) {
    const std::string neu = datei + ".new";
    // O_TRUNC clears what an interrupted earlier attempt left under this name.
    int fd = open(neu.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return SYSTEMFEHLER("cannot write " + neu, grund);
    }
    std::size_t geschrieben = 0;
    while (geschrieben < text.size()) {
        ssize_t n = write(fd, text.data() + geschrieben, text.size() - geschrieben);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            SYSTEMFEHLER("cannot write " + neu, grund);
            if (close(fd) != 0) {
                // The write's reason is the one worth telling.
            }
            return false;
        }
        // write() may take only part of the text; the next round continues after it.
        geschrieben += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) {
        SYSTEMFEHLER("cannot sync " + neu, grund);
        if (close(fd) != 0) {
            // As above: the sync's reason is told.
        }
        return false;
    }
    if (close(fd) != 0) {
        return SYSTEMFEHLER("cannot write " + neu, grund);
    }
    if (rename(neu.c_str(), datei.c_str()) != 0) {
        return SYSTEMFEHLER("cannot rename " + neu, grund);
    }
    // The rename itself is durable once the directory is synced.
    const std::string dir = datei.substr(0, datei.rfind('/'));
    // From here a false return no longer means the old text is kept: the rename has happened. For
    // "/x" dir is empty, hence "/".
    int d = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        return SYSTEMFEHLER("cannot open " + dir, grund);
    }
    const bool ok = fsync(d) == 0;
    const int fehler = errno;
    if (close(d) != 0 || !ok) {
        errno = ok ? errno : fehler;
        return SYSTEMFEHLER("cannot sync " + dir, grund);
    }
    return true;
}
