// The name under which a service lends a device node, for the tests of
// the line's socket.
#pragma once

#include "link/leihe.h"

#include <string>
#include <sys/stat.h>

// The socket a service lends the node that path names now in dir; "" if
// path leads to no node.
inline std::string socket_path(const std::string &dir, const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "";
    }
    char name[64];
    LEIH_NAME(name, sizeof name, info.st_dev, info.st_ino);
    return dir + "/" + name;
}
