// The soak's run: the chain, a broker, the service, every kind of client at
// once, power cuts and kill -9 restarts, until the time is up.
#include "dienstprozess.h"
#include "makler.h"
#include "prozess.h"
#include "soak.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

double jetzt() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Publishes commands (QoS 1) on the soak's broker.
class soak_sender {
  public:
    explicit soak_sender(int port) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, nullptr);
        if (m_ != nullptr && mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) {
            mosquitto_loop_start(m_);
        }
    }
    ~soak_sender() {
        if (m_ != nullptr) {
            mosquitto_disconnect(m_);
            mosquitto_loop_stop(m_, false);
            mosquitto_destroy(m_);
        }
        mosquitto_lib_cleanup();
    }
    soak_sender(const soak_sender &) = delete;
    soak_sender &operator=(const soak_sender &) = delete;
    bool senden(const std::string &thema, const std::string &text) {
        return m_ != nullptr &&
               mosquitto_publish(m_, nullptr, thema.c_str(), static_cast<int>(text.size()),
                                 text.data(), 1, false) == MOSQ_ERR_SUCCESS;
    }

  private:
    mosquitto *m_ = nullptr;
};

// The pattern of a card object ("00000101", relay 8 first) as a byte.
bool muster_byte(const std::string &muster, unsigned &byte) {
    if (muster.size() != 8) {
        return false;
    }
    byte = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (muster[i] != '0' && muster[i] != '1') {
            return false;
        }
        byte |= (muster[i] == '1' ? 1u : 0u) << (7 - i);
    }
    return true;
}

struct gemeinsam {
    const soak_plan &plan;
    std::string geraet;
    std::atomic<int> port{0};
    std::atomic<bool> halt{false};
    double bis = 0;
    std::mutex sperre;
    std::vector<soak_antwort> antworten;
    // Runs of the program through the lent line hold it shared, a restart
    // holds it alone: a program started while the service is down would
    // take the line itself, with no interlock to keep.
    std::shared_mutex leihe;

    explicit gemeinsam(const soak_plan &p) : plan(p) {}
    bool weiter() const {
        return !halt && jetzt() < bis;
    }
    void merken(soak_antwort a) {
        std::lock_guard<std::mutex> g(sperre);
        antworten.push_back(std::move(a));
    }
    // A pause of up to ms, cut short at the end.
    void pause(std::mt19937 &rng, int von_ms, int bis_ms) const {
        const int ms = std::uniform_int_distribution<int>(von_ms, bis_ms)(rng);
        const double ende = jetzt() + ms / 1000.0;
        while (weiter() && jetzt() < ende) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// An HTTP request, and what its answer says of a card.
void anfrage(gemeinsam &g, const std::string &methode, const std::string &pfad,
             const std::string &koerper, unsigned karte, unsigned relais_bit) {
    soak_antwort a;
    a.wer = "http";
    a.was = methode + " " + pfad + " " + koerper;
    a.von = jetzt();
    http_antwort h = HTTP(g.port, methode, pfad, koerper);
    a.bis = jetzt();
    a.status = h.status;
    a.erfolg = h.status == 200;
    if (a.erfolg && karte != 0) {
        if (relais_bit != 0) {
            // The value route: "0" or "1".
            if (h.koerper == "0" || h.koerper == "1") {
                a.karte = karte;
                a.maske = relais_bit;
                a.wert = h.koerper == "1" ? relais_bit : 0;
            }
        } else {
            const json j = json::parse(h.koerper, nullptr, false);
            unsigned byte = 0;
            if (j.is_object() && j.contains("pattern") && j["pattern"].is_string() &&
                muster_byte(j["pattern"].get<std::string>(), byte)) {
                a.karte = karte;
                a.maske = 0xff;
                a.wert = byte;
            }
        }
    }
    g.merken(a);
}

// A cover command, and the state its answer claims.
void rollo_anfrage(gemeinsam &g, const std::string &name, const std::string &koerper,
                   unsigned karte, unsigned auf, unsigned ab) {
    soak_antwort a;
    a.wer = "http";
    a.was = "POST /api/covers/" + name + " " + koerper;
    a.von = jetzt();
    http_antwort h = HTTP(g.port, "POST", "/api/covers/" + name, koerper);
    a.bis = jetzt();
    a.status = h.status;
    a.erfolg = h.status == 200;
    const json j = json::parse(h.koerper, nullptr, false);
    if (a.erfolg && j.is_object() && j.contains("state") && j["state"].is_string()) {
        const std::string s = j["state"].get<std::string>();
        a.karte = karte;
        a.maske = auf | ab;
        a.wert = s == "opening" ? auf : s == "closing" ? ab : 0;
    }
    g.merken(a);
}

const char *an_aus(std::mt19937 &rng) {
    return rng() % 2 ? "on" : "off";
}

// The interlock group 1/1, 1/2, the free relay 1/3, patterns and reads.
void http_gruppe(gemeinsam &g, unsigned seed) {
    std::mt19937 rng(seed);
    while (g.weiter()) {
        const unsigned r = 1 + rng() % 3;
        const std::string relais = "/api/cards/1/relays/" + std::to_string(r);
        switch (rng() % 6) {
        case 0:
        case 1:
            anfrage(g, "POST", relais, std::string(R"({"state":")") + an_aus(rng) + "\"}", 1, 0);
            break;
        case 2:
            anfrage(g, "PUT", relais + "/value", rng() % 2 ? "1" : "0", 1, 1u << (r - 1));
            break;
        case 3:
            anfrage(g, "POST", "/api/cards/1/relays/3", R"({"state":"toggle"})", 1, 0);
            break;
        case 4: {
            // Relays 8 to 4 kept; two of the group on at once is refused.
            static const char *const gruppe[] = {"00", "01", "10", "11"};
            std::string muster = std::string("xxxxx") + (rng() % 2 ? "1" : "0") + gruppe[rng() % 4];
            anfrage(g, "POST", "/api/cards/1", R"({"pattern":")" + muster + "\"}", 1, 0);
            break;
        }
        default:
            anfrage(g, "GET", "/api/cards/1", "", 0, 0);
            break;
        }
        g.pause(rng, 0, 150);
    }
}

// The covers by their own commands, and their relays by the relay routes.
void http_rollos(gemeinsam &g, unsigned seed) {
    std::mt19937 rng(seed);
    static const char *const aktionen[] = {"open", "close", "stop"};
    unsigned schritte[2] = {0, 0};
    while (g.weiter()) {
        const unsigned wahl = rng() % 10;
        if (g.plan.rollo_relais && wahl >= 8) {
            // 2/1, 2/2 (Blind) and 2/3, 2/4 (Gate).
            const unsigned r = 1 + rng() % 4;
            const std::string relais = "/api/cards/2/relays/" + std::to_string(r);
            if (rng() % 2) {
                anfrage(g, "POST", relais, std::string(R"({"state":")") + an_aus(rng) + "\"}", 2,
                        0);
            } else {
                anfrage(g, "PUT", relais + "/value", rng() % 2 ? "1" : "0", 2, 1u << (r - 1));
            }
        } else if (g.plan.rollos) {
            const bool blind = rng() % 2;
            std::string koerper;
            if (g.plan.wiederholen) {
                koerper = std::string(R"({"action":")") + aktionen[rng() % 3] + "\"}";
                if (blind && rng() % 4 == 0) {
                    koerper = R"({"position":)" + std::to_string(rng() % 101) + "}";
                }
            } else {
                // Open, stop, close, stop: never a command while its cover runs
                // that way already.
                unsigned &schritt = blind ? schritte[0] : schritte[1];
                static const char *const folge[] = {"open", "stop", "close", "stop"};
                koerper = std::string(R"({"action":")") + folge[schritt++ % 4] + "\"}";
            }
            if (blind) {
                rollo_anfrage(g, "Blind", koerper, 2, 0x01, 0x02);
            } else {
                rollo_anfrage(g, "Gate", koerper, 2, 0x04, 0x08);
            }
        }
        g.pause(rng, 100, 700);
    }
}

// Whether the service shows the relay of card 1 off, waited for 3 s at
// most: a pulse over one whose put-back is still pending would keep the
// pulsed state as its state before, and the relay on for good by request.
bool bis_aus(gemeinsam &g, unsigned relais_bit) {
    const double ende = jetzt() + 3;
    while (g.weiter() && jetzt() < ende) {
        const json j = json::parse(HTTP(g.port, "GET", "/api/cards/1").koerper, nullptr, false);
        unsigned byte = 0;
        if (j.is_object() && j.contains("pattern") && j["pattern"].is_string() &&
            muster_byte(j["pattern"].get<std::string>(), byte) && (byte & relais_bit) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Pulses on 1/5, one after another.
void http_pulse(gemeinsam &g, unsigned seed) {
    std::mt19937 rng(seed);
    while (g.weiter()) {
        if (!bis_aus(g, 0x10)) {
            continue; // still on, or not known: no pulse over it
        }
        const int ms = 100 + static_cast<int>(rng() % 401);
        anfrage(g, "POST", "/api/cards/1/relays/5",
                R"({"state":"on","for":")" + std::to_string(ms) + "ms\"}", 1, 0);
        g.pause(rng, ms + 50, ms + 400);
    }
}

// Whether the service's history shows a pulse on 1/6 from MQTT since
// the wall-clock moment seit_ms.
bool mqtt_puls_getan(gemeinsam &g, long long seit_ms) {
    const json j = json::parse(
        HTTP(g.port, "GET", "/api/history?card=1&relay=6&since=" + std::to_string(seit_ms)).koerper,
        nullptr, false);
    if (!j.is_object() || !j.contains("changes") || !j["changes"].is_array()) {
        return false;
    }
    for (const json &e : j["changes"]) {
        if (e.is_object() && e.contains("source") && e["source"].is_object() &&
            e["source"].value("kind", "") == "mqtt" &&
            e["source"].value("topic", "").find("/1/6/pulse") != std::string::npos) {
            return true;
        }
    }
    return false;
}

long long wand_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The group, the free relay, the covers and pulses on 1/6 over MQTT. A
// pulse goes out only once the last one was carried out (the history shows
// it, or 3 s went by) and has ended: MQTT says nothing of when a pulse
// lands, and one landing while the last still holds inverts its held state,
// which it then puts back: the relay on for good, as asked.
void mqtt_kunde(gemeinsam &g, int broker_port, unsigned seed) {
    std::mt19937 rng(seed);
    soak_sender s(broker_port);
    const std::string basis = "movelta/soak/";
    static const char *const rollo[] = {"OPEN", "CLOSE", "STOP"};
    double puls_frei = 0;
    long long puls_seit_ms = 0; // the last pulse's sending, until it is seen carried out
    int puls_ms = 0;
    while (g.weiter()) {
        soak_antwort a;
        a.wer = "mqtt";
        a.von = jetzt();
        std::string thema, text;
        // Looked for at every turn, so that the next pulse is not held up.
        if (puls_seit_ms != 0 &&
            (mqtt_puls_getan(g, puls_seit_ms) || wand_ms() > puls_seit_ms + 3000)) {
            puls_seit_ms = 0;
            puls_frei = jetzt() + (puls_ms + 300) / 1000.0;
        }
        switch (rng() % 5) {
        case 0:
            if (g.plan.mqtt_gruppe) {
                thema = basis + "1/" + std::to_string(1 + rng() % 2) + "/set";
                text = rng() % 2 ? "ON" : "OFF";
            }
            break;
        case 1:
            thema = basis + "1/3/set";
            text = "TOGGLE";
            break;
        case 2:
            if (g.plan.rollos && g.plan.wiederholen) {
                thema = basis + "cover/" + (rng() % 2 ? "Blind" : "Gate") + "/set";
                text = rollo[rng() % 3];
            }
            break;
        case 3:
            if (g.plan.rollos && g.plan.wiederholen) {
                thema = basis + "cover/Blind/set_position";
                text = std::to_string(rng() % 101);
            }
            break;
        default:
            if (g.plan.pulse && puls_seit_ms == 0 && jetzt() > puls_frei && bis_aus(g, 0x20)) {
                puls_ms = 100 + static_cast<int>(rng() % 401);
                thema = basis + "1/6/pulse";
                text = std::to_string(puls_ms) + "ms";
                puls_seit_ms = wand_ms() - 1;
            }
            break;
        }
        if (!thema.empty()) {
            a.was = thema + " " + text;
            a.erfolg = s.senden(thema, text);
            a.bis = jetzt();
            g.merken(a);
        }
        g.pause(rng, 50, 300);
    }
}

// Sindabor.bin through the lent line: the group and 1/4 by patterns, a
// switch of 1/4, and reads of both cards.
void leih_kunde(gemeinsam &g, unsigned seed) {
    std::mt19937 rng(seed);
    static const char *const gruppe[] = {"00", "01", "10", "11"};
    while (g.weiter()) {
        std::vector<std::string> args = {"-d", g.geraet};
        unsigned karte = 1, maske = 0, wert = 0;
        bool lesen = false;
        const unsigned wahl = rng() % 4;
        if (wahl == 0) {
            const bool r4 = rng() % 2;
            const char *gr = g.plan.gruppe_lent_auf ? gruppe[rng() % 4] : "xx";
            args.insert(args.end(),
                        {"-r", "1", "-s", std::string("xxxx") + (r4 ? "1" : "0") + "x" + gr});
            maske = 0x08 | (g.plan.gruppe_lent_auf ? 0x03 : 0);
            wert = (r4 ? 0x08 : 0) | (gr[1] == '1' ? 1 : 0) | (gr[0] == '1' ? 2 : 0);
            if (!g.plan.gruppe_lent_auf) {
                wert &= maske;
            }
        } else if (wahl == 1) {
            args.insert(args.end(), {"-r", "1", "-f", "4t"});
        } else {
            karte = wahl == 2 ? 1 : 2;
            args.insert(args.end(), {"-r", std::to_string(karte), "-g"});
            lesen = true;
        }
        soak_antwort a;
        a.wer = "lent";
        for (std::size_t i = 2; i < args.size(); ++i) {
            a.was += args[i] + " ";
        }
        run_result r;
        {
            std::shared_lock<std::shared_mutex> l(g.leihe);
            a.von = jetzt();
            r = run_movelta(args, 15000);
            a.bis = jetzt();
        }
        a.status = r.status;
        a.erfolg = r.status == 0;
        if (a.erfolg && lesen) {
            // "Relais N = ein" or "aus", one line a relay.
            unsigned byte = 0, gesehen = 0;
            for (const std::string &zeile : lines(r.out)) {
                unsigned n = 0;
                char wort[8] = {};
                if (std::sscanf(zeile.c_str(), "Relais %u = %7s", &n, wort) == 2 && n >= 1 &&
                    n <= 8) {
                    gesehen |= 1u << (n - 1);
                    byte |= std::string(wort) == "ein" ? 1u << (n - 1) : 0;
                }
            }
            if (gesehen == 0xff) {
                a.karte = karte;
                a.maske = 0xff;
                a.wert = byte;
            }
        } else if (a.erfolg && maske != 0) {
            a.karte = karte;
            a.maske = maske;
            a.wert = wert;
        }
        g.merken(a);
        g.pause(rng, 100, 500);
    }
}

} // namespace

soak_aufbau soak_standard_aufbau() {
    soak_aufbau a;
    a.gruppen = {{"interlock 1/1 1/2", {{1, 1}, {1, 2}}, 0.3},
                 {"cover Blind", {{2, 1}, {2, 2}}, 0.3},
                 {"cover Gate", {{2, 3}, {2, 4}}, 0.2}};
    // Blind: a full travel of 1.5 s and its overrun of 5 % (75 ms); Gate: no
    // travel, runs of 1 s at most.
    // Pulses are 100 to 500 ms.
    a.grenzen = {
        {"cover run", "Blind up", {2, 1}, 1.575},   {"cover run", "Blind down", {2, 2}, 1.575},
        {"cover run", "Gate up", {2, 3}, 1.0},      {"cover run", "Gate down", {2, 4}, 1.0},
        {"pulse ended", "HTTP pulse", {1, 5}, 0.5}, {"pulse ended", "MQTT pulse", {1, 6}, 0.5}};
    // Card 1: 7 and 8 (on at the start); card 2: 5 to 8 (8 on at the start).
    a.unberuehrt = {{1, 0xc0}, {2, 0xf0}};
    return a;
}

std::string soak_config_toml() {
    return "[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = \"300ms\"\n"
           "[[cover]]\nname = \"Blind\"\nup = \"2/1\"\ndown = \"2/2\"\ntravel = \"1500ms\"\n"
           "dead_time = \"300ms\"\n"
           "[[cover]]\nname = \"Gate\"\nup = \"2/3\"\ndown = \"2/4\"\nmax_run = \"1s\"\n"
           "dead_time = \"200ms\"\n";
}

soak_lauf soak_laufen(const soak_plan &plan) {
    soak_lauf lauf;
    const std::string dir = temp_dir();
    const std::string config = dir + "/soak.toml";
    const std::string zustand = dir + "/state";
    const std::string aufzeichnung = dir + "/record";
    std::ofstream(config) << soak_config_toml();
    mkdir(zustand.c_str(), 0700);

    std::unique_ptr<broker> b;
    if (plan.mqtt || plan.pulse) {
        b = std::make_unique<broker>();
    }
    std::vector<std::string> sim_args = {"-n",       "2",          "-R", "0xc0,0x80",
                                         "--record", aufzeichnung, "-T"};
    if (plan.chaos_rate > 0) {
        sim_args.insert(sim_args.end(), {"--chaos", std::to_string(plan.seed), "--chaos-rate",
                                         std::to_string(plan.chaos_rate)});
        if (!plan.chaos_kinds.empty()) {
            sim_args.insert(sim_args.end(), {"--chaos-kinds", plan.chaos_kinds});
        }
        if (plan.chaos_cmd != 0) {
            sim_args.insert(sim_args.end(), {"--fault-cmd", std::to_string(plan.chaos_cmd)});
        }
    }
    sim_process sim = start_sim(sim_args);
    std::vector<std::string> d_args = {"-d",          sim.device, "--config", config,
                                       "--state-dir", zustand,    "--poll",   plan.poll};
    if (b) {
        d_args.insert(d_args.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(b->port),
                                     "--id", "soak", "--no-discovery"});
    }
    gemeinsam g(plan);
    g.geraet = sim.device;
    lauf.anfang = jetzt();
    auto d = std::make_unique<daemon_process>(d_args);
    d->ready();
    g.port = d->port;
    g.bis = jetzt() + plan.sekunden;

    std::vector<std::thread> kunden;
    if (plan.http) {
        kunden.emplace_back(http_gruppe, std::ref(g), static_cast<unsigned>(plan.seed * 7 + 1));
    }
    if (plan.rollos || plan.rollo_relais) {
        kunden.emplace_back(http_rollos, std::ref(g), static_cast<unsigned>(plan.seed * 7 + 2));
    }
    if (plan.pulse) {
        kunden.emplace_back(http_pulse, std::ref(g), static_cast<unsigned>(plan.seed * 7 + 3));
    }
    if (b) {
        kunden.emplace_back(mqtt_kunde, std::ref(g), b->port,
                            static_cast<unsigned>(plan.seed * 7 + 4));
    }
    if (plan.leihe) {
        kunden.emplace_back(leih_kunde, std::ref(g), static_cast<unsigned>(plan.seed * 7 + 5));
    }

    // Power cuts and restarts from this thread, at random moments.
    std::mt19937 rng(static_cast<unsigned>(plan.seed * 7 + 6));
    auto naechster = [&](double von, double bis) {
        return jetzt() + std::uniform_real_distribution<double>(von, bis)(rng);
    };
    double strom = plan.stromausfall ? naechster(2, 5) : 1e300;
    double neu = plan.neustart ? naechster(3, 7) : 1e300;
    while (g.weiter()) {
        if (jetzt() >= strom) {
            kill(sim.pid, SIGUSR1);
            ++lauf.stromausfaelle;
            if (plan.fortschritt) {
                std::cerr << "soak: power cut at " << jetzt() - lauf.anfang << " s\n";
            }
            strom = naechster(2, 5);
        }
        if (jetzt() >= neu) {
            std::unique_lock<std::shared_mutex> l(g.leihe);
            const double weg = jetzt();
            d->kill9();
            lauf.log += d->log() + "--- kill -9\n";
            // As a supervisor would start it again, after a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
            d = std::make_unique<daemon_process>(d_args);
            d->ready();
            g.port = d->port;
            lauf.aus.emplace_back(weg, jetzt());
            ++lauf.neustarts;
            if (plan.fortschritt) {
                std::cerr << "soak: kill -9 at " << weg - lauf.anfang << " s, back after "
                          << jetzt() - weg << " s\n";
            }
            neu = naechster(3, 7);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g.halt = true;
    for (std::thread &t : kunden) {
        t.join();
    }
    // Every run and pulse due by now, and the line's put-backs done: the
    // longest bound and the tolerance, waited for as long as a bounded relay
    // is still on.
    const soak_aufbau aufbau = soak_standard_aufbau();
    const double letzte = jetzt() + 1.5 + aufbau.toleranz + 0.5;
    until(
        [&] {
            const std::vector<aenderung> r = aufzeichnung_lesen(aufzeichnung);
            std::map<unsigned, unsigned> byte;
            for (const aenderung &a : r) {
                byte[a.card] = a.nachher;
            }
            bool an = false;
            for (const soak_grenze &x : aufbau.grenzen) {
                an = an || (byte[x.relais.karte] & (1u << (x.relais.relais - 1))) != 0;
            }
            return !an || jetzt() > letzte;
        },
        10000);
    lauf.ende = jetzt();
    lauf.aufzeichnung = aufzeichnung_lesen(aufzeichnung);
    d->stop();
    lauf.log += d->log();
    const std::vector<std::string> rahmen = stop_sim(sim);
    // "SECONDS CODE CARD DATA CHECK": the reads and sets, by card.
    for (const std::string &z : rahmen) {
        double t = 0;
        unsigned code = 0, karte = 0;
        if (std::sscanf(z.c_str(), "%lf %x %x", &t, &code, &karte) == 3 &&
            (code == 2 || code == 3)) {
            lauf.rahmen.emplace_back(t, karte);
        }
    }
    if (!plan.behalten.empty()) {
        std::error_code fehler;
        std::filesystem::create_directories(plan.behalten, fehler);
        std::filesystem::copy_file(aufzeichnung, plan.behalten + "/record",
                                   std::filesystem::copy_options::overwrite_existing, fehler);
        std::ofstream f(plan.behalten + "/frames");
        for (const std::string &z : rahmen) {
            f << z << "\n";
        }
        std::ofstream(plan.behalten + "/moveltad.log") << lauf.log;
        std::ofstream a(plan.behalten + "/answers");
        for (const soak_antwort &x : g.antworten) {
            a << std::fixed << x.von << " " << x.bis << " " << x.wer << " " << x.status << " "
              << x.was << "\n";
        }
    }
    lauf.antworten = std::move(g.antworten);
    std::error_code weg;
    std::filesystem::remove_all(dir, weg);
    return lauf;
}
