// GET /api/events: Server-Sent Events. Every stream gets each event; one
// with nothing to send is suspended until the next comes. A watcher wakes
// streams whose client has gone and sends a comment now and then, so that
// a dropped stream is noticed and freed, suspended or not.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

struct MHD_Connection;
struct MHD_Response;

class ereignis_bus {
  public:
    explicit ereignis_bus(std::size_t hoechstens = 512);
    ~ereignis_bus();
    ereignis_bus(const ereignis_bus &) = delete;
    ereignis_bus &operator=(const ereignis_bus &) = delete;

    // A response that streams events to connection c, beginning with what
    // anfang() says (the state, taken once the stream is listed, so that no
    // event older than it follows it); nullptr with the reason when c's
    // address or the service has as many streams as it may.
    MHD_Response *strom_oeffnen(MHD_Connection *c, const std::function<std::string()> &anfang,
                                std::string &grund);
    // One event, "event: ART\ndata: DATEN\n\n", to every stream, soon after;
    // the caller does not wait for the streams.
    void senden(const std::string &art, const std::string &daten);
    // Ends every stream, so that the server can stop.
    void beenden();
    // The streams open now, in Prometheus' text format.
    std::string metriken() const;

    static constexpr std::size_t JE_ADRESSE = 32;
    // Events waiting for a stream beyond its first state: a client that
    // reads slower than the line switches is cut off here, not the
    // service's memory.
    static constexpr std::size_t RUECKSTAU_MAX = 1024 * 1024;

  private:
    struct strom {
        ereignis_bus *bus;
        MHD_Connection *c;
        int fd;
        std::string adresse;
        std::string puffer;
        bool angehalten = false;
        bool ende = false;
        bool weg = false;           // the client has gone
        std::size_t schon_drin = 0; // bytes of neu_ queued before it was listed
        std::size_t anfang = 0;     // the size of the state it began with
    };
    static ssize_t LESEN(void *cls, uint64_t pos, char *ziel, std::size_t max);
    static void FREI(void *cls);
    void wachen();

    mutable std::mutex m_;
    std::condition_variable wecker_;
    std::list<strom> stroeme_;
    std::string neu_; // events not yet handed to the streams
    bool beendet_ = false;
    const std::size_t hoechstens_;
    std::thread waechter_;
};
