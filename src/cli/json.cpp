#include "cli/json.h"

// Length of the valid UTF-8 sequence at text (at most rest bytes), 0 if the
// bytes there are none: no overlong forms, no surrogates, nothing past U+10FFFF.
static std::size_t UTF8_LAENGE(const unsigned char *text, std::size_t rest) {
    unsigned char c = text[0];
    std::size_t laenge;
    unsigned char min = 0x80;
    unsigned char max = 0xBF;
    // 0xC0 and 0xC1 are left out because they could begin only overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        laenge = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        laenge = 3;
        // The second byte carries the limits: E0 80 would be overlong, ED A0 a surrogate.
        min = c == 0xE0 ? 0xA0 : 0x80;
        max = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        laenge = 4;
        min = c == 0xF0 ? 0x90 : 0x80;
        // F4 90 would already be U+110000.
        max = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so that text[1] is not read past the end.
    if (rest < laenge || text[1] < min || text[1] > max) {
        return 0;
    }
    for (std::size_t i = 2; i < laenge; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return laenge;
}

void JSON_TEXT(FILE *ziel, const char *text, std::size_t laenge) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    std::fputc('"', ziel);
    for (std::size_t i = 0; i < laenge;) {
        unsigned char c = t[i];
        if (c >= 0x80) {
            std::size_t folge = UTF8_LAENGE(t + i, laenge - i);
            if (folge == 0) {
                // Moves on by one byte, so the next one is judged afresh: E2 82 followed by A
                // gives two replacements and then A.
                std::fputs("\\ufffd", ziel);
                ++i;
            } else {
                std::fwrite(t + i, 1, folge, ziel);
                i += folge;
            }
            continue;
        }
        switch (c) {
        case '"':
            std::fputs("\\\"", ziel);
            break;
        case '\\':
            std::fputs("\\\\", ziel);
            break;
        case '\n':
            std::fputs("\\n", ziel);
            break;
        case '\t':
            std::fputs("\\t", ziel);
            break;
        case '\r':
            std::fputs("\\r", ziel);
            break;
        case '\b':
            std::fputs("\\b", ziel);
            break;
        case '\f':
            std::fputs("\\f", ziel);
            break;
        default:
            if (c < 0x20) {
                std::fprintf(ziel, "\\u%04x", c);
            } else {
                std::fputc(c, ziel);
            }
        }
        ++i;
    }
    std::fputc('"', ziel);
}
