/*
 * Opens the file, checks the open descriptor and not the path, and hands out the first line that
 * isn't blank, without the blanks around it. The checks and the reading share one flag of failure,
 * a reason in grund, which must therefore be empty when the call is made.
 */
#include "moveltad/settings/geheimnis.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool GEHEIMNIS_LESEN(const std::string &option, const std::string &pfad, std::string &geheimnis,
                     std::string &grund) {
    // Not blocking: a FIFO must not hold the start.
    int fd = open(pfad.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
        if (errno == EACCES) {
            grund += " (under systemd, LoadCredential=token: hands the service its token)";
        }
        return false;
    }
    struct stat info {};
    std::string text;
    if (fstat(fd, &info) != 0) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        grund = option + ": " + pfad + " is not a regular file";
    } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // One bit for group or others is enough: 0640 is refused, 0600 and 0400 pass.
        grund = option + ": " + pfad + " may be read by its group or others; chmod 600 it";
    } else {
        char puffer[4096];
        ssize_t n;
        while ((n = read(fd, puffer, sizeof puffer)) > 0 && text.size() < 65536) {
            text.append(puffer, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
        }
    }
    if (close(fd) != 0 && grund.empty()) {
        grund = option + ": cannot read " + pfad + ": " + std::strerror(errno);
    }
    if (!grund.empty()) {
        return false;
    }
    // The BOM goes first, as it is no blank and would stop the search for the first character.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
        text.erase(0, 3);
    }
    const char *leer = " \t\r\n";
    // "\n  abc \nnote" becomes "abc \nnote", then "abc ", then "abc".
    const std::size_t anfang = text.find_first_not_of(leer);
    text = anfang == std::string::npos ? "" : text.substr(anfang);
    text = text.substr(0, text.find_first_of("\r\n"));
    // When text is empty, find_last_not_of gives npos, and npos + 1 is 0, so erase(0) has nothing
    // to remove and the check below reports it.
    text.erase(text.find_last_not_of(leer) + 1);
    if (text.empty()) {
        grund = option + ": " + pfad + " holds nothing";
        return false;
    }
    geheimnis = text;
    return true;
}
