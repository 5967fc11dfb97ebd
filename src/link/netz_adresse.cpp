/*
 * Splits a network URL into host and port and resolves the host without letting a slow resolver
 * outlast the deadline. The parsed text sits in the buffers of a netz_aufloesung, the resolution
 * reads it from there, and the address list it yields stays owned by that object. The object must
 * therefore outlive every use of the list: freeing it, or resolving with it again, releases the
 * list.
 */
#include "link/netz_adresse.h"

#include "link/leitung.h"

#include <cstdlib>
#include <cstring>
#include <new>

bool NETZ_ADRESSE(const char *geraet) {
    return std::strncmp(geraet, "rfc2217://", 10) == 0 || std::strncmp(geraet, "socket://", 9) == 0;
}

bool NETZ_URL_LESEN(const char *url, bool &rfc2217, char *host, std::size_t host_platz, char *port,
                    std::size_t port_platz) {
    const char *rest;
    if (std::strncmp(url, "rfc2217://", 10) == 0) {
        rfc2217 = true;
        rest = url + 10;
    } else if (std::strncmp(url, "socket://", 9) == 0) {
        rfc2217 = false;
        rest = url + 9;
    } else {
        return false;
    }
    const char *anfang = rest;
    const char *ende;
    const char *nach;
    if (*rest == '[') {
        anfang = rest + 1;
        ende = std::strchr(anfang, ']');
        if (ende == nullptr) {
            return false;
        }
        nach = ende + 1;
    } else {
        ende = std::strchr(anfang, ':');
        nach = ende;
        // A name or an IPv4 address has no colon of its own.
        if (ende == nullptr || std::strchr(ende + 1, ':') != nullptr) {
            return false;
        }
    }
    std::size_t laenge = static_cast<std::size_t>(ende - anfang);
    // A length equal to host_platz is refused too, as the terminator needs a place: 256 bytes hold
    // at most 255 characters.
    if (laenge == 0 || laenge >= host_platz || *nach != ':') {
        return false;
    }
    const char *ziffern = nach + 1;
    std::size_t stellen = std::strlen(ziffern);
    // strspn refuses the signs and spaces that strtol would accept, and five digits cannot
    // overflow the long.
    if (stellen == 0 || stellen > 5 || stellen >= port_platz ||
        std::strspn(ziffern, "0123456789") != stellen) {
        return false;
    }
    long nummer = std::strtol(ziffern, nullptr, 10);
    if (nummer < 1 || nummer > 65535) {
        return false;
    }
    std::memcpy(host, anfang, laenge);
    host[laenge] = '\0';
    std::memcpy(port, ziffern, stellen + 1);
    return true;
}

const struct addrinfo *NETZ_AUFLOESEN(leitung &l, netz_aufloesung &a, frist_t frist) {
    if (a.anfrage.ar_result != nullptr) {
        freeaddrinfo(a.anfrage.ar_result);
        a.anfrage.ar_result = nullptr;
    }
    a.hinweise.ai_family = AF_UNSPEC;
    a.hinweise.ai_socktype = SOCK_STREAM;
    a.hinweise.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    // The request keeps pointers into a, which the resolver reads in the background after
    // getaddrinfo_a has returned.
    a.anfrage.ar_name = a.host;
    a.anfrage.ar_service = a.port;
    a.anfrage.ar_request = &a.hinweise;
    struct gaicb *anfragen[1] = {&a.anfrage};
    int fehler = getaddrinfo_a(GAI_NOWAIT, anfragen, 1, nullptr);
    while (fehler == 0 && gai_error(&a.anfrage) == EAI_INPROGRESS) {
        const zeit_t jetzt = JETZT();
        const zeit_t rest = jetzt == ZEIT_FEHLER ? 0 : frist - jetzt;
        if (rest <= 0) {
            gai_cancel(&a.anfrage);
            LEITUNG_GRUND_SETZEN(l, "no address for '%s' within %u ms", a.host, l.nehmen_ms);
            return nullptr;
        }
        // Nanoseconds split for the call: 1500000000 gives 1 s and 500000000 ns. An early wake
        // does no harm, as the loop checks the request and the deadline again.
        struct timespec warten = {static_cast<time_t>(rest / 1000000000LL),
                                  static_cast<long>(rest % 1000000000LL)};
        gai_suspend(anfragen, 1, &warten);
    }
    if (fehler == 0) {
        fehler = gai_error(&a.anfrage);
    }
    if (fehler != 0) {
        LEITUNG_GRUND_SETZEN(l, "unknown host '%s': %s", a.host, gai_strerror(fehler));
        return nullptr;
    }
    return a.anfrage.ar_result;
}

// By malloc, as the C library's resolver is: the program needs no C++
// run time of its own.
netz_aufloesung *NETZ_AUFLOESUNG_NEU() {
    void *platz = std::calloc(1, sizeof(netz_aufloesung));
    return platz != nullptr ? ::new (platz) netz_aufloesung{} : nullptr;
}

void NETZ_AUFLOESUNG_FREIGEBEN(netz_aufloesung *a) {
    if (a == nullptr) {
        return;
    }
    if (gai_error(&a->anfrage) == EAI_INPROGRESS && gai_cancel(&a->anfrage) != EAI_CANCELED) {
        // Still being written to by the resolver: left to it, as the price
        // of a wait that ended on time.
        return;
    }
    if (a->anfrage.ar_result != nullptr) {
        freeaddrinfo(a->anfrage.ar_result);
    }
    a->~netz_aufloesung();
    std::free(a);
}
