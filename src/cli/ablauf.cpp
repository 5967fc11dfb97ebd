#include "cli/ablauf.h"

#include "cli/bericht.h"
#include "cli/halten.h"
#include "cli/liste.h"
#include "cli/movelta.h"
#include "cli/spur.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

static const char *const HINWEIS_ZEILEN = "Mit \"-h\" kann man sich die Hilfe anzeigen lassen.\n"
                                          "You can show the help with the \"-h\" switch.\n";

// What the parser found wrong that lets the run go on, told once it is done.
static void AUFRUF_PRUEFEN(int argc, char **argv) {
    for (int i = optind; i < argc; ++i) {
        GRUND_MELDEN("unexpected operand '%s'", argv[i]);
        STATUS_MERKEN(STATUS_AUFRUF);
    }
    if (OPT_FOR && !(OPT_S || OPT_F)) {
        GRUND_MELDEN("--for needs a set job to hold (-s or -f)");
        ENDE_FEHLER_AUFRUF();
    }
    if (!OPT_R && (OPT_S || OPT_G || OPT_F)) {
        GRUND_MELDEN("no card number (-r N) for%s%s%s", OPT_S ? " -s" : "", OPT_G ? " -g" : "",
                     OPT_F ? " -f" : "");
        STATUS_MERKEN(STATUS_AUFRUF);
    }
}

// GNU-style aliases of the short options; each does what its letter does.
static const struct option lange_optionen[] = {
    {"device", required_argument, nullptr, 'd'},
    {"card", required_argument, nullptr, 'r'},
    {"set", required_argument, nullptr, 's'},
    {"switch", required_argument, nullptr, 'f'},
    {"get", no_argument, nullptr, 'g'},
    {"init", no_argument, nullptr, 'i'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"for", required_argument, nullptr, OPTION_FOR},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"trace", no_argument, nullptr, OPTION_TRACE},
    {"list", no_argument, nullptr, OPTION_LIST},
    {nullptr, 0, nullptr, 0},
};

static const char *const optionen_kurz = "r:s:f:ihvgd:";

// Whether --json is given, by the parser's own rules (abbreviations, option
// arguments, "--", POSIXLY_CORRECT), before any option acts: it changes
// where messages go. The same parse as the real one, silent, so that an
// operand that reads "--json" stays an operand.
static bool JSON_GEWUENSCHT(int argc, char **argv) {
    char folge[32] = ":";
    std::strncat(folge, optionen_kurz, sizeof folge - 2);
    bool gewuenscht = false;
    int alt_opterr = opterr;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, folge, lange_optionen, nullptr)) != -1) {
        gewuenscht = gewuenscht || option == OPTION_JSON;
    }
    opterr = alt_opterr;
    // The real parse starts afresh.
    optind = 0;
    return gewuenscht;
}

static void VERMERKEN_FALSCHE_OPTION(char **argv) {
    char text[160];
    std::snprintf(text, sizeof text, "unknown option or missing argument: '%s'",
                  optind > 0 ? argv[optind - 1] : "");
    GRUND_VERMERKEN(text);
}

unsigned char OPTIONEN_LESEN(int argc, char **argv) {
    if (JSON_GEWUENSCHT(argc, argv)) {
        BERICHT_BEGINNEN();
    }
    if (argc == 1) {
        std::fputs("Bitte geben Sie die Erforderlichen Parameter ein.\n"
                   "Fuer mehr Informationen einfach \"-h\" eingeben.\n"
                   "Please specify the right parameter. For more information, specify \"-h\".\n",
                   ausgabe);
        GRUND_MELDEN("no options given; -h shows the help");
        STATUS_MERKEN(STATUS_AUFRUF);
    }
    unsigned char karte = 0;
    int option;
    while ((option = getopt_long(argc, argv, optionen_kurz, lange_optionen, nullptr)) != -1) {
        switch (option) {
        case 'd':
            OPT_D_1();
            break;
        case 'r':
            karte = OPT_R_1();
            OPT_R = 1;
            break;
        case 's':
            OPT_S_1();
            OPT_S = 1;
            break;
        case 'f':
            OPT_F_1();
            OPT_F = 1;
            break;
        case 'g':
            OPT_G = 1;
            break;
        case 'i':
            OPT_I = 1;
            break;
        case 'h':
            HILFE();
            break;
        case OPTION_FOR:
            OPT_FOR_1();
            OPT_FOR = 1;
            break;
        case OPTION_JSON:
            break;
        case OPTION_TRACE:
            SPUR_BEGINNEN();
            break;
        case OPTION_LIST:
            SCHNITTSTELLEN_AUFLISTEN(KLARTEXT(), "/sys", "/dev");
            LAUF_BEENDEN(STATUS_OK);
        case 'v':
            std::fprintf(KLARTEXT(), "Version: %s\n", VERSION);
            AUSGABE_SPUELEN();
            break;
        default:
            // The parser has said what is wrong on standard error.
            if (OPT_JSON) {
                BERICHT_HINWEIS(HINWEIS_ZEILEN);
            } else {
                std::fputs(HINWEIS_ZEILEN, ausgabe);
            }
            VERMERKEN_FALSCHE_OPTION(argv);
            STATUS_MERKEN(STATUS_AUFRUF);
            break;
        }
    }
    AUFRUF_PRUEFEN(argc, argv);
    return karte;
}

// -i: the scan twice, each listed.
static void SCANNEN() {
    for (int scan = 0; scan < 2 && HALTEN_SIGNAL() == 0; ++scan) {
        BERICHT_MARKE();
        OPT_I_1();
        BERICHT_SCAN();
    }
}

// One set job: the value sent and confirmed, noted for --for first.
static void SETZEN(unsigned char karte, unsigned char aktuell, unsigned char wert,
                   const char *auftrag) {
    HALTEN_MERKEN(karte, aktuell, wert);
    OPT_S_3(karte, wert);
    BERICHT_SET(karte, wert, auftrag);
}

// A signal while the jobs run with --for: no further set, but the relays
// already switched go back.
static void MUSTER_SETZEN(unsigned char karte) {
    if (HALTEN_SIGNAL() != 0) {
        return;
    }
    BERICHT_MARKE();
    unsigned char aktuell = OPT_FOR || OPT_S_BRAUCHT_STATUS() ? GET_STATUS(karte) : 0;
    SETZEN(karte, aktuell, OPT_S_2(aktuell), "s");
}

static void STATUS_ZEIGEN(unsigned char karte) {
    if (HALTEN_SIGNAL() != 0) {
        return;
    }
    BERICHT_MARKE();
    OPT_G_1(karte);
    BERICHT_STATUS(karte);
}

// Asked for 'x' too: the unchanged byte is set and confirmed like any other.
static void RELAIS_SCHALTEN(unsigned char karte) {
    if (HALTEN_SIGNAL() != 0) {
        return;
    }
    BERICHT_MARKE();
    unsigned char aktuell = GET_STATUS(karte);
    SETZEN(karte, aktuell, OPT_F_2(aktuell), "f");
}

// The card's jobs in their order, and the hold after them.
static void SETZEN_UND_ZEIGEN(unsigned char karte) {
    if (OPT_S) {
        MUSTER_SETZEN(karte);
    }
    if (OPT_G) {
        STATUS_ZEIGEN(karte);
    }
    if (OPT_F) {
        RELAIS_SCHALTEN(karte);
    }
    if (OPT_FOR) {
        HALTEN();
    }
}

void AUFTRAEGE_AUSFUEHREN(unsigned char karte) {
    std::fprintf(ausgabe, "COM Port: \"%s\"\n", comport);
    LINIE_EINRICHTEN();
    BERICHT_MARKE();
    // Every argument is checked before the first frame goes out.
    if (OPT_R && OPT_S) {
        OPT_S_PRUEFEN();
    }
    if (OPT_R && OPT_F) {
        OPT_F_PRUEFEN();
    }
    // A hold, and a report that must still be printed, end at a signal
    // between two exchanges instead of at once.
    const bool geordnet = OPT_FOR || OPT_JSON;
    if (geordnet) {
        HALTEN_VORBEREITEN();
    }
    if (OPT_I) {
        SCANNEN();
    }
    if (OPT_R) {
        SETZEN_UND_ZEIGEN(karte);
    }
    if (geordnet) {
        HALTEN_ENDE_MELDEN();
    }
}
