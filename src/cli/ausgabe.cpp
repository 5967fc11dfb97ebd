#include "cli/ausgabe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

void STANDARD_KANAELE_SICHERN() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The opposite direction: a read from 0 or a write to 1 or 2 fails.
        int neu = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (neu != fd) {
            // Without a safe descriptor the line could be given 0 to 2.
            std::_Exit(1);
        }
    }
}

bool AUSGABE_SCHLIESSEN() {
    std::cout.flush();
    bool frueher = std::cout.fail() || std::ferror(stdout);
    int fehler = 0;
    // A failed write leaves its bytes in the buffer, so this repeats it and
    // gives its reason.
    if (std::fflush(stdout) != 0) {
        fehler = errno;
    }
    if (close(STDOUT_FILENO) != 0 && fehler == 0 && errno != EBADF) {
        fehler = errno;
    }
    if (fehler == 0 && !frueher) {
        return true;
    }
    std::cerr << "Sindabor.bin: standard output: "
              << (fehler != 0 ? std::strerror(fehler) : "write error") << "\n";
    return false;
}
