#include "moveltad/lend/verleih.h"

#include "link/leihe.h"
#include "link/netz_adresse.h"
#include "link/rahmen.h"
#include "moveltad/common/drossel.h"
#include "moveltad/common/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// A descriptor closed; a close that fails is logged, as there is no one
// else to tell.
static void SCHLIESSEN(int fd) {
    if (fd >= 0 && close(fd) != 0) {
        LOG(std::string("line socket: close: ") + std::strerror(errno));
    }
}

// The clients' connections, shared with the line's thread, which answers
// on them itself (one hand-over fewer); shared, so that an answer that
// comes after the socket has closed lands safely. A connection is closed
// under the lock, so an answer never goes to a descriptor reused meanwhile.
struct verleih_dienst::postfach {
    std::mutex m;
    struct verbindung {
        int fd = -1;
        bool offen = false; // a frame of it waits in the line's queue
        std::chrono::steady_clock::time_point beantwortet{}; // its last answer went out
    };
    std::map<unsigned long, verbindung> fds;
    int weck_fd = -1;
    bool ende = false;
    // The node the line holds, as told, and the socket bound for it until
    // the door's thread takes it over (neu): a listening descriptor, or -1
    // when none could be bound, where the old one goes all the same.
    std::string dir; // "" until the door starts
    bool knoten_da = false;
    struct stat knoten {};
    bool neu = false;
    int neu_fd = -1;
    std::string neu_pfad;
    ino_t neu_ino = 0;

    void binden();

    void zustellen(unsigned long sitzung, const std::string &brief);
    void WECKEN() const {
        const uint64_t eins = 1;
        // A full counter already wakes the reader.
        if (write(weck_fd, &eins, sizeof eins) < 0 && errno != EAGAIN) {
            LOG(std::string("line socket: cannot wake its thread: ") + std::strerror(errno));
        }
    }
    ~postfach() {
        if (weck_fd >= 0) {
            SCHLIESSEN(weck_fd);
        }
        if (neu_fd >= 0) {
            SCHLIESSEN(neu_fd);
        }
    }
};

namespace {

std::string BRIEF(unsigned char art, const std::string &text) {
    return std::string(1, static_cast<char>(art)) + text;
}

std::string ANTWORT_BRIEF(const leih_ergebnis &r) {
    if (r.abgelehnt) {
        return BRIEF(LEIH_ABGELEHNT, r.grund);
    }
    if (!r.online) {
        return BRIEF(LEIH_UNTEN, r.grund);
    }
    std::string brief(1, static_cast<char>(LEIH_ANTWORT));
    brief += static_cast<char>(r.schluss);
    brief.append(r.antwort.begin(), r.antwort.end());
    return brief;
}

void SCHICKEN(int fd, const std::string &brief) {
    // A client that does not read loses its answer, not the service its thread.
    if (send(fd, brief.data(), brief.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EPIPE &&
        errno != ECONNRESET) {
        LOG(std::string("line socket: an answer was lost: ") + std::strerror(errno));
    }
}

// Where the socket goes: the unit's runtime directory; else the system's,
// where the service may write it; else, for a user trying the service, the
// user's own runtime directory (said once, at the start).
bool VERZEICHNIS_WAEHLEN(std::string &dir, std::string &grund) {
    const char *laufzeit = std::getenv("RUNTIME_DIRECTORY");
    if (laufzeit != nullptr && *laufzeit != '\0') {
        // systemd lists several, separated by colons, when a unit has more.
        dir = std::string(laufzeit).substr(0, std::string(laufzeit).find(':'));
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            grund = "the line is not lent: cannot make " + dir + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    dir = LEIH_VERZEICHNIS;
    if ((mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) && access(dir.c_str(), W_OK) == 0) {
        return true;
    }
    const std::string system = dir + ": " + std::strerror(errno);
    const char *eigen = std::getenv("XDG_RUNTIME_DIR");
    if (eigen == nullptr || eigen[0] != '/') {
        grund = "the line is not lent: " + system + ", and XDG_RUNTIME_DIR is not set";
        return false;
    }
    dir = std::string(eigen) + "/movelta";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        grund = "the line is not lent: " + system + "; cannot make " + dir + ": " +
                std::strerror(errno);
        return false;
    }
    LOG("line socket: cannot use " + system + "; using " + dir + " instead");
    return true;
}

// Removes the socket file at pfad if it is still the one bound there (ino).
void WEGRAEUMEN(const std::string &pfad, ino_t ino) {
    struct stat da {};
    if (pfad.empty() || lstat(pfad.c_str(), &da) != 0 || !S_ISSOCK(da.st_mode) ||
        da.st_ino != ino) {
        return;
    }
    if (unlink(pfad.c_str()) != 0 && errno != ENOENT) {
        LOG("line socket: cannot remove " + pfad + ": " + std::strerror(errno));
    }
}

// A listening socket in dir under the name of the node geraet: its
// descriptor, path and the socket file's inode; false with the reason.
bool BINDEN(const std::string &dir, const struct stat &geraet, int &fd, std::string &pfad,
            ino_t &ino, std::string &grund) {
    char name[64];
    LEIH_NAME(name, sizeof name, geraet.st_dev, geraet.st_ino);
    pfad = dir + "/" + name;
    struct sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    if (pfad.size() >= sizeof adresse.sun_path) {
        grund = "the line is not lent: the path " + pfad + " is too long for a socket";
        return false;
    }
    std::memcpy(adresse.sun_path, pfad.c_str(), pfad.size() + 1);
    const auto *a = reinterpret_cast<const struct sockaddr *>(&adresse);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        grund = std::string("the line is not lent: ") + std::strerror(errno);
        return false;
    }
    int gebunden = bind(s, a, sizeof adresse);
    if (gebunden != 0 && errno == EADDRINUSE) {
        // Left by a service that died, unless one still listens on it. Not
        // waited for: a listener whose backlog is full listens too.
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool lebt = probe >= 0 && (connect(probe, a, sizeof adresse) == 0 ||
                                         (errno != ECONNREFUSED && errno != ENOENT));
        struct ucred wer {};
        socklen_t laenge = sizeof wer;
        const bool bekannt =
            lebt && getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &wer, &laenge) == 0 && wer.pid > 0;
        if (probe >= 0) {
            SCHLIESSEN(probe);
        }
        // Our own, for a node given up and held again before the door's
        // thread closed it: it goes, as it would.
        if (lebt && !(bekannt && wer.pid == getpid())) {
            grund = "the line is not lent: another process listens on " + pfad +
                    (bekannt ? " (pid " + std::to_string(wer.pid) + ", uid " +
                                   std::to_string(wer.uid) + ")"
                             : "");
            SCHLIESSEN(s);
            return false;
        }
        struct stat alt {};
        if (lstat(pfad.c_str(), &alt) == 0 && S_ISSOCK(alt.st_mode) && unlink(pfad.c_str()) != 0) {
            LOG("line socket: cannot remove " + pfad + ": " + std::strerror(errno));
        }
        gebunden = bind(s, a, sizeof adresse);
    }
    if (gebunden != 0) {
        grund = "the line is not lent: " + pfad + ": " + std::strerror(errno);
        SCHLIESSEN(s);
        return false;
    }
    struct stat eigen {};
    // Anyone may connect; who may use it is checked by the peer's credentials.
    if (lstat(pfad.c_str(), &eigen) != 0 || chmod(pfad.c_str(), 0666) != 0 || listen(s, 16) != 0) {
        grund = "the line is not lent: " + pfad + ": " + std::strerror(errno);
        SCHLIESSEN(s);
        unlink(pfad.c_str());
        return false;
    }
    fd = s;
    ino = eigen.st_ino;
    LOG("lends the line on " + pfad);
    // Programs take a socket only where no one else may write (as root or
    // the device's owner judges it).
    const int geprueft = LEIH_VERZEICHNIS_OEFFNEN(dir.c_str(), geraet, geteuid());
    if (geprueft < 0) {
        LOG("line socket: programs will not use it: " + dir +
            " or a directory on its way may be written by other users");
    } else {
        SCHLIESSEN(geprueft);
    }
    return true;
}

} // namespace

// Under m: the socket for the node told last, for the door's thread to
// take over; one bound before and not taken yet goes.
void verleih_dienst::postfach::binden() {
    if (neu_fd >= 0) {
        SCHLIESSEN(neu_fd);
        WEGRAEUMEN(neu_pfad, neu_ino);
        neu_fd = -1;
    }
    std::string grund;
    if (!knoten_da) {
        LOG("line socket: closed, the line holds no device node");
        neu_pfad.clear();
    } else if (!BINDEN(dir, knoten, neu_fd, neu_pfad, neu_ino, grund)) {
        LOG(grund);
        neu_fd = -1;
        neu_pfad.clear();
    }
    neu = true;
    WECKEN();
}

void verleih_dienst::postfach::zustellen(unsigned long sitzung, const std::string &brief) {
    std::lock_guard<std::mutex> wache(m);
    auto it = fds.find(sitzung);
    if (it != fds.end()) {
        SCHICKEN(it->second.fd, brief);
        it->second.offen = false;
        it->second.beantwortet = std::chrono::steady_clock::now();
    }
}

verleih_dienst::verleih_dienst(const einstellungen &e, linien_dienst &linie)
    : e_(e), linie_(linie), post_(std::make_shared<postfach>()) {}

verleih_dienst::~verleih_dienst() {
    beenden();
}

bool verleih_dienst::starten(std::string &grund) {
    if (NETZ_ADRESSE(e_.geraet.c_str())) {
        return true;
    }
    std::string dir;
    if (!VERZEICHNIS_WAEHLEN(dir, grund)) {
        return false;
    }
    const int weck = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (weck < 0) {
        grund = std::string("the line is not lent: ") + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> wache(post_->m);
        post_->weck_fd = weck;
        post_->dir = dir;
        // The line may hold its node already; else it is lent once it does.
        if (post_->knoten_da) {
            post_->binden();
        }
    }
    uebernehmen();
    faden_ = std::thread([this] { laufen(); });
    return true;
}

std::function<void(const struct stat *)> verleih_dienst::knoten_melder() const {
    std::shared_ptr<postfach> post = post_;
    return [post](const struct stat *knoten) {
        std::lock_guard<std::mutex> wache(post->m);
        if (post->ende) {
            return;
        }
        const struct stat keiner {};
        post->knoten_da = knoten != nullptr;
        post->knoten = knoten != nullptr ? *knoten : keiner;
        if (!post->dir.empty()) {
            post->binden();
        }
    };
}

// The socket bound for the node the line holds now replaces the old one,
// whose name is another node's: connections made already stay.
void verleih_dienst::uebernehmen() {
    std::lock_guard<std::mutex> wache(post_->m);
    if (!post_->neu) {
        return;
    }
    post_->neu = false;
    if (lausch_fd_ >= 0) {
        SCHLIESSEN(lausch_fd_);
        WEGRAEUMEN(pfad_, pfad_ino_);
    }
    lausch_fd_ = post_->neu_fd;
    pfad_ = post_->neu_pfad;
    pfad_ino_ = post_->neu_ino;
    geraet_ = post_->knoten;
    post_->neu_fd = -1;
    post_->neu_pfad.clear();
}

void verleih_dienst::beenden() {
    if (!faden_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> wache(post_->m);
        post_->ende = true;
    }
    post_->WECKEN();
    faden_.join();
    std::lock_guard<std::mutex> wache(post_->m);
    for (auto &[sitzung, k] : kunden_) {
        post_->fds.erase(sitzung);
        SCHLIESSEN(k.fd);
    }
    kunden_.clear();
    SCHLIESSEN(lausch_fd_);
    lausch_fd_ = -1;
    WEGRAEUMEN(pfad_, pfad_ino_);
    pfad_.clear();
    if (post_->neu_fd >= 0) {
        SCHLIESSEN(post_->neu_fd);
        WEGRAEUMEN(post_->neu_pfad, post_->neu_ino);
        post_->neu_fd = -1;
    }
}

void verleih_dienst::annehmen() {
    int fd = accept4(lausch_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // The node the line holds, its mode and owner as now where its name
    // still leads to it.
    struct stat geraet {};
    if (stat(e_.geraet.c_str(), &geraet) != 0 || geraet.st_dev != geraet_.st_dev ||
        geraet.st_ino != geraet_.st_ino) {
        geraet = geraet_;
    }
    struct ucred wer {};
    if (!LEIH_DARF(fd, geraet, wer)) {
        LOG("line socket: refused uid " + std::to_string(wer.uid) + " (pid " +
            std::to_string(wer.pid) + "): it may not open " + e_.geraet);
        SCHICKEN(fd, BRIEF(LEIH_ABGELEHNT, std::strerror(EACCES)));
        SCHLIESSEN(fd);
        return;
    }
    if (kunden_.size() >= KUNDEN_MAX && !platz_machen()) {
        SCHICKEN(fd, BRIEF(LEIH_ABGELEHNT, "the line's socket has as many clients as it takes"));
        SCHLIESSEN(fd);
        return;
    }
    const linien_stand stand = linie_.stand();
    if (!stand.online) {
        SCHICKEN(fd, BRIEF(LEIH_UNTEN, stand.grund));
        SCHLIESSEN(fd);
        return;
    }
    std::string gruss(1, static_cast<char>(LEIH_BEREIT));
    for (unsigned ms : {stand.zusatz_ms, stand.stueck_ms}) {
        gruss += static_cast<char>(ms & 0xFF);
        gruss += static_cast<char>((ms >> 8) & 0xFF);
    }
    SCHICKEN(fd, gruss);
    const unsigned long sitzung = naechste_++;
    kunden_[sitzung] = {fd, sitzung, LEIH_AUSLOESER(wer.uid, wer.pid),
                        std::chrono::steady_clock::now()};
    std::lock_guard<std::mutex> wache(post_->m);
    post_->fds[sitzung] = {fd, false};
}

// All places taken: the client idle longest, if idle for RUHE with no
// frame of it waiting, is closed (it sees the line hang up).
bool verleih_dienst::platz_machen() {
    const auto jetzt = std::chrono::steady_clock::now();
    kunde *alt = nullptr;
    {
        std::lock_guard<std::mutex> wache(post_->m);
        for (auto &[sitzung, k] : kunden_) {
            bool offen = false;
            if (k.fd >= 0 && jetzt - ruhig_seit(k, offen) >= RUHE && !offen &&
                (alt == nullptr || k.zuletzt < alt->zuletzt)) {
                alt = &k;
            }
        }
    }
    if (alt == nullptr) {
        return false;
    }
    LOG("line socket: closed a connection idle for " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(jetzt - alt->zuletzt).count()) +
        " s to make room");
    const unsigned long sitzung = alt->sitzung;
    schliessen(*alt);
    kunden_.erase(sitzung);
    return true;
}

// Under post_->m: since when the client has been idle, from its last frame
// or the answer to it; offen while a frame of it waits.
std::chrono::steady_clock::time_point verleih_dienst::ruhig_seit(const kunde &k,
                                                                 bool &offen) const {
    auto it = post_->fds.find(k.sitzung);
    offen = it != post_->fds.end() && it->second.offen;
    return it != post_->fds.end() ? std::max(k.zuletzt, it->second.beantwortet) : k.zuletzt;
}

// Every client idle for RUHE is closed (it sees the line hang up); the
// milliseconds until the next may be, -1 with none to wait for.
int verleih_dienst::ruhige_schliessen() {
    using uhr = std::chrono::steady_clock;
    const auto jetzt = uhr::now();
    std::vector<unsigned long> ruhig;
    auto naechste = uhr::time_point::max();
    {
        std::lock_guard<std::mutex> wache(post_->m);
        for (const auto &[sitzung, k] : kunden_) {
            bool offen = false;
            const auto seit = ruhig_seit(k, offen);
            if (k.fd < 0) {
                continue;
            }
            // A frame waiting: looked at again once it may have its answer.
            const auto faellig = offen ? jetzt + RUHE : seit + RUHE;
            if (!offen && faellig <= jetzt) {
                ruhig.push_back(sitzung);
            } else {
                naechste = std::min(naechste, faellig);
            }
        }
    }
    static log_drossel drossel(10, std::chrono::seconds(10));
    for (unsigned long sitzung : ruhig) {
        unsigned long weg = 0;
        if (drossel.zulassen(jetzt, weg)) {
            if (weg > 0) {
                LOG("line socket: " + std::to_string(weg) + " more idle connection(s) closed");
            }
            LOG("line socket: closed a connection idle for " + std::to_string(RUHE.count()) + " s");
        }
        schliessen(kunden_[sitzung]);
        kunden_.erase(sitzung);
    }
    if (naechste == uhr::time_point::max()) {
        return -1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(naechste - jetzt).count();
    return static_cast<int>(std::max<long long>(ms, 0) + 1);
}

void verleih_dienst::schliessen(kunde &k) {
    linie_.sitzung_ende(k.sitzung);
    std::lock_guard<std::mutex> wache(post_->m);
    post_->fds.erase(k.sitzung);
    SCHLIESSEN(k.fd);
    k.fd = -1;
}

void verleih_dienst::anfrage_lesen(kunde &k) {
    unsigned char rahmen[RAHMEN_LAENGE + 1];
    ssize_t n = recv(k.fd, rahmen, sizeof rahmen, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        schliessen(k);
        return;
    }
    k.zuletzt = std::chrono::steady_clock::now();
    // Only the frames the program sends, whole and checked: nothing else
    // reaches the cards through here.
    if (n != RAHMEN_LAENGE || !PRUEFSUMME_OK(rahmen) ||
        (rahmen[0] != CODE_INIT && rahmen[0] != CODE_GET && rahmen[0] != CODE_SET)) {
        SCHICKEN(k.fd, BRIEF(LEIH_ABGELEHNT, "not a frame the line takes"));
        return;
    }
    {
        // One frame at a time, as the program sends them: a client cannot
        // fill the queue.
        std::lock_guard<std::mutex> wache(post_->m);
        auto it = post_->fds.find(k.sitzung);
        if (it == post_->fds.end() || it->second.offen) {
            SCHICKEN(k.fd, BRIEF(LEIH_ABGELEHNT, "one frame at a time: its answer has not come"));
            return;
        }
        it->second.offen = true;
    }
    std::array<unsigned char, RAHMEN_LAENGE> r{};
    std::copy(rahmen, rahmen + RAHMEN_LAENGE, r.begin());
    std::shared_ptr<postfach> post = post_;
    const unsigned long sitzung = k.sitzung;
    linie_.leihen(
        sitzung, r,
        [post, sitzung](const leih_ergebnis &e) { post->zustellen(sitzung, ANTWORT_BRIEF(e)); },
        k.wer);
}

void verleih_dienst::laufen() {
    for (;;) {
        const int frist_ms = ruhige_schliessen();
        std::vector<struct pollfd> warten = {{post_->weck_fd, POLLIN, 0}, {lausch_fd_, POLLIN, 0}};
        std::vector<unsigned long> wer;
        for (const auto &[sitzung, k] : kunden_) {
            warten.push_back({k.fd, POLLIN, 0});
            wer.push_back(sitzung);
        }
        if (poll(warten.data(), warten.size(), frist_ms) < 0 && errno != EINTR) {
            LOG(std::string("line socket: ") + std::strerror(errno));
            return;
        }
        {
            std::lock_guard<std::mutex> wache(post_->m);
            if (post_->ende) {
                return;
            }
        }
        for (std::size_t i = 0; i < wer.size(); ++i) {
            if (warten[i + 2].revents != 0) {
                anfrage_lesen(kunden_[wer[i]]);
            }
        }
        for (auto it = kunden_.begin(); it != kunden_.end();) {
            it = it->second.fd < 0 ? kunden_.erase(it) : std::next(it);
        }
        if ((warten[1].revents & POLLIN) != 0) {
            annehmen();
        }
        uint64_t geweckt = 0;
        if ((warten[0].revents & POLLIN) != 0 &&
            read(post_->weck_fd, &geweckt, sizeof geweckt) < 0 && errno != EAGAIN) {
            LOG(std::string("line socket: cannot read its wake-up: ") + std::strerror(errno));
        }
        uebernehmen();
    }
}
