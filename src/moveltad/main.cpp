// moveltad: owns one line of relay cards and serves it over HTTP.
#include "moveltad/common/text.h"
#include "moveltad/http/ereignisse.h"
#include "moveltad/http/http.h"
#include "moveltad/lend/verleih.h"
#include "moveltad/line/dienst.h"
#include "moveltad/line/rollos.h"
#include "moveltad/mqtt/mqtt.h"
#include "moveltad/settings/einstellungen.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

int main(int argc, char **argv) {
    // 1. The settings, whole, before anything opens.
    einstellungen e;
    std::string grund;
    switch (EINSTELLUNGEN_LESEN(argc, argv, e, grund)) {
    case lesen_ergebnis::fertig:
        return 0;
    case lesen_ergebnis::falsch:
        LOG(grund);
        return 2;
    case lesen_ergebnis::weiter:
        break;
    }

    // 2. The signals that end it are taken by this thread alone, so every
    //    thread started from here on leaves them blocked.
    sigset_t ende;
    sigemptyset(&ende);
    sigaddset(&ende, SIGTERM);
    sigaddset(&ende, SIGINT);
    sigaddset(&ende, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &ende, nullptr) != 0) {
        LOG("cannot block signals");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: as many as the system grants.
    struct rlimit grenze {};
    if (getrlimit(RLIMIT_NOFILE, &grenze) != 0) {
        LOG("cannot read the descriptor limit");
        return 1;
    }
    if (grenze.rlim_cur < grenze.rlim_max) {
        grenze.rlim_cur = grenze.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &grenze) != 0) {
            LOG("cannot raise the descriptor limit to its hard limit");
        }
    }

    // 3. The address, the line, then the server; ready once it serves.
    ereignis_bus bus(e.max_stroeme);
    linien_dienst linie(e);
    // Told by the line's thread until linie.beenden() below, on every path.
    rollo_dienst rollos(e, linie);
    http_dienst http(e, linie, bus, rollos);
    if (!http.binden(grund)) {
        LOG(grund);
        return 1;
    }
    mqtt_dienst mqtt(e, linie, rollos);
    linie.karte_melder = [&bus, &mqtt, &e](const karten_stand &k, const std::string &json) {
        bus.senden("card", json);
        if (e.mqtt) {
            mqtt.karte_melden(k);
        }
    };
    linie.linie_melder = [&bus, &mqtt, &e](bool online, const std::string &json) {
        bus.senden("line", json);
        if (e.mqtt) {
            mqtt.linie_melden(online);
        }
    };
    rollos.melder = [&bus, &mqtt, &e](const nlohmann::json &cover, const std::string &json) {
        bus.senden("cover", json);
        if (e.mqtt) {
            mqtt.rollo_melden(cover);
        }
    };
    linie.ereignis_melder = [&bus](const std::string &art, const std::string &json) {
        bus.senden(art, json);
    };
    linie.fehlschlag_melder = [&mqtt, &e](unsigned long n) {
        if (e.mqtt) {
            mqtt.fehlschlaege_melden(n);
        }
    };
    linie.karte_gesehen = [&rollos](const karten_stand &k) { rollos.karte_beachten(k); };
    linie.linie_gesehen = [&rollos](bool online) { rollos.linie_beachten(online); };
    // Programs on this machine reach the line through it, on whichever
    // node of the device the line holds: its socket is there before the
    // line is up on that node.
    verleih_dienst verleih(e, linie);
    linie.knoten_melder = verleih.knoten_melder();
    if (!verleih.starten(grund)) {
        LOG(grund);
    }
    rollos.laden();
    linie.starten();
    if (e.mqtt && !mqtt.starten(grund)) {
        LOG(grund);
        linie.beenden();
        return 2;
    }
    if (!http.starten(grund)) {
        LOG(grund);
        linie.beenden();
        return 1;
    }
    rollos.starten();
    LOG("serving " + e.geraet + " on http://" + e.adresse + ":" + std::to_string(e.port) + "/");
    sd_notify(0, "READY=1");

    // 4. Until told to stop: the exchange in flight is finished, waiting
    //    requests are answered, the line is put back.
    int signal = 0;
    while (sigwait(&ende, &signal) != 0) {
    }
    sd_notify(0, "STOPPING=1");
    LOG("stopping (signal " + std::to_string(signal) + ")");
    rollos.beenden();
    linie.beenden();
    verleih.beenden();
    mqtt.beenden();
    bus.beenden();
    http.beenden();
    return 0;
}
