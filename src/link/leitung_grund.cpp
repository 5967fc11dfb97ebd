// What every kind of line uses: the reasons and hints it reports, its
// warnings, the write that waits for room, the signals, and the hint for a
// device that this user may not open.
#include "link/leitung.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>

void LEITUNG_GRUND_SETZEN(leitung &l, const char *format, ...) {
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(l.grund, sizeof l.grund, format, argumente);
    va_end(argumente);
}

void LEITUNG_HINWEIS_SETZEN(leitung &l, const char *format, ...) {
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(l.hinweis, sizeof l.hinweis, format, argumente);
    va_end(argumente);
}

void LEITUNG_WARNEN(const leitung &l, const char *format, ...) {
    if (l.warnung == nullptr) {
        return;
    }
    // Lives only for the call below: a handler that keeps the warning must copy it.
    char text[320];
    va_list argumente;
    va_start(argumente, format);
    std::vsnprintf(text, sizeof text, format, argumente);
    va_end(argumente);
    l.warnung(text);
}

void LEITUNG_BERECHTIGUNG_HINWEISEN(leitung &l) {
    struct stat info {};
    if (stat(l.geraet, &info) != 0) {
        return;
    }
    const struct group *gruppe = getgrgid(info.st_gid);
    // No hint for group 0: joining root's group is no advice to give.
    if (gruppe != nullptr && info.st_gid != 0) {
        LEITUNG_HINWEIS_SETZEN(l,
                               "hint: the device belongs to group '%s'; join it (sudo usermod -aG "
                               "%s $USER) and log in again",
                               gruppe->gr_name, gruppe->gr_name);
    }
}

leitung_ergebnis
WARTEND_SCHREIBEN(int fd, const unsigned char *daten, std::size_t len, frist_t frist,
                  ssize_t (*schreib)(int fd, const unsigned char *daten, std::size_t len)) {
    std::size_t geschrieben = 0;
    while (geschrieben < len) {
        // A short write moves the start on: if 1 of 4 bytes went, the next call gets daten + 1 and
        // 3.
        ssize_t n = schreib(fd, daten + geschrieben, len - geschrieben);
        if (n > 0) {
            geschrieben += static_cast<std::size_t>(n);
            continue;
        }
        // A write of 0 bytes is treated like EAGAIN and waits below; errno is only looked at when
        // n is negative.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        }
        // The line's output is full or suspended: wait for room, not forever.
        struct pollfd warten = {fd, POLLOUT, 0};
        // The rest is computed anew each round, so interruptions do not stretch the deadline. Once
        // it is 0, poll only looks, and the write goes on as long as there is room.
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist, JETZT()));
        if (bereit == 0) {
            return LEITUNG_ERGEBNIS(LEITUNG_FRIST, ETIMEDOUT);
        }
        if (bereit < 0 && errno != EINTR) {
            return LEITUNG_ERGEBNIS(LEITUNG_FEHLER, errno);
        }
    }
    return {};
}

bool SIGNALE_UMLEITEN(const int *signale, std::size_t anzahl, void (*handler)(int),
                      bool nur_unbelegte) {
    bool alle = true;
    for (std::size_t i = 0; i < anzahl; ++i) {
        struct sigaction alt {};
        if (sigaction(signale[i], nullptr, &alt) != 0) {
            alle = false;
            continue;
        }
        if (alt.sa_handler == SIG_IGN || (nur_unbelegte && alt.sa_handler != SIG_DFL)) {
            continue;
        }
        // sa_flags stays 0, without SA_RESTART: a blocked call comes back with EINTR, which the
        // loops here take as a reason to try again.
        struct sigaction neu {};
        neu.sa_handler = handler;
        sigemptyset(&neu.sa_mask);
        // sigaction stands before alle, so that one failed signal does not keep the later ones
        // from being set.
        alle = sigaction(signale[i], &neu, nullptr) == 0 && alle;
    }
    return alle;
}
