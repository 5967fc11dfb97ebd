/*
 * Keeps a text buffer for each open event stream and feeds it to libmicrohttpd. senden() appends
 * to the buffers and LESEN drains them when the server asks for more. A stream that runs dry sets
 * angehalten and is suspended; senden() or beenden() clears the flag and resumes it. The mutex m_
 * guards the list, the buffers and the flags.
 */
#include "moveltad/ereignisse.h"

#include <microhttpd.h>
#include <vector>

MHD_Response *ereignis_bus::oeffnen(MHD_Connection *c, const std::string &anfang) {
    strom *s;
    {
        std::lock_guard<std::mutex> sperre(m_);
        stroeme_.push_back({this, c, anfang});
        // A std::list keeps its elements in place, so this pointer holds until FREI removes the
        // stream.
        s = &stroeme_.back();
        s->ende = beendet_;
    }
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &LESEN, s, &FREI);
    if (r == nullptr) {
        // Without a response nothing would call FREI later, so the entry is removed here.
        FREI(s);
    } else {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    }
    return r;
}

ssize_t ereignis_bus::LESEN(void *cls, uint64_t /*pos*/, char *ziel, std::size_t max) {
    strom &s = *static_cast<strom *>(cls);
    std::lock_guard<std::mutex> sperre(s.bus->m_);
    if (!s.puffer.empty()) {
        std::size_t n = s.puffer.size() < max ? s.puffer.size() : max;
        s.puffer.copy(ziel, n);
        s.puffer.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    // Tested after the buffer, so text queued before the end still goes out.
    if (s.ende) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing to send: out of the event loop until the next event.
    s.angehalten = true;
    // Suspended under the lock: whoever sees angehalten finds the connection already suspended.
    MHD_suspend_connection(s.c);
    return 0;
}

void ereignis_bus::FREI(void *cls) {
    strom *s = static_cast<strom *>(cls);
    std::lock_guard<std::mutex> sperre(s->bus->m_);
    s->bus->stroeme_.remove_if([s](const strom &x) { return &x == s; });
}

void ereignis_bus::senden(const std::string &art, const std::string &daten) {
    const std::string text = "event: " + art + "\ndata: " + daten + "\n\n";
    std::vector<MHD_Connection *> wecken;
    {
        std::lock_guard<std::mutex> sperre(m_);
        for (strom &s : stroeme_) {
            s.puffer += text;
            if (s.angehalten) {
                s.angehalten = false;
                wecken.push_back(s.c);
            }
        }
    }
    // Resumed after unlocking, since LESEN takes m_ on the server's thread.
    for (MHD_Connection *c : wecken) {
        MHD_resume_connection(c);
    }
}

void ereignis_bus::beenden() {
    std::vector<MHD_Connection *> wecken;
    {
        std::lock_guard<std::mutex> sperre(m_);
        beendet_ = true;
        for (strom &s : stroeme_) {
            s.ende = true;
            if (s.angehalten) {
                s.angehalten = false;
                wecken.push_back(s.c);
            }
        }
    }
    for (MHD_Connection *c : wecken) {
        MHD_resume_connection(c);
    }
}
