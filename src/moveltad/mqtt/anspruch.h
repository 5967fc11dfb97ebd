// Who serves an id on a broker: a retained claim on BASE/claim naming the
// host and process that serve it, held by a connection of its own whose
// last will clears it, so that a crashed service frees the id.
#pragma once

#include "moveltad/mqtt/verbindung.h"

#include <mutex>
#include <string>

struct anspruch {
    std::string host;
    long pid = 0;
    long long seit_ms = 0; // when that service started serving, wall clock
};

// A claim's text; false for an empty one (no claim) or one that is not.
bool ANSPRUCH_LESEN(const std::string &text, anspruch &a);
std::string ANSPRUCH_TEXT(const anspruch &a);
// Whether a was first (and so keeps the id); the same start breaks the tie
// by host, then process.
bool ANSPRUCH_VOR(const anspruch &a, const anspruch &b);
bool ANSPRUCH_GLEICH(const anspruch &a, const anspruch &b);

// The claim's own connection, there only while this service serves the
// id: it publishes the claim (retained) at every connect, and its last will
// clears it, so that only a holder that dies frees the id.
class anspruch_klient {
  public:
    ~anspruch_klient();
    // Set up and connected in the background; false with the reason.
    bool starten(const einstellungen &e, const std::string &thema, const anspruch &eigen,
                 const std::string &id, std::string &grund);
    // The claim published again (another's overwrote it, or it was cleared).
    void erneuern();
    // Leaves without the will: with loeschen the claim is cleared first,
    // else (yielding to another) it is left to the other to hold.
    void beenden(bool loeschen);

  private:
    static void VERBUNDEN(struct mosquitto *m, void *cls, int rc);

    mqtt_verbindung v_;
    std::string thema_;
    std::string text_;
};
