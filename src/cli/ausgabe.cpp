#include "cli/ausgabe.h"
#include "cli/movelta.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

FILE *ausgabe = stdout;
FILE *fehler_ausgabe = stderr;

// The reason of the first write to standard output that failed.
static int ausgabe_fehler = 0;

// The longest runs print some 20 KiB; a buffer that holds them all means
// that only explicit flushes write before the end, and each one's failure
// is seen with its reason.
static char ausgabe_puffer[1 << 16];

void STANDARD_KANAELE_SICHERN() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The opposite direction: a read from 0 or a write to 1 or 2 fails.
        int neu = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (neu != fd) {
            // Without a safe descriptor the line could be given 0 to 2.
            static const char grund[] = "Sindabor.bin: cannot open /dev/null\n";
            [[maybe_unused]] ssize_t n = write(STDERR_FILENO, grund, sizeof grund - 1);
            std::_Exit(1);
        }
    }
    if (!isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, ausgabe_puffer, _IOFBF, sizeof ausgabe_puffer);
    }
}

void AUSGABE_SPUELEN() {
    if (std::fflush(ausgabe) != 0 && ausgabe_fehler == 0) {
        ausgabe_fehler = errno;
    }
}

bool AUSGABE_SCHLIESSEN() {
    AUSGABE_SPUELEN();
    bool fehler = ausgabe_fehler != 0 || std::ferror(ausgabe);
    if (close(fileno(ausgabe)) != 0 && ausgabe_fehler == 0 && errno != EBADF) {
        fehler = true;
        ausgabe_fehler = errno;
    }
    if (!fehler) {
        return true;
    }
    GRUND_MELDEN("standard output: %s",
                 ausgabe_fehler != 0 ? std::strerror(ausgabe_fehler) : "write error");
    return false;
}
