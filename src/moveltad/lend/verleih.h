// Folder lend/: the lent socket's door (listening, sessions, their
// frames). May use line/, settings/, rules/, common/; nothing includes it
// but main.
//
// The line's socket: the service lends the line it holds to programs on
// this machine that may open the device themselves (root, its owner, its
// group), frame by frame through the line's queue. It listens in the
// runtime directory under a name made of the numbers of the device node
// the line holds, so that a program finds it from any name of the node;
// when the line holds another node (a replug), it listens under that
// one's name instead.
#pragma once

#include "moveltad/line/dienst.h"
#include "moveltad/settings/einstellungen.h"

#include <chrono>
#include <functional>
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

    // Lends a device's line (a network line has no device to lend): from
    // now, for each node the line holds. False with the reason when it
    // cannot: the service goes on without it.
    bool starten(std::string &grund);
    // For linien_dienst::knoten_melder: binds the socket for the node the
    // line holds now, on the caller's thread, so that it is there before
    // the line is up; the door's thread takes it over, and removes the old
    // node's. With none held, none is lent. Safe past beenden().
    std::function<void(const struct stat *knoten)> knoten_melder() const;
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
    void uebernehmen();

    std::string pfad_;
    ino_t pfad_ino_ = 0;    // the socket file's own, so that only it is removed
    struct stat geraet_ {}; // the node the line holds, as it was opened
    int lausch_fd_ = -1;
    std::map<unsigned long, kunde> kunden_;
    unsigned long naechste_ = 1;
    std::thread faden_;
};
