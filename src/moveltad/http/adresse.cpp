/*
 * Turns a client's socket address into text and tells whether it is a loopback address. The
 * overload for a connection asks libmicrohttpd for the address and passes it on. IPv4 and IPv6 are
 * handled; a null pointer or another family gives "" or false.
 */
#include "moveltad/http/adresse.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

std::string ADRESSE_TEXT(const struct sockaddr *a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a == nullptr) {
        return "";
    }
    if (a->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string ADRESSE_TEXT(MHD_Connection *c) {
    const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return i != nullptr ? ADRESSE_TEXT(i->client_addr) : "";
}

bool ADRESSE_LOKAL(const struct sockaddr *a) {
    if (a == nullptr) {
        return false;
    }
    if (a->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(a);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a);
        // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first octet.
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
    }
    return false;
}
