/*
 * Stores a list of relay holds as a JSON file and reads it back after a restart. Deadlines are
 * written as wall-clock milliseconds, because a steady clock's values mean nothing after a reboot,
 * and are turned into steady deadlines on loading. Saving goes through a second file and a rename,
 * so a reader finds either the old list or the new one. Functions that can fail return false and
 * put the reason in grund.
 */
#include "moveltad/halte.h"

#include "moveltad/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

long long WAND_MS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads errno, so no other call may come between the failure and this one. It returns false so
// that callers can return its result directly.
bool SYSTEMFEHLER(const std::string &was, std::string &grund) {
    grund = was + ": " + std::strerror(errno);
    return false;
}

} // namespace

std::string HALTE_DATEI(const std::string &dir, const std::string &id) {
    return dir.empty() ? "" : dir + "/holds-" + id + ".json";
}

bool HALTE_LADEN(const std::string &datei, std::vector<halt> &halte, std::string &grund) {
    halte.clear();
    int fd = open(datei.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No file counts as no holds: true with an empty list. Any other error fails, including a
        // symbolic link as the last part of the path, which O_NOFOLLOW refuses.
        return errno == ENOENT || SYSTEMFEHLER("cannot read " + datei, grund);
    }
    std::string text;
    char puffer[4096];
    ssize_t n;
    while ((n = read(fd, puffer, sizeof puffer)) > 0 && text.size() < (1 << 20)) {
        text.append(puffer, static_cast<std::size_t>(n));
    }
    // close() may change errno, so the value left by read() is kept for the message.
    const int fehler = errno;
    if (close(fd) != 0 || n < 0) {
        errno = n < 0 ? fehler : errno;
        return SYSTEMFEHLER("cannot read " + datei, grund);
    }
    // With exceptions off, broken JSON gives a discarded value, which is no array and so fails the
    // next test as well.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) {
        grund = datei + " is not a list of holds";
        return false;
    }
    const long long wand = WAND_MS();
    const auto jetzt = std::chrono::steady_clock::now();
    for (const nlohmann::json &h : j) {
        const bool gut = h.is_object() && h.value("card", -1) >= 0 && h.value("card", -1) <= 255 &&
                         h.value("relay", 0) >= 1 && h.value("relay", 0) <= 8 &&
                         h.contains("back") && h["back"].is_boolean() && h.contains("held") &&
                         h["held"].is_boolean() && h.contains("due_ms") &&
                         h["due_ms"].is_number_integer();
        if (!gut) {
            grund = datei + " holds an entry that is not a hold";
            return false;
        }
        halt x;
        x.karte = static_cast<unsigned char>(h["card"].get<int>());
        x.relais = h["relay"].get<int>();
        x.zurueck = h["back"].get<bool>();
        x.gehalten = h["held"].get<bool>();
        x.wand_ms = h["due_ms"].get<long long>();
        // With due_ms 10000 and a wall clock of 7000, frist lies 3000 ms ahead; at 12000 the rest
        // is 0 and the hold is due at once.
        const long long rest = x.wand_ms > wand ? x.wand_ms - wand : 0;
        x.frist = jetzt + std::chrono::milliseconds(rest);
        halte.push_back(x);
    }
    return true;
}

bool HALTE_SPEICHERN(const std::string &datei, const std::vector<halt> &halte, std::string &grund) {
    // Made an array from the start: an empty list must not become null, which HALTE_LADEN rejects.
    nlohmann::json j = nlohmann::json::array();
    for (const halt &h : halte) {
        j.push_back({{"card", h.karte},
                     {"relay", h.relais},
                     {"back", h.zurueck},
                     {"held", h.gehalten},
                     {"due_ms", h.wand_ms}});
    }
    const std::string text = JSON_TEXT(j) + "\n";
    const std::string neu = datei + ".new";
    int fd = open(neu.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return SYSTEMFEHLER("cannot write " + neu, grund);
    }
    std::size_t geschrieben = 0;
    // write() may take only part of the text, so the loop goes on from geschrieben; an interrupted
    // call is repeated.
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
        geschrieben += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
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
    // datei must contain a slash; for one directly under the root, dir is empty and "/" is opened.
    // A failure from here on comes after the rename, so the new list is already in place.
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
