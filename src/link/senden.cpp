#include "link/leitung.h"
#include "movelta.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

int SENDEN(const unsigned char *daten, unsigned len) {
    // Discarding input here, just before the frame goes out, drops stale bytes
    // (surplus of an earlier answer) without risking the answer to this frame.
    int fd = LEITUNG_OEFFNEN(0, true);
    // The line is set up now; a blocking write cannot stall on the carrier.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    unsigned geschrieben = 0;
    while (geschrieben < len) {
        ssize_t n = write(fd, daten + geschrieben, len - geschrieben);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int fehler = errno;
            std::cout << "Fehler beim Senden!\n";
            LEITUNG_GRUND_MELDEN(std::strerror(fehler));
            ENDE_FEHLER();
        }
        geschrieben += static_cast<unsigned>(n);
    }
    return 1;
}
