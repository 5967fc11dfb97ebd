// The server's connections as a stranger could misuse them: one address
// beyond loopback may hold only so many, and every request's header must
// be whole within a deadline, however slowly it drips in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

struct MHD_Connection;

class verbindungs_waechter {
  public:
    verbindungs_waechter();
    ~verbindungs_waechter();
    verbindungs_waechter(const verbindungs_waechter &) = delete;
    verbindungs_waechter &operator=(const verbindungs_waechter &) = delete;

    // Whether a connection from a may be taken.
    bool annehmen(const struct sockaddr *a);
    // A connection taken, and one closed (before its descriptor is).
    void begonnen(MHD_Connection *c);
    void geschlossen(MHD_Connection *c);
    // Its request's header is in; and its request is done, so that the
    // next one on the connection gets the deadline anew.
    void kopf_da(MHD_Connection *c);
    void anfrage_fertig(MHD_Connection *c);

    void beenden();

    static constexpr unsigned JE_ADRESSE = 64;
    static constexpr auto KOPF_FRIST = std::chrono::seconds(10);

  private:
    struct verbindung {
        int fd;
        std::string adresse;
        bool lokal;
        bool kopf = false;
        std::chrono::steady_clock::time_point seit;
    };
    void wachen();

    std::mutex m_;
    std::condition_variable wecker_;
    std::map<MHD_Connection *, verbindung> verbindungen_;
    std::map<std::string, unsigned> je_adresse_;
    bool ende_ = false;
    std::thread faden_;
};
