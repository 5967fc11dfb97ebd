/*
 * Finds serial ports by reading directories and links under sys and dev, and prints a line for
 * each. The outer scan walks the tty class and drops entries without a device behind them; for
 * each port left, the driver is read from a link and the two directories of stable names are
 * searched for links to it. The parts share no state: each builds its paths from sys or dev and
 * the port's name. The driver comes last on the line, after however many names were found.
 */
#include "cli/liste.h"

#include "cli/movelta.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// Drops hidden entries, and with them the . and .. that scandir() would hand over.
static int SICHTBAR(const struct dirent *e) {
    return e->d_name[0] != '.' ? 1 : 0;
}

// A tty that a driver serves; a legacy UART slot without a chip behind it
// (type 0, "unknown") is none.
static bool IST_SCHNITTSTELLE(const char *sys, const char *name) {
    char pfad[512];
    struct stat info {};
    std::snprintf(pfad, sizeof pfad, "%s/class/tty/%s/device", sys, name);
    // Virtual terminals such as tty1 have no device entry and end here.
    if (stat(pfad, &info) != 0) {
        return false;
    }
    std::snprintf(pfad, sizeof pfad, "%s/class/tty/%s/type", sys, name);
    if (FILE *typ = std::fopen(pfad, "re")) {
        int wert = -1;
        // Only a type that reads as 0 rules the port out; a missing or unreadable one leaves it
        // listed, as USB adapters need.
        bool unbekannt = std::fscanf(typ, "%d", &wert) == 1 && wert == 0;
        std::fclose(typ);
        return !unbekannt;
    }
    return true;
}

static void TREIBER_LESEN(const char *sys, const char *name, char *treiber, std::size_t platz) {
    char pfad[512];
    char ziel[512];
    std::snprintf(pfad, sizeof pfad, "%s/class/tty/%s/device/driver", sys, name);
    // readlink() writes no terminator, so one byte is kept free for it.
    ssize_t n = readlink(pfad, ziel, sizeof ziel - 1);
    if (n <= 0) {
        std::snprintf(treiber, platz, "%s", "unknown");
        return;
    }
    ziel[n] = '\0';
    const char *letzter = std::strrchr(ziel, '/');
    // Keeps the last part of the link: ../../drivers/serial8250 gives serial8250. A longer name is
    // cut to fit platz.
    std::snprintf(treiber, platz, "%.*s", static_cast<int>(platz - 1),
                  letzter != nullptr ? letzter + 1 : ziel);
}

// The names in dev/serial/ART whose link ends in the device's name.
static void NAMEN_AUSGEBEN(FILE *z, const char *dev, const char *art, const char *name) {
    char ordner[512];
    std::snprintf(ordner, sizeof ordner, "%s/serial/%s", dev, art);
    struct dirent **eintraege = nullptr;
    // If the directory is missing, n is -1 and eintraege stays null: the loop does not run and
    // free() does nothing.
    int n = scandir(ordner, &eintraege, SICHTBAR, alphasort);
    for (int i = 0; i < n; ++i) {
        char pfad[1024];
        char ziel[512];
        std::snprintf(pfad, sizeof pfad, "%s/%s", ordner, eintraege[i]->d_name);
        ssize_t laenge = readlink(pfad, ziel, sizeof ziel - 1);
        if (laenge > 0) {
            ziel[laenge] = '\0';
            const char *letzter = std::strrchr(ziel, '/');
            // Compares the whole last part, so a link to ../../ttyUSB10 does not count for
            // ttyUSB1.
            if (std::strcmp(letzter != nullptr ? letzter + 1 : ziel, name) == 0) {
                std::fprintf(z, " %s", pfad);
            }
        }
        std::free(eintraege[i]);
    }
    std::free(eintraege);
}

void SCHNITTSTELLEN_AUFLISTEN(FILE *z, const char *sys, const char *dev) {
    char ordner[512];
    std::snprintf(ordner, sizeof ordner, "%s/class/tty", sys);
    struct dirent **eintraege = nullptr;
    // Sorted as text, so ttyS10 comes before ttyS2.
    int n = scandir(ordner, &eintraege, SICHTBAR, alphasort);
    int gefunden = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = eintraege[i]->d_name;
        if (IST_SCHNITTSTELLE(sys, name)) {
            char treiber[128];
            TREIBER_LESEN(sys, name, treiber, sizeof treiber);
            std::fprintf(z, "%s/%s", dev, name);
            NAMEN_AUSGEBEN(z, dev, "by-id", name);
            NAMEN_AUSGEBEN(z, dev, "by-path", name);
            std::fprintf(z, " %s\n", treiber);
            ++gefunden;
        }
        std::free(eintraege[i]);
    }
    std::free(eintraege);
    if (gefunden == 0) {
        // Goes to the error stream, so z stays empty for a reader that counts lines.
        std::fputs("Sindabor.bin: no serial ports found\n", fehler_ausgabe);
    }
}
