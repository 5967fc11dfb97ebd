// Folder lend/: the lent socket's door (listening, sessions, their
// frames). May use line/, settings/, rules/, common/; nothing includes it
// but main.
//
// The line's socket: the service lends the line it holds to programs on
// this machine that may open the device themselves (root, its owner, its
// group), frame by frame through the line's queue. It listens in the
// runtime directory under a name made of the device's numbers, so that a
// program finds it from any name of the device.
#pragma once

#include "moveltad/line/dienst.h"
#include "moveltad/settings/einstellungen.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

class verleih_dienst {
  public:
    verleih_dienst(const einstellungen &e, linien_dienst &linie);
    ~verleih_dienst();
    verleih_dienst(const verleih_dienst &) = delete;
    verleih_dienst &operator=(const verleih_dienst &) = delete;

    // Listens, for a device (a network line has no device to lend); false
    // with the reason when it cannot: the service goes on without it.
    bool starten(std::string &grund);
    // Closes the socket and every client's connection: a run in the
    // middle sees its line hang up.
    void beenden();

    static constexpr std::size_t KUNDEN_MAX = 64;
    // A client that has sent nothing for this long since its last answer,
    // with no frame of it waiting, is closed: idle clients never take every
    // place. A run's frames follow each other within milliseconds; a run
    // holding relays with --for closes its connection for the hold and
    // connects again to put them back.
    static constexpr std::chrono::seconds RUHE{3};

  private:
    struct postfach; // answers from the line's thread, to this one
    struct kunde {
        int fd = -1;
        unsigned long sitzung = 0;
        ausloeser wer; // its credentials, for the history
        std::chrono::steady_clock::time_point zuletzt = std::chrono::steady_clock::now();
    };
    void laufen();
    void annehmen();
    bool platz_machen();
    std::chrono::steady_clock::time_point ruhig_seit(const kunde &k, bool &offen) const;
    int ruhige_schliessen();
    void schliessen(kunde &k);
    void anfrage_lesen(kunde &k);

    const einstellungen &e_;
    linien_dienst &linie_;
    std::shared_ptr<postfach> post_;
    std::string pfad_;
    struct stat geraet_ {}; // the device as the start found it
    int lausch_fd_ = -1;
    std::map<unsigned long, kunde> kunden_;
    unsigned long naechste_ = 1;
    std::thread faden_;
};
