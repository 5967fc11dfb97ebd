/*
 * Checks outside text for UTF-8 and makes it printable for the log. UTF8_GUELTIG and LOG_TEXT both
 * step through the text by the length ZEICHEN_LAENGE returns; on 0 the first gives up, while the
 * second escapes one byte and goes on.
 */
#include "moveltad/common/text.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

// The length of the UTF-8 sequence at text[i], or 0 if it is not one.
std::size_t ZEICHEN_LAENGE(const std::string &text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    unsigned char min = 0x80, max = 0xbf; // the allowed range of the second byte
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        min = c == 0xe0 ? 0xa0 : 0x80; // overlong
        max = c == 0xed ? 0x9f : 0xbf; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        min = c == 0xf0 ? 0x90 : 0x80;
        max = c == 0xf4 ? 0x8f : 0xbf; // beyond U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (i + n > text.size() || b(i + 1) < min || b(i + 1) > max) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xbf) {
            return 0;
        }
    }
    return n;
}

constexpr std::size_t LOG_MAX = 64;

} // namespace

bool UTF8_GUELTIG(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = ZEICHEN_LAENGE(text, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string LOG_TEXT(const std::string &text) {
    std::string aus;
    const std::size_t ende = text.size() < LOG_MAX ? text.size() : LOG_MAX;
    for (std::size_t i = 0; i < ende;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = ZEICHEN_LAENGE(text, i);
        // The backslash is escaped as well, so a literal \x0a in the text cannot pass for an
        // escaped newline. A character that crosses the cut is not copied in part: with two bytes
        // starting at index 63, only the first appears, as \xNN.
        if (n == 0 || c < 0x20 || c == 0x7f || c == '\\' || i + n > ende) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            aus += hex;
            ++i;
        } else {
            aus.append(text, i, n);
            i += n;
        }
    }
    if (text.size() > LOG_MAX) {
        aus += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return aus;
}

std::string JSON_TEXT(const nlohmann::json &j) {
    // An indent of -1 keeps the output on one line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LOG(const std::string &text) {
    std::fprintf(stderr, "moveltad: %s\n", text.c_str());
}
