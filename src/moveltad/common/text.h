// Folder common/: text and log helpers every floor shares. Uses nothing of
// the service.
//
// Text from outside, made safe before it goes into JSON or a log line.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool UTF8_GUELTIG(const std::string &text);

// For a log line: control characters and bytes that are not UTF-8 as \xNN,
// cut after 64 bytes of the original with "..." and its length.
std::string LOG_TEXT(const std::string &text);

// One line of the service's log, on standard error (journald takes it).
void LOG(const std::string &text);

// A JSON value as text; a string that is not UTF-8 cannot make it throw.
std::string JSON_TEXT(const nlohmann::json &j);
