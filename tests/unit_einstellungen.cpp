// The service's settings: TOML's own types in the config file, and the one
// table of keys that --help, the man page and the example file agree with.
#include "moveltad/settings/einstellungen.h"
#include "moveltad/settings/schluessel.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened yields an empty string and no error, so callers have to notice that
// themselves, as the check on the example file does.
std::string LESEN(const std::string &pfad) {
    std::ifstream f(pfad);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

struct ergebnis {
    lesen_ergebnis was;
    std::string grund;
    einstellungen e;
};

// Takes the arguments by value, because argv needs writable characters that outlive the call. The
// program name has to be inserted before the pointers are collected: inserting later would move
// the strings and leave the pointers dangling.
ergebnis MIT_OPTIONEN(std::vector<std::string> args) {
    args.insert(args.begin(), "moveltad");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    // Ends argv with a null pointer, as main's argv ends. It is not counted, since argc comes from
    // args.
    argv.push_back(nullptr);
    ergebnis r;
    r.was = EINSTELLUNGEN_LESEN(static_cast<int>(args.size()), argv.data(), r.e, r.grund);
    return r;
}

// Puts the text through the same path as a real start: a temporary file named by --config. The
// file has to stay until MIT_OPTIONEN has returned, and is removed before the caller looks at the
// result.
ergebnis MIT_DATEI(const std::string &inhalt) {
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X's
    // in place.
    char pfad[] = "/tmp/movelta-config-XXXXXX";
    const int fd = mkstemp(pfad);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, inhalt.data(), inhalt.size()), static_cast<ssize_t>(inhalt.size()));
    EXPECT_EQ(close(fd), 0);
    ergebnis r = MIT_OPTIONEN({"--config", pfad});
    EXPECT_EQ(unlink(pfad), 0);
    return r;
}

// Clears two variables that systemd can set for a service, so that values inherited from the shell
// or job running the tests cannot reach the code under test. They are not put back afterwards.
struct umgebung : ::testing::Test {
    void SetUp() override {
        unsetenv("STATE_DIRECTORY");
        unsetenv("CREDENTIALS_DIRECTORY");
    }
};

using Settings = umgebung;

TEST_F(Settings, TakeTomlsOwnTypesAndTheOldStrings) {
    // One line of TOML, a getter for the field it should end up in, and the value there. Getters
    // return unsigned, so booleans are compared as 0 and 1.
    struct fall {
        std::string toml;
        std::function<unsigned(const einstellungen &)> feld;
        unsigned erwartet;
    };
    // The start of a cover without any times. What a row appends still belongs to this [[cover]]
    // table, as TOML counts keys to the last header above them.
    const std::string rollo = "[[cover]]\nname = \"B\"\nup = \"1/1\"\ndown = \"1/2\"\n";
    // A bare integer is a number of seconds and a string carries its unit: poll = 5 gives 5000 ms,
    // "5m" gives 300000. travel fills both directions and close_time then replaces one of them:
    // travel = 20 with "18.5s" leaves auf_ms at 20000 and sets zu_ms to 18500. An end_overrun that
    // is not given is stored as -1, which the getter's + 1 turns into 0; this keeps it apart from
    // a given 0.
    for (const fall &f : std::vector<fall>{
             {"max-streams = 20\n", [](auto &e) { return e.max_stroeme; }, 20},
             {"max-streams = \"20\"\n", [](auto &e) { return e.max_stroeme; }, 20},
             {"poll = 5\n", [](auto &e) { return e.poll_ms; }, 5000},
             {"poll = \"5m\"\n", [](auto &e) { return e.poll_ms; }, 300000},
             {"poll = 0\n", [](auto &e) { return e.poll_ms; }, 0},
             {"trust = 0\n", [](auto &e) { return e.vertrauen_ms; }, 0},
             {"trust = \"250ms\"\n", [](auto &e) { return e.vertrauen_ms; }, 250},
             {"no-discovery = true\n", [](auto &e) { return unsigned(e.discovery); }, 0},
             {"no-discovery = false\n", [](auto &e) { return unsigned(e.discovery); }, 1},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = 2\n",
              [](auto &e) { return e.sperren.at(0).totzeit_ms; }, 2000},
             {rollo + "travel = 20\n", [](auto &e) { return e.rollos.at(0).auf_ms; }, 20000},
             {rollo + "travel = 20\n", [](auto &e) { return e.rollos.at(0).zu_ms; }, 20000},
             {rollo + "travel = 20\nclose_time = \"18.5s\"\n",
              [](auto &e) { return e.rollos.at(0).zu_ms; }, 18500},
             {rollo + "travel = 20\nclose_time = \"18.5s\"\n",
              [](auto &e) { return e.rollos.at(0).auf_ms; }, 20000},
             {rollo + "open_time = \"20.8s\"\nclose_time = 18\n",
              [](auto &e) { return e.rollos.at(0).auf_ms; }, 20800},
             {rollo + "travel = 20\nmotor_delay = \"0\"\n",
              [](auto &e) { return e.rollos.at(0).anlauf_ms; }, 0},
             {rollo + "travel = 20\nmotor_delay = \"300ms\"\n",
              [](auto &e) { return e.rollos.at(0).anlauf_ms; }, 300},
             {rollo + "travel = 20\n",
              [](auto &e) { return unsigned(e.rollos.at(0).nachlauf_ms + 1); }, 0},
             {rollo + "travel = 20\nend_overrun = 0\n",
              [](auto &e) { return unsigned(e.rollos.at(0).nachlauf_ms); }, 0},
             {rollo + "travel = 20\ntilt_time = \"1.2s\"\n",
              [](auto &e) { return e.rollos.at(0).kipp_ms; }, 1200},
             {rollo + "max_run = \"90s\"\n", [](auto &e) { return e.rollos.at(0).max_lauf_ms; },
              90000},
         }) {
        SCOPED_TRACE(f.toml);
        ergebnis r = MIT_DATEI(f.toml);
        // Stops the whole test at the first refused row, as the fields say nothing after a failed
        // read.
        ASSERT_EQ(r.was, lesen_ergebnis::weiter) << r.grund;
        EXPECT_EQ(f.feld(r.e), f.erwartet);
    }
}

TEST_F(Settings, RefuseUnknownKeysAnywhereAndWrongTypesByName) {
    const std::string rollo = "[[cover]]\nname = \"B\"\nup = \"1/1\"\ndown = \"1/2\"\n";
    for (const auto &[toml, grund] : std::vector<std::pair<std::string, std::string>>{
             {"max-streams = \"lots\"\n", "max-streams: expected an integer, got a string"},
             {"max-streams = 1.5\n", "max-streams: expected an integer, got a float"},
             {"device = 5\n", "device: expected a string, got an integer"},
             {"poll = true\n", "poll: expected a duration"},
             {"trust = [1]\n", "trust: expected a duration"},
             {"no-discovery = \"true\"\n", "no-discovery: expected a boolean"},
             {"[mqtt]\nhost = \"x\"\n", "mqtt: expected a string, got a table"},
             {"bogus-key = \"1\"\n", "unknown key bogus-key"},
             {"config = \"other.toml\"\n", "unknown key config"},
             {"help = true\n", "unknown key help"},
             {"[[relay]]\ncard = 1\nrelay = 3\nname = \"pump\"\nbogus-key = \"1\"\n",
              "[[relay]]: unknown key bogus-key"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\ndead_time = false\n",
              "dead_time: expected a duration"},
             {rollo + "travel = 1.5\n", "travel: expected a duration"},
             {rollo + "bogus-key = 1\n", "[[cover]]: unknown key bogus-key"},
             // A key's control characters reach no terminal as they are.
             {"\"a\\u001bb\" = 1\n", "unknown key a\\x1bb"},
             {"[[relay]]\ncard = 1\nrelay = 3\nname = \"pump\"\n\"a\\u001bb\" = 1\n",
              "[[relay]]: unknown key a\\x1bb"},
             {"[[interlock]]\nrelays = [\"1/1\", \"1/2\"]\n\"a\\u001bb\" = 1\n",
              "[[interlock]]: unknown key a\\x1bb"},
             {rollo + "\"a\\u001bb\" = 1\n", "[[cover]]: unknown key a\\x1bb"},
             {"[[card]]\ncard = 1\n\"a\\u001bb\" = 1\n", "[[card]]: unknown key a\\x1bb"},
             {"listen = \"a\\u001bb\"\n", "--listen: 'a\\x1bb'"},
             {"id = \"a\\u001bb\"\n", "--id: 'a\\x1bb'"},
             // Each list of tables is one: any other element is refused as such.
             {"relay = [1]\n", "relay must be [[relay]] tables"},
             {"[[card]]\ncard = 1\npower_on = \"off\"\n[[card]]\ncard = 2\nbogus = 1\n",
              "[[card]]: unknown key bogus"},
             {"token = [\"x\"]\n", "token must be [[token]] tables"},
         }) {
        SCOPED_TRACE(toml);
        ergebnis r = MIT_DATEI(toml);
        EXPECT_EQ(r.was, lesen_ergebnis::falsch);
        // Looks for the text anywhere in the reason, so the words around it may change without
        // breaking a row.
        EXPECT_NE(r.grund.find(grund), std::string::npos) << r.grund;
    }
}

// The part of a man page under one heading.
std::string ABSCHNITT(const std::string &seite, const std::string &titel) {
    // Only an EXPECT, since ASSERT cannot be used in a function that returns a value. If the
    // heading is missing, the substr below throws std::out_of_range and ends the test.
    const std::size_t anfang = seite.find(".SH " + titel + "\n");
    EXPECT_NE(anfang, std::string::npos) << titel;
    // The section runs up to the next heading. For the last one find gives npos, and substr cuts
    // the oversized length at the end of the page.
    return seite.substr(anfang, seite.find("\n.SH ", anfang + 1) - anfang);
}

// Writes hyphens as the man page source does: max-streams becomes max\-streams. The step of 2
// passes the backslash and the hyphen just written; a smaller one would find the same hyphen again
// without end.
std::string ROFF(std::string text) {
    for (std::size_t i = 0; (i = text.find('-', i)) != std::string::npos; i += 2) {
        text.replace(i, 1, "\\-");
    }
    return text;
}

TEST(SettingsTable, AgreesWithTheHelpTheManPageAndTheExample) {
    const std::string hilfe = HILFE_TEXT();
    const std::string seite = LESEN(MOVELTAD_MAN);
    const std::string optionen = ABSCHNITT(seite, "OPTIONS");
    const std::string datei = ABSCHNITT(seite, "CONFIGURATION FILE");
    const std::string beispiel = LESEN(MOVELTA_BEISPIEL);
    ASSERT_FALSE(beispiel.empty());
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        SCOPED_TRACE(s.name);
        const std::string lang = std::string("--") + s.name;
        // Allows short options such as "-x, " before the long name. The character after the name
        // matters: without it, a key would also be found as the beginning of a longer one.
        EXPECT_TRUE(std::regex_search(
            hilfe, std::regex("\n +(-[a-zA-Z], )*" + lang + (s.wert ? " " : "[ \n]"))));
        EXPECT_NE(optionen.find("\\-\\-" + ROFF(s.name)), std::string::npos);
        // Keys for the command line alone must be absent from the man page's file section and from
        // the example, so the two checks below compare with this flag in both directions.
        const bool toml = s.art != schluessel_art::nur_option;
        EXPECT_EQ(datei.find(".B " + ROFF(s.name) + "\n") != std::string::npos, toml);
        // A key counts whether it is commented out or not, but it has to start a line that follows
        // another.
        EXPECT_EQ(std::regex_search(beispiel, std::regex("\n#?" + std::string(s.name) + " = ")),
                  toml);
    }
    // Nothing in the example's top that the table does not know.
    const std::string oben = beispiel.substr(0, beispiel.find("\n#[["));
    const std::regex zeile("\n#?([a-z-]+) = ");
    // The iterator refers to oben and zeile and does not copy them, so both have to be named
    // variables that outlive the loop.
    for (auto it = std::sregex_iterator(oben.begin(), oben.end(), zeile);
         it != std::sregex_iterator(); ++it) {
        const schluessel *s = SCHLUESSEL_FINDEN((*it)[1]);
        EXPECT_TRUE(s != nullptr && s->art != schluessel_art::nur_option) << (*it)[1];
    }
}

// --help in two columns: the short options, or four blanks, before the
// long one; every text in column 26, or two blanks after an option too long
// for it; its further lines under the first.
TEST(SettingsTable, TheHelpKeepsItsColumns) {
    std::istringstream hilfe(HILFE_TEXT());
    std::vector<std::string> zeilen;
    for (std::string z; std::getline(hilfe, z);) {
        zeilen.push_back(z);
    }
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        SCOPED_TRACE(s.name);
        // Rebuilds the left column from the table's row. With a short option x and a long name foo
        // it is "  -x, --foo", without one "      --foo".
        std::string links = "  ";
        // Every character of kurz is a short option of its own; an empty string means there is
        // none.
        for (const char *k = s.kurz; *k != '\0'; ++k) {
            links += std::string("-") + *k + ", ";
        }
        // A size of 2 means that no short option was added, and the four blanks take the place of
        // "-x, ".
        links += std::string(links.size() == 2 ? "    " : "") + "--" + s.name;
        if (s.wert != nullptr) {
            links += std::string(" ") + s.wert;
        }
        const auto z = std::find_if(zeilen.begin(), zeilen.end(), [&](const std::string &x) {
            // rfind from position 0 is a test for the beginning of the line. The added blank keeps
            // a longer option with the same start from matching.
            return x.rfind(links + " ", 0) == 0;
        });
        ASSERT_NE(z, zeilen.end()) << links << "\n" << HILFE_TEXT();
        // A left part of 20 characters is followed by 6 blanks up to column 26; one of 30 gets 2
        // blanks and its text starts at 32.
        const std::size_t text = std::max<std::size_t>(26, links.size() + 2);
        const std::string erste = std::string(s.hilfe).substr(0, std::string(s.hilfe).find('\n'));
        // Compares the rest of the line in full, so wrong padding fails here as well as wrong
        // words.
        EXPECT_EQ(z->substr(links.size()), std::string(text - links.size(), ' ') + erste);
        std::size_t weiter = 0;
        for (const char *c = s.hilfe; *c != '\0'; ++c) {
            weiter += *c == '\n' ? 1 : 0;
        }
        // A text with two line breaks needs two further lines. They start at column 26 even where
        // a long option pushed the first line further right.
        for (std::size_t n = 1; n <= weiter; ++n) {
            // Has to come before z is indexed, or a help text that ends too early would be read
            // past its last line.
            ASSERT_LT(static_cast<std::size_t>(z - zeilen.begin()) + n, zeilen.size());
            const std::string &w = z[static_cast<std::ptrdiff_t>(n)];
            EXPECT_EQ(w.find_first_not_of(' '), 26U) << w;
        }
    }
}

TEST_F(Settings, TheExampleFileReadsAsItIsAndWithEveryKeyUncommented) {
    const std::string beispiel = LESEN(MOVELTA_BEISPIEL);
    ergebnis r = MIT_DATEI(beispiel);
    EXPECT_EQ(r.was, lesen_ergebnis::weiter) << r.grund;
    EXPECT_EQ(r.e.max_stroeme, 512U);
    // Uncommented, every key has the right type: what may still fail is
    // only what the keys name (a file that is not there).
    std::string offen = beispiel;
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const std::string zeile = std::string("\n#") + SCHLUESSEL[i].name + " = ";
        // n is the position of the line break, so n + 1 is the '#' that is removed. Keys without a
        // commented line are left as they are.
        if (const std::size_t n = offen.find(zeile); n != std::string::npos) {
            offen.erase(n + 1, 1);
        }
    }
    // Without a single key uncommented, the second read would only repeat the first and prove
    // nothing.
    ASSERT_NE(offen, beispiel);
    r = MIT_DATEI(offen);
    // Looks at the beginning of the reason alone. r.was is left unchecked on purpose, since a
    // refusal for what a key names is allowed here.
    EXPECT_EQ(r.grund.rfind("--config:", 0), std::string::npos) << r.grund;
}

// What the keys with a default set, side by side.
std::string WERTE(const einstellungen &e) {
    std::ostringstream text;
    text << e.geraet << ' ' << e.adresse << ':' << e.port << ' ' << e.poll_ms << ' '
         << e.vertrauen_ms << ' ' << e.verlauf_groesse << ' ' << e.max_stroeme << ' '
         << e.mqtt_prefix << ' ' << e.discovery_prefix << ' ' << e.discovery;
    return text.str();
}

TEST_F(Settings, ARowsDefaultIsWhatTheKeyIsWhenNotGivenAndWhatTheHelpSays) {
    const ergebnis ohne = MIT_OPTIONEN({});
    ASSERT_EQ(ohne.was, lesen_ergebnis::weiter) << ohne.grund;
    // Ties the result of a start without options to the defaults written in the struct itself.
    EXPECT_EQ(WERTE(ohne.e), WERTE(einstellungen{}));
    // --help's lines as one, blanks as one.
    const std::string hilfe = std::regex_replace(HILFE_TEXT(), std::regex("\\s+"), " ");
    std::size_t mit_standard = 0;
    for (std::size_t i = 0; i < SCHLUESSEL_ZAHL; ++i) {
        const schluessel &s = SCHLUESSEL[i];
        SCOPED_TRACE(s.name);
        // Only the command line's own keys are taken by no row.
        EXPECT_EQ(s.setzen == nullptr, s.art == schluessel_art::nur_option);
        if (s.standard == nullptr) {
            continue;
        }
        ++mit_standard;
        // Giving the default explicitly must change nothing compared with not giving the key.
        const ergebnis mit = MIT_OPTIONEN({std::string("--") + s.name + "=" + s.standard});
        ASSERT_EQ(mit.was, lesen_ergebnis::weiter) << mit.grund;
        EXPECT_EQ(WERTE(mit.e), WERTE(ohne.e));
        // The closing bracket is left out of the search, so the help may add words after the
        // value.
        EXPECT_NE(hilfe.find(std::string("(default ") + s.standard), std::string::npos);
    }
    // Keeps the loop from passing by skipping every row, should the defaults vanish from the
    // table.
    EXPECT_GE(mit_standard, 5U);
}

TEST_F(Settings, ACardsPowerOnRuleNeedsACardInRangeGivenOnceAndARule) {
    // The number has to be an integer, so "1" as a string gets the same reason as a missing,
    // negative or too large one. The rule has no default within a [[card]] table, and a second
    // table for card 1 is refused even though its rule differs.
    for (const auto &[toml, grund] : std::vector<std::pair<std::string, std::string>>{
             {"[[card]]\npower_on = \"off\"\n", "[[card]] needs card, from 0 to 255"},
             {"[[card]]\ncard = -1\npower_on = \"off\"\n", "[[card]] needs card, from 0 to 255"},
             // Taken as card 0 (256 in a byte), it would switch card 0 at start.
             {"[[card]]\ncard = 256\npower_on = \"off\"\n", "[[card]] needs card, from 0 to 255"},
             {"[[card]]\ncard = \"1\"\npower_on = \"off\"\n", "[[card]] needs card, from 0 to 255"},
             {"[[card]]\ncard = 1\n", "card 1 needs power_on = \"keep\", \"off\" or \"restore\""},
             {"[[card]]\ncard = 1\npower_on = \"on\"\n", "card 1 needs power_on"},
             {"[[card]]\ncard = 1\npower_on = \"off\"\n[[card]]\ncard = 1\npower_on = \"keep\"\n",
              "card 1 is given twice"},
         }) {
        SCOPED_TRACE(toml);
        ergebnis r = MIT_DATEI(toml);
        EXPECT_EQ(r.was, lesen_ergebnis::falsch);
        EXPECT_NE(r.grund.find(grund), std::string::npos) << r.grund;
    }
    // The ends of the range, each with its own rule; every other card keeps the default.
    ergebnis r = MIT_DATEI("power-on = \"keep\"\n[[card]]\ncard = 0\npower_on = \"off\"\n"
                           "[[card]]\ncard = 255\npower_on = \"restore\"\n");
    ASSERT_EQ(r.was, lesen_ergebnis::weiter) << r.grund;
    // Compares the whole map: the general power-on rule must not add entries for cards that have
    // no table of their own.
    EXPECT_EQ(r.e.karten_einschalten,
              (std::map<unsigned char, einschalt_regel>{{0, einschalt_regel::aus},
                                                        {255, einschalt_regel::zurueck}}));
}

TEST_F(Settings, TheMqttIdMadeOfTheDeviceHoldsItsNameWithEveryOtherCharacterAsUnderscore) {
    // Zeroed and filled up to one byte less than its size, so the name ends in a NUL even if
    // gethostname cuts it without writing one.
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // A host called box.lan gives box; without a dot find returns npos and the whole name is kept.
    const std::string kurz = std::string(host).substr(0, std::string(host).find('.'));
    // The scheme is dropped, hyphens stay, and dots, colons and blanks become underscores:
    // relay-box.local:2217 turns into relay-box_local_2217. For a device path only the part after
    // the last slash counts.
    for (const auto &[geraet, id] : std::vector<std::pair<std::string, std::string>>{
             // A server's host and port: no host name of ours in front.
             {"rfc2217://relay-box.local:2217", "relay-box_local_2217"},
             {"socket://10.0.0.5:4001", "10_0_0_5_4001"},
             // A device: its file name after this host's short name.
             {"/dev/ttyUSB0", kurz + "_ttyUSB0"},
             {"/dev/serial/by-id/usb-FTDI_FT232R-if00:port 0",
              kurz + "_usb-FTDI_FT232R-if00_port_0"},
         }) {
        SCOPED_TRACE(geraet);
        ergebnis r = MIT_OPTIONEN({"--device", geraet});
        ASSERT_EQ(r.was, lesen_ergebnis::weiter) << r.grund;
        EXPECT_EQ(r.e.mqtt_id, id);
    }
    // Given, it is taken as it is.
    ergebnis r = MIT_OPTIONEN({"--device", "/dev/ttyUSB0", "--id", "Pumps-2"});
    ASSERT_EQ(r.was, lesen_ergebnis::weiter) << r.grund;
    EXPECT_EQ(r.e.mqtt_id, "Pumps-2");
}

} // namespace
