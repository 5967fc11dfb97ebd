#include "moveltad/http/ereignisse.h"

#include "moveltad/common/drossel.h"
#include "moveltad/common/text.h"
#include "moveltad/http/adresse.h"

#include <algorithm>
#include <chrono>
#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Often enough that proxies and the kernel keep the stream, and that a
// client gone without a word is found by the write.
constexpr auto LEBENSZEICHEN = std::chrono::seconds(15);
// How soon a client that closed its end is noticed.
constexpr auto NACHSEHEN = std::chrono::milliseconds(500);

// Whether the client has closed its end or the connection failed.
bool GEGANGEN(int fd) {
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 1) {
        return false;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) {
        return true;
    }
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

ereignis_bus::ereignis_bus(std::size_t hoechstens)
    : hoechstens_(hoechstens), waechter_([this] { wachen(); }) {}

ereignis_bus::~ereignis_bus() {
    beenden();
}

MHD_Response *ereignis_bus::strom_oeffnen(MHD_Connection *c,
                                          const std::function<std::string()> &anfang,
                                          std::string &grund) {
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    const std::string adresse = ADRESSE_TEXT(c);
    strom *s;
    {
        std::lock_guard<std::mutex> wache(m_);
        std::size_t gleich = 0;
        for (const strom &x : stroeme_) {
            gleich += x.adresse == adresse ? 1 : 0;
        }
        if (stroeme_.size() >= hoechstens_ || gleich >= JE_ADRESSE) {
            grund = gleich >= JE_ADRESSE
                        ? "this address has " + std::to_string(JE_ADRESSE) + " event streams open"
                        : "the service has " + std::to_string(hoechstens_) + " event streams open";
            return nullptr;
        }
        stroeme_.push_back({this, c, fd != nullptr ? fd->connect_fd : -1, adresse, ""});
        s = &stroeme_.back();
        s->ende = beendet_;
        // Queued before the stream was listed: the state below has them
        // already, and coming after it they would show an older state.
        s->schon_drin = neu_.size();
    }
    // The state once the stream is listed: what changes after it comes as
    // an event behind it. A browser that lost the stream tries again after 2 s.
    std::string erst;
    try {
        erst = "retry: 2000\n\n" + anfang();
    } catch (...) {
        FREI(s);
        throw;
    }
    {
        std::lock_guard<std::mutex> wache(m_);
        s->puffer.insert(0, erst);
        s->anfang = erst.size();
    }
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &LESEN, s, &FREI);
    if (r == nullptr) {
        FREI(s);
        grund = "cannot make the stream";
    } else {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    return r;
}

ssize_t ereignis_bus::LESEN(void *cls, uint64_t /*pos*/, char *ziel, std::size_t max) {
    strom &s = *static_cast<strom *>(cls);
    std::lock_guard<std::mutex> wache(s.bus->m_);
    if (s.weg) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (!s.puffer.empty()) {
        std::size_t n = s.puffer.size() < max ? s.puffer.size() : max;
        s.puffer.copy(ziel, n);
        s.puffer.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    if (s.ende) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing to send: out of the event loop until the next event.
    s.angehalten = true;
    MHD_suspend_connection(s.c);
    return 0;
}

void ereignis_bus::FREI(void *cls) {
    strom *s = static_cast<strom *>(cls);
    std::lock_guard<std::mutex> wache(s->bus->m_);
    s->bus->stroeme_.remove_if([s](const strom &x) { return &x == s; });
}

// Only queued here: the line's thread tells of a change and goes on; the
// watcher hands it to every stream.
void ereignis_bus::senden(const std::string &art, const std::string &daten) {
    {
        std::lock_guard<std::mutex> wache(m_);
        neu_ += "event: " + art + "\ndata: " + daten + "\n\n";
    }
    wecker_.notify_all();
}

void ereignis_bus::wachen() {
    auto naechstes_zeichen = std::chrono::steady_clock::now() + LEBENSZEICHEN;
    std::unique_lock<std::mutex> wache(m_);
    while (!beendet_) {
        const bool geweckt =
            wecker_.wait_for(wache, NACHSEHEN, [this] { return beendet_ || !neu_.empty(); });
        if (beendet_) {
            break;
        }
        std::string ereignisse;
        ereignisse.swap(neu_);
        const bool zeichen = std::chrono::steady_clock::now() >= naechstes_zeichen;
        if (zeichen) {
            naechstes_zeichen += LEBENSZEICHEN;
        }
        // A suspended stream is out of the server's loop: only here is its
        // client's leaving seen. Its descriptor stays its own while it is
        // suspended, and it stays suspended until resumed below.
        std::vector<MHD_Connection *> wecken;
        std::vector<std::string> zu_langsam;
        for (strom &s : stroeme_) {
            // Between events, a look for clients that have gone.
            bool weg = !geweckt && s.angehalten && s.fd >= 0 && GEGANGEN(s.fd);
            if (!s.weg) {
                s.puffer.append(ereignisse, std::min(s.schon_drin, ereignisse.size()),
                                std::string::npos);
            }
            // Ended at its next write (or by the server's timeout); what
            // waits for it is dropped now.
            if (!s.weg && s.puffer.size() > s.anfang + RUECKSTAU_MAX) {
                zu_langsam.push_back(s.adresse);
                s.puffer.clear();
                weg = true;
            }
            s.weg = s.weg || weg;
            s.schon_drin = 0;
            if (zeichen) {
                s.puffer += ":\n\n";
            }
            if ((weg || zeichen || !ereignisse.empty()) && s.angehalten) {
                s.angehalten = false;
                wecken.push_back(s.c);
            }
        }
        // Resumed outside the lock, as senden() does: the server's thread
        // takes it in LESEN.
        wache.unlock();
        static log_drossel drossel(10, std::chrono::seconds(10));
        for (const std::string &adresse : zu_langsam) {
            unsigned long weg = 0;
            if (drossel.zulassen(std::chrono::steady_clock::now(), weg)) {
                if (weg > 0) {
                    LOG("http: " + std::to_string(weg) + " more slow event stream(s) closed");
                }
                LOG("http: closed an event stream to " + LOG_TEXT(adresse) +
                    " that read too slowly: over " + std::to_string(RUECKSTAU_MAX / 1024) +
                    " KiB of events waited for it");
            }
        }
        for (MHD_Connection *c : wecken) {
            MHD_resume_connection(c);
        }
        wache.lock();
    }
}

void ereignis_bus::beenden() {
    std::vector<MHD_Connection *> wecken;
    {
        std::lock_guard<std::mutex> wache(m_);
        beendet_ = true;
        for (strom &s : stroeme_) {
            s.ende = true;
            if (s.angehalten) {
                s.angehalten = false;
                wecken.push_back(s.c);
            }
        }
    }
    wecker_.notify_all();
    if (waechter_.joinable()) {
        waechter_.join();
    }
    for (MHD_Connection *c : wecken) {
        MHD_resume_connection(c);
    }
}

std::string ereignis_bus::metriken() const {
    std::lock_guard<std::mutex> wache(m_);
    return "# HELP movelta_event_streams Event streams open now.\n"
           "# TYPE movelta_event_streams gauge\n"
           "movelta_event_streams " +
           std::to_string(stroeme_.size()) + "\n";
}
