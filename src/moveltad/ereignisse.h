// GET /api/events: Server-Sent Events. Every stream gets each event; one
// with nothing to send is suspended until the next comes.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <sys/types.h>

struct MHD_Connection;
struct MHD_Response;

class ereignis_bus {
  public:
    // A response that streams events to connection c, beginning with anfang.
    MHD_Response *oeffnen(MHD_Connection *c, const std::string &anfang);
    // One event, "event: ART\ndata: DATEN\n\n", to every stream.
    void senden(const std::string &art, const std::string &daten);
    // Ends every stream, so that the server can stop.
    void beenden();

  private:
    struct strom {
        ereignis_bus *bus;
        MHD_Connection *c;
        std::string puffer;
        bool angehalten = false;
        bool ende = false;
    };
    static ssize_t LESEN(void *cls, uint64_t pos, char *ziel, std::size_t max);
    static void FREI(void *cls);

    std::mutex m_;
    std::list<strom> stroeme_;
    bool beendet_ = false;
};
