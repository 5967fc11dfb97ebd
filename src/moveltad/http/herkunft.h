// Whom a request comes from, as the browser tells it: a page of another
// site, or a page on a name that only resolves to this machine.
#pragma once

#include <string>

// Whether a Host header names this machine: a loopback address or
// localhost, with any port.
bool HOST_LOKAL(const std::string &host);

// For a request that changes something: "" when the browser says it comes
// from this service's own page, or says nothing (curl, scripts), else the
// reason to refuse it. Null pointers stand for missing headers; the
// service's own origin is http:// and the Host, exactly.
std::string FREMDE_SEITE(const char *sec_fetch_site, const char *origin, const char *host);
