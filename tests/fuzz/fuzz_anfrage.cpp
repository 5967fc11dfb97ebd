// Whatever a client sends as path and body: the readers keep their bounds
// and accept only what the API allows.
#include "moveltad/anfrage.h"

#include <cstdint>
#include <string>

static void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    // The path up to the first newline, the body after it.
    const std::size_t nl = in.find('\n');
    const std::string url = in.substr(0, nl);
    const std::string koerper = nl == std::string::npos ? "" : in.substr(nl + 1);

    pfad p;
    if (PFAD_LESEN(url, p)) {
        require(p.karten || (p.karte >= 0 && p.karte <= 255));
        require(p.relais == -1 || (p.relais >= 1 && p.relais <= 8));
        require(!p.wert || p.relais >= 1);
        require(url.rfind("/api/cards", 0) == 0);
    }
    std::string muster;
    if (MUSTER_KOERPER_LESEN(koerper, muster)) {
        require(muster.size() == 8);
        require(muster.find_first_not_of("01xtr") == std::string::npos);
    }
    char zeichen = 0;
    unsigned halten_ms = 12345;
    if (BEFEHL_KOERPER_LESEN(koerper, zeichen, halten_ms)) {
        require(zeichen == '0' || zeichen == '1' || zeichen == 't');
        require(halten_ms <= 24u * 60 * 60 * 1000);
    }
    if (WERT_KOERPER_LESEN(koerper, zeichen)) {
        require(koerper == "0" || koerper == "1");
    }
    return 0;
}
