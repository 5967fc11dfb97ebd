// Folder http/: the HTTP door (glue, routes, origin and host rules,
// connections, event streams, the page and the OpenAPI document). May use
// line/, settings/, rules/, common/; nothing includes it but main.
//
// The HTTP side: libmicrohttpd's event loop serves the API; requests that
// switch relays wait, suspended, for the line's answer.
#pragma once

#include "moveltad/http/ereignisse.h"
#include "moveltad/http/verbindungen.h"
#include "moveltad/line/dienst.h"
#include "moveltad/line/rollos.h"
#include "moveltad/settings/einstellungen.h"

#include <atomic>
#include <string>

struct MHD_Daemon;

class http_dienst {
  public:
    http_dienst(const einstellungen &e, linien_dienst &linie, ereignis_bus &bus,
                rollo_dienst &rollos);
    ~http_dienst();
    http_dienst(const http_dienst &) = delete;
    http_dienst &operator=(const http_dienst &) = delete;

    // Takes the address before anything touches the line: a service that
    // cannot listen leaves the line alone. False with the reason.
    bool binden(std::string &grund);
    // Serves on the bound socket; false with the reason.
    bool starten(std::string &grund);
    // Stops the server, once the answers the line gave at its stop have
    // gone out (2 s at most); the line and the bus must outlive it, since
    // the answers of suspended requests and streams come from them (the
    // covers too).
    void beenden();

    const einstellungen &e;
    linien_dienst &linie;
    ereignis_bus &bus;
    rollo_dienst &rollos;
    verbindungs_waechter waechter;
    // Requests handed to the line whose answer has not gone out yet.
    std::atomic<int> wartend{0};

  private:
    MHD_Daemon *daemon_ = nullptr;
    // Ours until the server takes it over.
    int lauscher_ = -1;
};
