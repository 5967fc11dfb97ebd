/*
 * Collects the results of a --json run in static variables and writes them as one JSON object when
 * the run ends. BERICHT_BEGINNEN points ausgabe at a memory stream, so the other parts print as
 * usual without reaching standard output. Marks set before each job let BERICHT_FEHLER cut out
 * just the failing job's messages. Results are copied as each job finishes, and BERICHT_AUSGEBEN
 * closes the stream, gives ausgabe back its old target and prints what was gathered.
 */
#include "cli/bericht.h"

#include "cli/ablauf.h"
#include "cli/auswertung.h"
#include "cli/json.h"
#include "cli/movelta.h"
#include "link/rahmen.h"
#include "relay/berechnung.h"

#include <cstdlib>
#include <cstring>

unsigned char OPT_JSON = 0;

// Standard output, while the messages go to the buffer.
static FILE *bericht_ziel = nullptr;
// Owned by the memory stream, which may move it while growing. Pointer and length are valid only
// after a flush or close, and only until the next write.
static char *puffer = nullptr;
static std::size_t puffer_laenge = 0;
// An offset and not a pointer, so it survives a move of the buffer.
static std::size_t marke = 0;

// The frames of the two scans and their verdict, as the listing judged them.
static unsigned char scans[2][RAHMEN_MAX + 1][RAHMEN_LAENGE];
static kern_scan scan_urteile[2];
static unsigned scan_anzahl = 0;

static bool status_da = false;
static unsigned char status_karte;
static unsigned char status_relais;

// The job's name is kept as a pointer and printed without escaping, so it must outlive the run's
// jobs and hold no quotes or backslashes.
struct gesetzt {
    unsigned char karte;
    unsigned char wert;
    const char *auftrag;
};
// -s, -f and the put-back of --for: three at most.
static gesetzt sets[3];
static unsigned set_anzahl = 0;

static char *fehler_text = nullptr;
static char hinweise[1024];

// Has to run before the first message, since text already printed would stand in front of the
// object. If the stream cannot be opened, ausgabe still is the old target.
void BERICHT_BEGINNEN() {
    OPT_JSON = 1;
    bericht_ziel = ausgabe;
    FILE *sammler = open_memstream(&puffer, &puffer_laenge);
    if (sammler == nullptr) {
        GRUND_MELDEN("no memory for --json");
        std::exit(STATUS_FEHLER);
    }
    ausgabe = sammler;
}

FILE *KLARTEXT() {
    return OPT_JSON ? bericht_ziel : ausgabe;
}

void BERICHT_MARKE() {
    if (OPT_JSON) {
        // Brings puffer_laenge up to date; without the flush the mark would lie too early and old
        // messages would count as the failure's.
        std::fflush(ausgabe);
        marke = puffer_laenge;
    }
}

void BERICHT_HINWEIS(const char *text) {
    // The size left, less one for the terminator, bounds the copy: hints past 1023 characters are
    // cut off.
    std::strncat(hinweise, text, sizeof hinweise - std::strlen(hinweise) - 1);
}

void BERICHT_SCAN() {
    if (!OPT_JSON || scan_anzahl == 2) {
        return;
    }
    // Copied because the second scan uses the same receive buffer. The whole array is taken, so
    // both must have the same size; the verdict tells how many frames count.
    std::memcpy(scans[scan_anzahl], empfang_erweitert_daten, sizeof scans[0]);
    scan_urteile[scan_anzahl] = scan_urteil;
    ++scan_anzahl;
}

void BERICHT_STATUS(unsigned char karte) {
    status_da = true;
    status_karte = karte;
    // Reads the receive buffer directly, so it must be called before another exchange replaces the
    // answer. A later display replaces the earlier one.
    status_relais = empfang_einfach_daten[2];
}

void BERICHT_SET(unsigned char karte, unsigned char wert, const char *auftrag) {
    if (set_anzahl < 3) {
        sets[set_anzahl++] = {karte, wert, auftrag};
    }
}

// Only the first failure is kept. If memory runs out, fehler_text stays null and the object simply
// lacks "error".
void BERICHT_FEHLER() {
    if (!OPT_JSON || fehler_text != nullptr) {
        return;
    }
    std::fflush(ausgabe);
    std::size_t laenge = puffer_laenge - marke;
    fehler_text = static_cast<char *>(std::malloc(laenge + 1));
    if (fehler_text != nullptr) {
        std::memcpy(fehler_text, puffer + marke, laenge);
        fehler_text[laenge] = '\0';
    }
}

// Sorts the frames by their judged kind. Only the first closing frame is reported as such; a
// further one counts as unknown, like cut or unreadable frames. Card, closing, closing gives one
// card, the closing object and "unknown":1.
static void SCAN_AUSGEBEN(FILE *z, const unsigned char (*rahmen)[RAHMEN_LAENGE],
                          const kern_scan &urteil) {
    std::fputs("{\"cards\":[", z);
    unsigned unbekannt = 0;
    int abschluss = -1; // the first closing frame
    // The frame index cannot decide on the comma, as the first card need not be the first frame.
    bool erste = true;
    for (unsigned i = 0; i < urteil.anzahl; ++i) {
        const unsigned char *r = rahmen[i];
        if (urteil.art[i] == SCAN_KARTE) {
            std::fprintf(z, "%s{\"position\":%u,\"address\":%u,\"info\":%u}", erste ? "" : ",",
                         i + 1, r[1], r[2]);
            erste = false;
        } else if (urteil.art[i] == SCAN_ABSCHLUSS && abschluss < 0) {
            abschluss = static_cast<int>(i);
        } else {
            ++unbekannt;
        }
    }
    std::fputs("],\"closing\":", z);
    if (abschluss < 0) {
        std::fputs("null", z);
    } else {
        std::fprintf(z, "{\"count\":%u,\"ok\":%s}", rahmen[abschluss][1],
                     urteil.stimmt[abschluss] ? "true" : "false");
    }
    std::fprintf(z, ",\"unknown\":%u}", unbekannt);
}

void BERICHT_AUSGEBEN(int status) {
    if (!OPT_JSON) {
        return;
    }
    FILE *z = bericht_ziel;
    // Closing the stream leaves puffer to be freed below. From here on ausgabe is the real output
    // again, so a second call would close that.
    std::fclose(ausgabe);
    ausgabe = z;
    std::fputs("{\"device\":", z);
    JSON_TEXT(z, comport, std::strlen(comport));
    std::fprintf(z, ",\"ok\":%s,\"exit\":%d", status == 0 ? "true" : "false", status);
    if (scan_anzahl > 0) {
        std::fputs(",\"scans\":[", z);
        for (unsigned s = 0; s < scan_anzahl; ++s) {
            if (s > 0) {
                std::fputc(',', z);
            }
            SCAN_AUSGEBEN(z, scans[s], scan_urteile[s]);
        }
        std::fputc(']', z);
    }
    if (status_da) {
        std::fprintf(z, ",\"status\":{\"card\":%u,\"relays\":[", status_karte);
        for (unsigned i = 0; i < 8; ++i) {
            // Bit 0 is the first entry: a relay byte of 5 gives true, false, true and then five
            // times false.
            bool ein = (status_relais >> i) & 1;
            std::fprintf(z, "%s%s", i ? "," : "", ein ? "true" : "false");
        }
        char muster[9];
        MUSTER_TEXT(status_relais, muster);
        std::fprintf(z, "],\"pattern\":\"%s\"}", muster);
    }
    if (set_anzahl > 0) {
        std::fputs(",\"sets\":[", z);
        for (unsigned i = 0; i < set_anzahl; ++i) {
            std::fprintf(z, "%s{\"card\":%u,\"value\":%u,\"job\":\"%s\"}", i ? "," : "",
                         sets[i].karte, sets[i].wert, sets[i].auftrag);
        }
        std::fputc(']', z);
    }
    // The English reason of a failed run, as the first line on standard error.
    const char *grund = status != 0 ? ERSTER_GRUND() : nullptr;
    // Always present, null for a good run or one that gave no reason, whereas "error" and "hints"
    // are left out when there is nothing to tell.
    std::fputs(",\"reason\":", z);
    if (grund != nullptr) {
        JSON_TEXT(z, grund, std::strlen(grund));
    } else {
        std::fputs("null", z);
    }
    if (fehler_text != nullptr) {
        std::fputs(",\"error\":", z);
        JSON_TEXT(z, fehler_text, std::strlen(fehler_text));
    }
    if (hinweise[0] != '\0') {
        std::fputs(",\"hints\":", z);
        JSON_TEXT(z, hinweise, std::strlen(hinweise));
    }
    std::fputs("}\n", z);
    std::free(puffer);
    puffer = nullptr;
}
