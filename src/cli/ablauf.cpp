#include "cli/ablauf.h"

#include "movelta.h"

#include <getopt.h>
#include <iostream>
#include <unistd.h>

unsigned char OPTIONEN_LESEN(int argc, char **argv) {
    if (argc == 1) {
        std::cout << "Bitte geben Sie die Erforderlichen Parameter ein.\n"
                     "Fuer mehr Informationen einfach \"-h\" eingeben.\n";
        std::cout << "Please specify the right parameter. For more information, specify "
                     "\"-h\".\n";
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
        {nullptr, 0, nullptr, 0},
    };
    unsigned char karte = 0;
    int option;
    while ((option = getopt_long(argc, argv, "r:s:f:ihvgd:", lange_optionen, nullptr)) != -1) {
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
        case 'v':
            std::cout << "Version: " << VERSION << "\n";
            AUSGABE_SPUELEN();
            break;
        default:
            std::cout << "Mit \"-h\" kann man sich die Hilfe anzeigen lassen.\n";
            std::cout << "You can show the help with the \"-h\" switch.\n";
            break;
        }
    }
    return karte;
}

void AUFTRAEGE_AUSFUEHREN(unsigned char karte) {
    std::cout << "COM Port: \"" << comport << "\"\n";
    if (OPT_I) {
        OPT_I_1();
        OPT_I_1();
    }
    if (!OPT_R) {
        return;
    }
    if (OPT_S) {
        OPT_S_3(karte, OPT_S_2(karte));
    }
    if (OPT_G) {
        OPT_G_1(karte);
    }
    if (OPT_F) {
        OPT_S_3(karte, OPT_F_2(karte));
    }
}
