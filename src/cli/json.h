// JSON text for --json: strings escaped so that any bytes, invalid UTF-8
// included, give valid JSON.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes text as a JSON string with its quotes. Valid UTF-8 is kept as it
// is; each byte that is not part of a valid sequence becomes U+FFFD.
void JSON_TEXT(FILE *ziel, const char *text, std::size_t laenge);
