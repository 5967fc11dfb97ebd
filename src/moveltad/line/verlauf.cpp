// The history: a ring of the recent changes, and a file of one JSON line a
// change that runs to a bounded length and then becomes the file's .1, so
// that the disk holds at most twice the ring and a restart keeps it.
#include "moveltad/line/verlauf.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"
#include "moveltad/line/wand.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

// A line is a few hundred bytes; its texts are cut (VERLAUF_TEXT).
constexpr std::size_t ZEILE_MAX = 4096;

std::string SYSTEMFEHLER(const std::string &was) {
    return was + ": " + std::strerror(errno);
}

// The file's lines, at most max bytes of it; a missing file has none.
bool LINIEN_LESEN(const std::string &datei, std::size_t max, std::vector<std::string> &zeilen,
                  std::string &grund) {
    zeilen.clear();
    const int fd = open(datei.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        grund = SYSTEMFEHLER("cannot read " + datei);
        return false;
    }
    std::string text;
    char puffer[65536];
    ssize_t n = 0;
    // errno counts only when read failed: a stale EINTR at the end would spin.
    while (text.size() < max &&
           ((n = read(fd, puffer, sizeof puffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) {
            text.append(puffer, static_cast<std::size_t>(n));
        }
    }
    const int fehler = errno;
    if (close(fd) != 0 || n < 0) {
        errno = n < 0 ? fehler : errno;
        grund = SYSTEMFEHLER("cannot read " + datei);
        return false;
    }
    std::istringstream s(text);
    std::string zeile;
    while (std::getline(s, zeile)) {
        zeilen.push_back(zeile);
    }
    return true;
}

bool ORDNER_SYNCHRON(const std::string &datei, std::string &grund) {
    const std::string dir = datei.substr(0, datei.rfind('/'));
    const int d = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        grund = SYSTEMFEHLER("cannot open " + dir);
        return false;
    }
    const bool ok = fsync(d) == 0;
    const int fehler = errno;
    if (close(d) != 0 || !ok) {
        errno = ok ? errno : fehler;
        grund = SYSTEMFEHLER("cannot sync " + dir);
        return false;
    }
    return true;
}

} // namespace

std::string VERLAUF_DATEI(const std::string &dir, const std::string &id) {
    return dir.empty() ? "" : dir + "/history-" + id + ".jsonl";
}

verlauf::verlauf(std::size_t groesse, std::string datei)
    : groesse_(groesse == 0 ? 1 : groesse), datei_(std::move(datei)) {
    const long long start = WAND_MS() / 1000;
    // Ids of one run apart from another's: its start, then a count.
    naechste_anfrage_ = static_cast<unsigned long long>(start) << 20;
    if (!datei_.empty()) {
        synchron_ = std::thread([this] { synchron_halten(); });
    }
}

verlauf::~verlauf() {
    {
        std::lock_guard<std::mutex> wache(datei_m_);
        ende_ = true;
    }
    wecker_.notify_all();
    if (synchron_.joinable()) {
        synchron_.join();
    }
    if (fd_ >= 0) {
        if (fdatasync(fd_) != 0) {
            LOG("history: " + SYSTEMFEHLER("cannot sync " + datei_));
        }
        if (close(fd_) != 0) {
            LOG("history: " + SYSTEMFEHLER("cannot close " + datei_));
        }
    }
}

bool verlauf::laden(std::string &grund) {
    if (datei_.empty()) {
        return true;
    }
    std::vector<std::string> alt;
    std::vector<std::string> neu;
    const std::size_t max = groesse_ * ZEILE_MAX;
    if (!LINIEN_LESEN(datei_ + ".1", max, alt, grund) || !LINIEN_LESEN(datei_, max, neu, grund)) {
        return false;
    }
    std::vector<aenderung> gelesen;
    std::size_t falsch = 0;
    for (const std::vector<std::string> *teil : {&alt, &neu}) {
        for (const std::string &zeile : *teil) {
            aenderung a;
            // A crash may leave the last line torn: it is skipped.
            if (!AENDERUNG_LESEN(nlohmann::json::parse(zeile, nullptr, false), a)) {
                ++falsch;
                continue;
            }
            gelesen.push_back(a);
        }
    }
    std::lock_guard<std::mutex> wache(m_);
    const std::size_t von = gelesen.size() > groesse_ ? gelesen.size() - groesse_ : 0;
    ring_.assign(gelesen.begin() + static_cast<std::ptrdiff_t>(von), gelesen.end());
    kopf_ = 0;
    if (!ring_.empty()) {
        naechste_nr_ = ring_.back().nr + 1;
    }
    {
        std::lock_guard<std::mutex> d(datei_m_);
        zeilen_ = neu.size();
    }
    if (falsch > 0) {
        LOG("history: " + std::to_string(falsch) + " line(s) of " + datei_ +
            " are not changes; skipped");
    }
    return true;
}

aenderung verlauf::aufnehmen(aenderung a) {
    AUSLOESER_SAEUBERN(a.wer);
    {
        std::lock_guard<std::mutex> wache(m_);
        a.nr = naechste_nr_++;
        a.zeit_ms = a.zeit_ms == 0 ? WAND_MS() : a.zeit_ms;
        ++zaehler_[static_cast<std::size_t>(a.wer.art)];
        if (ring_.size() < groesse_) {
            ring_.push_back(a);
        } else {
            ring_[kopf_] = a;
            kopf_ = (kopf_ + 1) % groesse_;
        }
    }
    schreiben(a);
    if (melden != nullptr) {
        melden(a);
    } else {
        AENDERUNG_MELDEN(a);
    }
    return a;
}

std::vector<aenderung> verlauf::abfragen(const verlauf_filter &f) const {
    std::vector<aenderung> treffer;
    std::lock_guard<std::mutex> wache(m_);
    const std::size_t n = ring_.size();
    for (std::size_t i = 0; i < n && treffer.size() < f.grenze; ++i) {
        // Newest first: the one before the oldest, backwards.
        const aenderung &a = ring_[(kopf_ + n - 1 - i) % n];
        if (f.seit_ms >= 0 && a.zeit_ms < f.seit_ms) {
            break;
        }
        if (f.karte >= 0 && a.karte != f.karte) {
            continue;
        }
        if (f.relais > 0) {
            const unsigned char bit = RELAIS_BIT(f.relais);
            const bool geaendert = !a.vorher_bekannt || ((a.vorher ^ a.nachher) & bit) != 0;
            if ((a.relais & bit) == 0 && !geaendert) {
                continue;
            }
        }
        treffer.push_back(a);
    }
    return treffer;
}

nlohmann::json verlauf::abfragen_json(const verlauf_filter &f) const {
    nlohmann::json liste = nlohmann::json::array();
    for (const aenderung &a : abfragen(f)) {
        liste.push_back(AENDERUNG_JSON(a));
    }
    return {{"changes", liste}, {"kept", groesse_}};
}

std::string verlauf::metriken() const {
    std::lock_guard<std::mutex> wache(m_);
    std::string t = "# HELP movelta_switches_total Changes of relays the cards confirmed (and "
                    "states found), by what caused them.\n"
                    "# TYPE movelta_switches_total counter\n";
    for (std::size_t i = 0; i < AUSLOESER_ARTEN; ++i) {
        t += std::string("movelta_switches_total{source=\"") +
             AUSLOESER_NAME(static_cast<ausloeser_art>(i)) + "\"} " + std::to_string(zaehler_[i]) +
             "\n";
    }
    return t;
}

std::string verlauf::neue_anfrage() {
    std::lock_guard<std::mutex> wache(m_);
    char text[24];
    std::snprintf(text, sizeof text, "%llx", naechste_anfrage_++);
    return text;
}

void verlauf::schreiben(const aenderung &a) {
    if (datei_.empty()) {
        return;
    }
    const std::string zeile = JSON_TEXT(AENDERUNG_JSON(a)) + "\n";
    std::lock_guard<std::mutex> wache(datei_m_);
    std::string grund;
    if (fd_ < 0) {
        fd_ = open(datei_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            grund = SYSTEMFEHLER("cannot write " + datei_);
        }
    }
    // One write a line: a crash leaves whole lines and at most one torn.
    std::size_t geschrieben = 0;
    while (fd_ >= 0 && geschrieben < zeile.size()) {
        const ssize_t n = write(fd_, zeile.data() + geschrieben, zeile.size() - geschrieben);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            grund = SYSTEMFEHLER("cannot write " + datei_);
            break;
        }
        geschrieben += static_cast<std::size_t>(n);
    }
    if (grund.empty()) {
        ++zeilen_;
        schmutzig_ = true;
        if (zeilen_ >= groesse_) {
            drehen();
        }
        return;
    }
    if (grund != fehler_) {
        LOG("history: " + grund + "; kept in memory only until it can be written");
        fehler_ = grund;
    }
}

// Under datei_m_: the full file becomes .1, synced, and a new one begins.
void verlauf::drehen() {
    std::string grund;
    if (fdatasync(fd_) != 0) {
        grund = SYSTEMFEHLER("cannot sync " + datei_);
    }
    if (close(fd_) != 0 && grund.empty()) {
        grund = SYSTEMFEHLER("cannot close " + datei_);
    }
    fd_ = -1;
    schmutzig_ = false;
    if (grund.empty() && rename(datei_.c_str(), (datei_ + ".1").c_str()) != 0) {
        grund = SYSTEMFEHLER("cannot rename " + datei_);
    }
    if (grund.empty()) {
        ORDNER_SYNCHRON(datei_, grund);
    }
    zeilen_ = 0;
    if (!grund.empty()) {
        // Left as it is, the file would grow without end.
        if (truncate(datei_.c_str(), 0) != 0) {
            grund += "; " + SYSTEMFEHLER("cannot empty it");
        }
        LOG("history: " + grund);
    }
}

// What was written reaches the disk within a second, synced here rather
// than on the line's thread, whose switches must not wait for the disk.
void verlauf::synchron_halten() {
    std::unique_lock<std::mutex> wache(datei_m_);
    for (;;) {
        wecker_.wait_for(wache, std::chrono::seconds(1), [this] { return ende_; });
        if (ende_) {
            return;
        }
        if (fd_ < 0 || !schmutzig_) {
            continue;
        }
        schmutzig_ = false;
        const int fd = dup(fd_);
        wache.unlock();
        const bool ok = fd >= 0 && fdatasync(fd) == 0;
        const std::string grund = ok ? "" : SYSTEMFEHLER("cannot sync " + datei_);
        if (fd >= 0 && close(fd) != 0) {
            // The sync's result is what counts.
        }
        wache.lock();
        if (!ok && grund != fehler_) {
            LOG("history: " + grund);
            fehler_ = grund;
        }
    }
}
