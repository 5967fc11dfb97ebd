// The JSON string writer: escapes, UTF-8 kept, everything else replaced,
// and whatever the bytes, a real parser reads the result back.
#include "cli/json.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

// Gives the writer a memory stream and returns the bytes it wrote. The length is passed
// separately, so a NUL inside the text does not end it.
static std::string written(const std::string &text) {
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    JSON_TEXT(f, text.data(), text.size());
    // Closing flushes the stream and settles buf and len, so it must come before they are read.
    // The buffer outlives the stream and is freed here.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(JsonText, EscapesAndReplacements) {
    // Six ASCII characters, the escape as written in JSON, not the UTF-8 bytes of U+FFFD.
    const std::string fffd = "\\ufffd";
    struct row {
        std::string in, out;
    };
    // Each rejected byte gets its own replacement: e0 80 af gives three, while c3 followed by a
    // parenthesis gives one and keeps the parenthesis.
    for (const row &r : std::vector<row>{
             {"", "\"\""},
             {"/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
             {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
             {std::string("a\0b", 3), "\"a\\u0000b\""},
             {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
             {"\xff", "\"" + fffd + "\""},
             {"\xc3", "\"" + fffd + "\""},                                  // cut short
             {"\xc3(", "\"" + fffd + "(\""},                                // bad continuation
             {"\xc0\xaf", "\"" + fffd + fffd + "\""},                       // overlong
             {"\xe0\x80\xaf", "\"" + fffd + fffd + fffd + "\""},            // overlong
             {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},            // a surrogate
             {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""}, // past U+10FFFF
             {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},                  // U+10FFFF itself
         }) {
        EXPECT_EQ(written(r.in), r.out) << r.in;
    }
}

TEST(JsonText, AnyBytesParseBackAndValidTextUnchanged) {
    std::mt19937 rng(20261224);
    // The fixed seed repeats the same inputs on every run with the same standard library.
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(std::uniform_int_distribution<int>(0, 24)(rng), '\0');
        for (char &c : bytes) {
            // Drawn as int because the distribution is not defined for char types.
            c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        }
        nlohmann::json back = nlohmann::json::parse(written(bytes)); // throws if invalid
        ASSERT_TRUE(back.is_string());
        // Text that is valid UTF-8 comes back as it was.
        bool valid = true;
        try {
            // By default dump() throws type_error on invalid UTF-8, which makes the library the
            // judge of validity, independent of the writer.
            nlohmann::json(bytes).dump();
        } catch (const nlohmann::json::type_error &) {
            valid = false;
        }
        if (valid) {
            EXPECT_EQ(back.get<std::string>(), bytes);
        }
    }
}
