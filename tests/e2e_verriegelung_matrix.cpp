// Interlocks whoever asks: for every group layout, every state the partner
// may be in and every client that may turn a relay on, the frames the chain
// received are held against the rules. No two relays of a group are on after
// any frame; a relay goes on no sooner than the longest dead time its groups
// give it after a partner went off; a card whose state became unknown is
// read before a set of it, or of a partner of one of its relays.
#include "dienstprozess.h"
#include "makler.h"
#include "prozess.h"
#include "rahmenlog.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;
using relais_nr = std::pair<unsigned, unsigned>; // card, relay 1-8

struct gruppe {
    std::vector<relais_nr> relais;
    double totzeit; // seconds
};

// T = 1/1 is the relay the client turns on; P its partner.
struct anordnung {
    const char *name;
    std::vector<gruppe> gruppen;
    relais_nr p;
};

const std::vector<anordnung> &anordnungen() {
    static const std::vector<anordnung> a = {
        {"OneCard", {{{{1, 1}, {1, 2}}, 0.6}}, {1, 2}},
        {"TwoCards", {{{{1, 1}, {2, 1}}, 0.6}}, {2, 1}},
        // 1/1 and 1/2 share both groups: the longer dead time holds.
        {"Overlapping", {{{{1, 1}, {1, 2}}, 0.1}, {{{1, 2}, {1, 1}, {2, 1}}, 0.7}}, {1, 2}},
    };
    return a;
}

enum class partner { on, off, unknown, off_in_dead_time, off_answer_lost };
enum class kunde { http, mqtt, lent, pattern, putback, cover };

const char *name_of(partner p) {
    switch (p) {
    case partner::on:
        return "On";
    case partner::off:
        return "Off";
    case partner::unknown:
        return "Unknown";
    case partner::off_in_dead_time:
        return "OffInTheDeadTime";
    case partner::off_answer_lost:
        return "OffWithItsAnswerLost";
    }
    return "";
}

const char *name_of(kunde k) {
    switch (k) {
    case kunde::http:
        return "Http";
    case kunde::mqtt:
        return "Mqtt";
    case kunde::lent:
        return "LentFrame";
    case kunde::pattern:
        return "Pattern";
    case kunde::putback:
        return "PulsePutBack";
    case kunde::cover:
        return "Cover";
    }
    return "";
}

std::string text_of(relais_nr r) {
    return std::to_string(r.first) + "/" + std::to_string(r.second);
}

std::string toml_of(const anordnung &a, kunde k) {
    std::string t;
    for (const gruppe &g : a.gruppen) {
        t += "[[interlock]]\nrelays = [";
        for (std::size_t i = 0; i < g.relais.size(); ++i) {
            t += (i == 0 ? "\"" : ", \"") + text_of(g.relais[i]) + "\"";
        }
        t += "]\ndead_time = \"" + std::to_string(static_cast<int>(g.totzeit * 1000)) + "ms\"\n";
    }
    if (k == kunde::cover) {
        // The cover's up relay is T; its own pair (up, down) is apart from
        // T's group.
        t += "[[cover]]\nname = \"Gate\"\nup = \"1/1\"\ndown = \"1/3\"\ntravel = \"300ms\"\n";
    }
    return t;
}

unsigned bit(unsigned relais) {
    return 1u << (relais - 1);
}

// The longest dead time of the groups that hold both relays; < 0: none does.
double totzeit(const anordnung &a, relais_nr x, relais_nr y) {
    double t = -1;
    for (const gruppe &g : a.gruppen) {
        bool hat_x = false;
        bool hat_y = false;
        for (relais_nr r : g.relais) {
            hat_x = hat_x || r == x;
            hat_y = hat_y || r == y;
        }
        if (hat_x && hat_y && g.totzeit > t) {
            t = g.totzeit;
        }
    }
    return t;
}

// What the frames did, and every rule they broke.
struct befund {
    std::map<unsigned, unsigned> karten; // the cards' relays after the last frame
    std::vector<std::string> verstoesse;
    unsigned t_an = 0; // frames that turned T on
};

// unbekannt: the index of the frame after which each card's state was not
// known to the service (its answer was spoilt).
befund pruefen(const anordnung &a, const std::vector<timed_frame> &rahmen,
               std::map<unsigned, unsigned> karten, std::map<unsigned, std::size_t> unbekannt) {
    befund b;
    std::map<relais_nr, double> aus_seit;
    std::map<unsigned, bool> offen; // unknown and not read since
    for (const auto &[karte, index] : unbekannt) {
        offen[karte] = false;
        (void)index;
    }
    for (std::size_t i = 0; i < rahmen.size(); ++i) {
        const timed_frame &f = rahmen[i];
        const unsigned code = std::stoul(f.frame.substr(0, 2), nullptr, 16);
        const unsigned karte = std::stoul(f.frame.substr(3, 2), nullptr, 16);
        auto u = unbekannt.find(karte);
        if (u != unbekannt.end() && u->second == i) {
            offen[karte] = true;
            if (code == 3) {
                // The card took the set; only its answer was lost.
                const unsigned neu = std::stoul(f.frame.substr(6, 2), nullptr, 16);
                for (unsigned r = 1; r <= 8; ++r) {
                    if ((karten[karte] & bit(r)) != 0 && (neu & bit(r)) == 0) {
                        aus_seit[{karte, r}] = f.at;
                    }
                }
                karten[karte] = neu;
            }
            continue;
        }
        if (code == 2) {
            offen[karte] = false;
            continue;
        }
        if (code != 3) {
            continue;
        }
        const unsigned alt = karten[karte];
        const unsigned neu = std::stoul(f.frame.substr(6, 2), nullptr, 16);
        if (offen[karte]) {
            b.verstoesse.push_back(f.frame + ": card " + std::to_string(karte) +
                                   " set while its state was not known");
        }
        for (unsigned r = 1; r <= 8; ++r) {
            if ((alt & bit(r)) != 0 && (neu & bit(r)) == 0) {
                aus_seit[{karte, r}] = f.at;
            }
        }
        karten[karte] = neu;
        for (unsigned r = 1; r <= 8; ++r) {
            if ((alt & bit(r)) != 0 || (neu & bit(r)) == 0) {
                continue;
            }
            const relais_nr an{karte, r};
            if (an == relais_nr{1, 1}) {
                ++b.t_an;
            }
            for (const gruppe &g : a.gruppen) {
                for (relais_nr q : g.relais) {
                    if (q == an) {
                        continue;
                    }
                    if (totzeit(a, an, q) < 0) {
                        continue;
                    }
                    if ((karten[q.first] & bit(q.second)) != 0) {
                        b.verstoesse.push_back(f.frame + ": " + text_of(an) + " on with " +
                                               text_of(q));
                    }
                    if (offen[q.first]) {
                        b.verstoesse.push_back(f.frame + ": " + text_of(an) + " on while " +
                                               text_of(q) + "'s card was not known");
                    }
                    auto aus = aus_seit.find(q);
                    const double noetig = totzeit(a, an, q);
                    if (aus != aus_seit.end() && f.at - aus->second < noetig) {
                        b.verstoesse.push_back(f.frame + ": " + text_of(an) + " on " +
                                               std::to_string(f.at - aus->second) + " s after " +
                                               text_of(q) + " went off, not " +
                                               std::to_string(noetig));
                    }
                }
            }
        }
    }
    b.karten = karten;
    return b;
}

// The index of the n-th frame (from 1) of this command for this card.
std::size_t nter(const std::vector<timed_frame> &rahmen, unsigned code, unsigned karte,
                 unsigned n) {
    char kopf[8];
    std::snprintf(kopf, sizeof kopf, "%02x %02x", code, karte);
    for (std::size_t i = 0; i < rahmen.size(); ++i) {
        if (rahmen[i].frame.compare(0, 5, kopf) == 0 && --n == 0) {
            return i;
        }
    }
    return rahmen.size();
}

json card(const daemon_process &d, unsigned n) {
    return json::parse(HTTP(d.port, "GET", "/api/cards/" + std::to_string(n)).koerper, nullptr,
                       false);
}

bool is_on(const daemon_process &d, relais_nr r) {
    const json c = card(d, r.first);
    return c.contains("pattern") && c["pattern"].is_string() &&
           c["pattern"].get<std::string>()[8 - r.second] == '1';
}

using fall = std::tuple<std::size_t, partner, kunde>;

class InterlockMatrix : public ::testing::TestWithParam<fall> {};

} // namespace

TEST_P(InterlockMatrix, FramesKeepEveryRule) {
    const anordnung &a = anordnungen()[std::get<0>(GetParam())];
    const partner zustand = std::get<1>(GetParam());
    const kunde k = std::get<2>(GetParam());
    const relais_nr t{1, 1};
    const relais_nr p = a.p;
    const bool zurueck = k == kunde::putback;
    if (k == kunde::mqtt) {
        NEED_BROKER();
    }

    // The chain: T on before a pulse's put-back; P on where the state
    // starts from on.
    std::map<unsigned, unsigned> anfang = {{1, 0}, {2, 0}};
    if (zurueck) {
        anfang[1] |= bit(t.second);
    } else if (zustand != partner::off) {
        anfang[p.first] |= bit(p.second);
    }
    std::vector<std::string> sim_args = {
        "-n", "2", "-T", "-R", std::to_string(anfang[1]) + "," + std::to_string(anfang[2])};
    // The spoilt answer, as the n-th frame of a command for P's card.
    unsigned verdorben_code = 0;
    unsigned verdorben_n = 0;
    if (zustand == partner::unknown) {
        verdorben_code = 2;
        verdorben_n = 1;
    } else if (zustand == partner::off_answer_lost) {
        verdorben_code = 3;
        // Before it: the pulse's off, if on P's card, and P's own on.
        verdorben_n = zurueck ? (p.first == 1 ? 3 : 2) : 1;
    }
    if (verdorben_code != 0) {
        sim_args.insert(sim_args.end(), {"-f", "silence", "-c", std::to_string(verdorben_code),
                                         "-C", std::to_string(p.first), "-A",
                                         std::to_string(verdorben_n - 1), "-N", "1"});
    }
    sim_process sim = start_sim(sim_args);
    const std::string cfg = temp_dir() + "/matrix.toml";
    std::ofstream(cfg) << toml_of(a, k);
    std::unique_ptr<broker> b;
    // A state directory keeps the journal of the last offs: a partner off
    // at the start went off long ago.
    std::vector<std::string> args = {"-d", sim.device, "--poll", "0",           "--trust",
                                     "1h", "--config", cfg,      "--state-dir", temp_dir()};
    if (k == kunde::mqtt) {
        b = std::make_unique<broker>();
        args.insert(args.end(),
                    {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(b->port), "--id", "matrix"});
    }
    daemon_process d(args);
    ASSERT_TRUE(d.ready()) << d.log();
    if (k == kunde::mqtt) {
        SERVING(b->port, "movelta/matrix");
    }
    const std::string p_pfad =
        "/api/cards/" + std::to_string(p.first) + "/relays/" + std::to_string(p.second) + "/value";

    // A pulse turns T off for a while; P takes its state meanwhile.
    if (zurueck) {
        const http_antwort puls =
            HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"off","for":"1s"})");
        ASSERT_EQ(puls.status, 200) << puls.koerper;
    }
    switch (zustand) {
    case partner::on:
        if (zurueck) {
            ASSERT_EQ(HTTP(d.port, "PUT", p_pfad, "1").status, 200);
        }
        break;
    case partner::off:
    case partner::unknown:
        break;
    case partner::off_in_dead_time:
        if (zurueck) {
            ASSERT_EQ(HTTP(d.port, "PUT", p_pfad, "1").status, 200);
        }
        ASSERT_EQ(HTTP(d.port, "PUT", p_pfad, "0").status, 200);
        break;
    case partner::off_answer_lost:
        if (zurueck) {
            ASSERT_EQ(HTTP(d.port, "PUT", p_pfad, "1").status, 200);
        }
        EXPECT_NE(HTTP(d.port, "PUT", p_pfad, "0").status, 200);
        break;
    }

    // The client asks for T on.
    // Sequenced clients end with T turned on and P off; a lent frame is
    // checked as it comes, so what would break a rule is refused.
    bool soll_an = true;
    switch (k) {
    case kunde::http: {
        const http_antwort r = HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1");
        EXPECT_EQ(r.status, 200) << r.koerper;
        break;
    }
    case kunde::pattern: {
        const http_antwort r = HTTP(d.port, "POST", "/api/cards/1", R"({"pattern":"xxxxxxx1"})");
        EXPECT_EQ(r.status, 200) << r.koerper;
        break;
    }
    case kunde::mqtt:
        senden(b->port, "movelta/matrix/1/1/set", "ON");
        EXPECT_TRUE(until([&] { return is_on(d, t); })) << d.log();
        break;
    case kunde::lent: {
        const run_result r = run_movelta({"-d", sim.device, "-r", "1", "-s", "xxxxxxx1"});
        // Unknown, P is found on.
        soll_an = zustand == partner::off;
        EXPECT_EQ(r.status, soll_an ? 0 : 1) << r.err << d.log();
        break;
    }
    case kunde::cover: {
        const http_antwort r = HTTP(d.port, "POST", "/api/covers/Gate", R"({"action":"open"})");
        EXPECT_EQ(r.status, 200) << r.koerper;
        EXPECT_TRUE(until([&] {
            const json c =
                json::parse(HTTP(d.port, "GET", "/api/covers/Gate").koerper, nullptr, false);
            return c["state"] == "open";
        })) << d.log();
        break;
    }
    case kunde::putback:
        // Not put back over a partner that is on: the pulse's hold ends
        // there. Within a partner's dead time it waits for its end.
        soll_an = zustand != partner::on;
        if (soll_an) {
            EXPECT_TRUE(until([&] { return is_on(d, t); })) << d.log();
        } else {
            EXPECT_TRUE(until([&] {
                return d.log().find("relay 1 not put back") != std::string::npos;
            })) << d.log();
        }
        break;
    }
    EXPECT_EQ(d.stop(), 0);
    const std::vector<timed_frame> rahmen = timed(stop_sim(sim));

    std::map<unsigned, std::size_t> unbekannt;
    if (verdorben_code != 0) {
        unbekannt[p.first] = nter(rahmen, verdorben_code, p.first, verdorben_n);
        ASSERT_LT(unbekannt[p.first], rahmen.size()) << "the spoilt frame never came";
    }
    const befund f = pruefen(a, rahmen, anfang, unbekannt);
    std::string alle;
    for (const timed_frame &r : rahmen) {
        alle += std::to_string(r.at) + " " + r.frame + "\n";
    }
    EXPECT_TRUE(f.verstoesse.empty()) << ::testing::PrintToString(f.verstoesse) << "\n" << alle;
    // What the client asked for was done, or refused whole.
    EXPECT_EQ(f.t_an, soll_an ? 1u : 0u) << alle;
    const bool cover_lief = k == kunde::cover;
    EXPECT_EQ((f.karten.at(1) & bit(1)) != 0, soll_an && !cover_lief) << alle;
    const bool p_an = (f.karten.at(p.first) & bit(p.second)) != 0;
    // P stays on only where nothing was done; it was on from the start but
    // before a pulse.
    const bool p_war_an = zustand == partner::on || (zustand == partner::unknown && !zurueck);
    EXPECT_EQ(p_an, !soll_an && p_war_an) << alle;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InterlockMatrix,
    ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2}),
                       ::testing::Values(partner::on, partner::off, partner::unknown,
                                         partner::off_in_dead_time, partner::off_answer_lost),
                       ::testing::Values(kunde::http, kunde::mqtt, kunde::lent, kunde::pattern,
                                         kunde::putback, kunde::cover)),
    [](const ::testing::TestParamInfo<fall> &i) {
        return std::string(anordnungen()[std::get<0>(i.param)].name) +
               name_of(std::get<1>(i.param)) + name_of(std::get<2>(i.param));
    });
