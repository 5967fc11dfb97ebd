// A client's address, as a key for the limits kept per address.
#pragma once

#include <string>
#include <sys/socket.h>

struct MHD_Connection;

// "127.0.0.1", "::1", ... ("" if unknown).
std::string ADRESSE_TEXT(const struct sockaddr *a);
std::string ADRESSE_TEXT(MHD_Connection *c);

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool ADRESSE_LOKAL(const struct sockaddr *a);
