// The card number of -r: any argument either gives the number it spells or
// ends in exactly the message that its first fault calls for.
#include "../abfangen.h"
#include "cli/movelta.h"

#include <cstdint>
#include <string>
#include <unistd.h>

static bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An argument from argv ends at its first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    optarg = text.data();

    bool stopped;
    unsigned char value = 0;
    std::string out = run_captured([&] { value = OPT_R_1(); }, stopped);

    std::size_t walked = text.size() < 100 ? text.size() : 100;
    bool digits = text.find_first_not_of("0123456789") >= walked;
    bool ok;
    if (!digits) {
        ok = stopped && starts_with(out, "Bitte nur Zahlen eingeben!\n");
    } else if (walked == 0 || walked > 3) {
        ok = stopped && starts_with(out, "Der Parameter kann max 3 Stellen haben!\n");
    } else if (std::stoul(text) > 255) {
        ok = stopped && starts_with(out, "Die Nummer der Relaiskarte darf max 255 sein!\n");
    } else {
        ok = !stopped && out.empty() && value == std::stoul(text);
    }
    if (!ok) {
        __builtin_trap();
    }
    return 0;
}
