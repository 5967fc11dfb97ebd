#include "link/leitung.h"

#include "movelta.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

void LEITUNG_GRUND_MELDEN(const char *grund) {
    std::cerr << "Sindabor.bin: " << comport << ": " << grund << "\n";
}

static void OEFFNEN_GRUND_MELDEN(int fehler) {
    LEITUNG_GRUND_MELDEN(std::strerror(fehler));
    if (fehler != EACCES) {
        return;
    }
    struct stat info {};
    if (stat(comport, &info) != 0) {
        return;
    }
    const struct group *gruppe = getgrgid(info.st_gid);
    if (gruppe != nullptr && info.st_gid != 0) {
        std::cerr << "Sindabor.bin: hint: the device belongs to group '" << gruppe->gr_name
                  << "'; join it (sudo usermod -aG " << gruppe->gr_name
                  << " $USER) and log in again\n";
    }
}

static void LEITUNG_EINSTELLEN(int fd, unsigned char vmin, bool eingang_verwerfen) {
    struct termios einstellung;
    std::memset(&einstellung, 0, sizeof einstellung);
    einstellung.c_iflag = IGNPAR;
    einstellung.c_oflag = 0;
    einstellung.c_cflag = CS8 | CREAD | CLOCAL;
    einstellung.c_lflag = 0;
    cfsetispeed(&einstellung, B19200);
    cfsetospeed(&einstellung, B19200);
    einstellung.c_cc[VMIN] = vmin;
    einstellung.c_cc[VTIME] = 0;
    if (eingang_verwerfen) {
        tcflush(fd, TCIFLUSH);
    }
    tcsetattr(fd, TCSANOW, &einstellung);
}

bool LEITUNG_LATENZ_SENKEN(int fd) {
    struct serial_struct seriell {};
    if (ioctl(fd, TIOCGSERIAL, &seriell) != 0) {
        return false;
    }
    if (seriell.flags & ASYNC_LOW_LATENCY) {
        return true;
    }
    seriell.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &seriell) == 0;
}

// The descriptor that holds the run's lock on the line; -1 until taken.
static int sperre_fd = -1;

// Two runs on one line would interleave frames and read each other's
// answers, so the first serial operation takes the line for the whole run.
static void LEITUNG_SPERREN(int fd) {
    frist_t frist = FRIST_AB_JETZT(2000000);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int fehler = errno;
        if ((fehler != EWOULDBLOCK && fehler != EINTR) || FRIST_REST_MS(frist) == 0) {
            if (fehler != EWOULDBLOCK) {
                LEITUNG_GRUND_MELDEN(std::strerror(fehler));
            }
            std::cout << "Die Schnittstelle \"" << comport << "\" ist belegt!\n";
            ENDE_FEHLER();
        }
        usleep(2000);
    }
    sperre_fd = fd;
}

int LEITUNG_OEFFNEN(unsigned char vmin, bool eingang_verwerfen) {
    int fd = open(comport, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int fehler = errno;
        std::cout << "Fehler beim oeffnen von \"" << comport << "\"!\n";
        OEFFNEN_GRUND_MELDEN(fehler);
        ENDE_FEHLER();
    }
    if (sperre_fd < 0) {
        LEITUNG_SPERREN(fd);
        // Once per run is enough: the flag belongs to the port.
        LEITUNG_LATENZ_SENKEN(fd);
    }
    LEITUNG_EINSTELLEN(fd, vmin, eingang_verwerfen);
    return fd;
}

// Why the last read failed, kept for the report after the wait.
static int lese_fehler = 0;

long LEITUNG_LESEN(int fd, unsigned char *ziel, std::size_t max, frist_t frist) {
    for (;;) {
        struct pollfd warten = {fd, POLLIN, 0};
        int bereit = poll(&warten, 1, FRIST_REST_MS(frist));
        if (bereit < 0) {
            if (errno == EINTR) {
                continue;
            }
            lese_fehler = errno;
            return LESEN_FEHLER;
        }
        if (bereit == 0) {
            return LESEN_FRIST_UM;
        }
        ssize_t n = read(fd, ziel, max);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return LESEN_ENDE;
        }
        if (errno != EAGAIN && errno != EINTR) {
            lese_fehler = errno;
            return LESEN_FEHLER;
        }
        if (FRIST_REST_MS(frist) == 0) {
            return LESEN_FRIST_UM;
        }
    }
}

void LEITUNG_ENDE_MELDEN(long ergebnis) {
    if (ergebnis == LESEN_ENDE) {
        LEITUNG_GRUND_MELDEN("the line hung up");
    } else if (ergebnis == LESEN_FEHLER) {
        LEITUNG_GRUND_MELDEN(std::strerror(lese_fehler));
    }
}
