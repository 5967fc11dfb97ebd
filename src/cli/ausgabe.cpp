// The program's two channels: its messages on standard output, the
// reasons on standard error.
#include "cli/ausgabe.h"
#include "cli/ablauf.h"
#include "cli/movelta.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

FILE *ausgabe = stdout;
FILE *fehler_ausgabe = stderr;

// Whether the run has said on standard error why it fails, and the first
// reason it gave: the cause, where later lines are its consequences.
static bool grund_gemeldet = false;
static char erster_grund[320];

static void GRUND_MERKEN(const char *text) {
    if (!grund_gemeldet) {
        std::snprintf(erster_grund, sizeof erster_grund, "%s", text);
    }
    grund_gemeldet = true;
}

void GRUND_MELDEN(const char *format, ...) {
    char text[320];
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(text, sizeof text, format, argumente);
    va_end(argumente);
    std::fprintf(fehler_ausgabe, "Sindabor.bin: %s\n", text);
    GRUND_MERKEN(text);
}

void GRUND_VERMERKEN(const char *text) {
    GRUND_MERKEN(text);
}

const char *ERSTER_GRUND() {
    return grund_gemeldet ? erster_grund : nullptr;
}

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
