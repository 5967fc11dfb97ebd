// scripts/soak: a long soak of the service, and what it checked.
//   movelta-soak SECONDS SEED [--kinds LIST] [--rate PCT] [--without CLIENT]...
//                [--only-cmd N] [--poll D] [--keep DIR]
// CLIENT: power, restart, http, mqtt, mqtt-group, covers, cover-relays,
// cover-repeats, pulses, lent, lent-group. --only-cmd N spoils only the
// answers to command N (1 scan, 2 read, 3 set). Exit status 1 when a rule
// broke, 2 for a bad command line.
#include "soak.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool ohne(soak_plan &p, const std::string &was) {
    struct eintrag {
        const char *name;
        bool soak_plan::*feld;
    };
    static const eintrag tabelle[] = {
        {"power", &soak_plan::stromausfall},
        {"restart", &soak_plan::neustart},
        {"http", &soak_plan::http},
        {"mqtt", &soak_plan::mqtt},
        {"mqtt-group", &soak_plan::mqtt_gruppe},
        {"covers", &soak_plan::rollos},
        {"cover-relays", &soak_plan::rollo_relais},
        {"cover-repeats", &soak_plan::wiederholen},
        {"pulses", &soak_plan::pulse},
        {"lent", &soak_plan::leihe},
        {"lent-group", &soak_plan::gruppe_lent_auf},
    };
    for (const eintrag &e : tabelle) {
        if (was == e.name) {
            p.*e.feld = false;
            return true;
        }
    }
    return false;
}

[[noreturn]] void falsch(const std::string &grund) {
    std::cerr << "movelta-soak: " << grund
              << "\nUsage: movelta-soak SECONDS SEED [--kinds LIST] [--rate PCT] "
                 "[--without CLIENT]... [--only-cmd N] [--poll D] [--keep DIR]\n";
    std::exit(2);
}

unsigned long zahl(const char *text, unsigned long max, const char *was) {
    char *ende = nullptr;
    const unsigned long v = std::strtoul(text, &ende, 10);
    if (*text == '\0' || *text == '-' || *ende != '\0' || v > max) {
        falsch(std::string("bad ") + was + " '" + text + "'");
    }
    return v;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        falsch("needs SECONDS and SEED");
    }
    soak_plan plan;
    plan.sekunden = static_cast<double>(zahl(argv[1], 86400, "number of seconds"));
    plan.seed = zahl(argv[2], 0xFFFFFFFFul, "seed");
    if (plan.seed == 0) {
        falsch("the seed must not be 0");
    }
    plan.fortschritt = true;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            falsch("'" + a + "' needs a value");
        }
        const char *wert = argv[++i];
        if (a == "--kinds") {
            plan.chaos_kinds = wert;
        } else if (a == "--keep") {
            plan.behalten = wert;
        } else if (a == "--poll") {
            plan.poll = wert;
        } else if (a == "--only-cmd") {
            plan.chaos_cmd = static_cast<unsigned>(zahl(wert, 3, "command"));
        } else if (a == "--rate") {
            plan.chaos_rate = static_cast<unsigned>(zahl(wert, 100, "rate"));
        } else if (a != "--without" || !ohne(plan, wert)) {
            falsch("unknown '" + a + " " + wert + "'");
        }
    }
    const soak_lauf lauf = soak_laufen(plan);
    const std::vector<soak_regel> regeln = soak_pruefen(soak_standard_aufbau(), lauf);
    soak_bericht(std::cout, plan, lauf, regeln, 20);
    for (const soak_regel &r : regeln) {
        if (!r.brueche.empty()) {
            return 1;
        }
    }
    return 0;
}
