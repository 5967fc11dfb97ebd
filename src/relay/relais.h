// A relay in the card's byte and in a pattern: relay r (1 to 8) is bit
// r - 1, and the pattern names relay 8 first.
#pragma once

#include <cstddef>

// Whether relay r is on in the byte.
constexpr bool RELAIS_AN(unsigned byte, int r) {
    return ((byte >> (r - 1)) & 1U) != 0;
}

// Relay r's bit in the byte.
constexpr unsigned char RELAIS_BIT(int r) {
    return static_cast<unsigned char>(1U << (r - 1));
}

// Relay r's character in a pattern of 8.
constexpr std::size_t MUSTER_STELLE(int r) {
    return static_cast<std::size_t>(8 - r);
}

// The pattern that leaves every relay as it is.
constexpr const char MUSTER_LASSEN[] = "xxxxxxxx";
