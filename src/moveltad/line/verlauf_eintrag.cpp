// One change as the API, the file and the log words give it, and the
// history's query.
#include "moveltad/line/verlauf.h"
#include "relay/relais.h"

#include "moveltad/common/text.h"

#include "relay/berechnung.h"

#include <cstdio>
#include <ctime>

namespace {

using json = nlohmann::json;

// Indexed by ausloeser_art, so the order must follow the enum. ART_LESEN looks the same words up
// again, so a renamed entry makes lines already in the file fail to read back.
constexpr const char *NAMEN[AUSLOESER_ARTEN] = {"http",  "mqtt",      "lent",     "hold",
                                                "cover", "interlock", "power_on", "found"};

// The reverse of AUSLOESER_NAME, by linear search; art stays untouched when no name matches.
bool ART_LESEN(const std::string &name, ausloeser_art &art) {
    for (std::size_t i = 0; i < AUSLOESER_ARTEN; ++i) {
        if (name == NAMEN[i]) {
            art = static_cast<ausloeser_art>(i);
            return true;
        }
    }
    return false;
}

// UTC to the millisecond: 1500 gives 1970-01-01T00:00:01.500Z. Empty when gmtime_r cannot express
// the time.
std::string ZEIT_TEXT(long long ms) {
    const std::time_t s = static_cast<std::time_t>(ms / 1000);
    std::tm t{};
    if (gmtime_r(&s, &t) == nullptr) {
        return "";
    }
    // A four-digit year needs 24 characters and the end; %04d sets a least width, not a greatest,
    // so a longer year needs more room.
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// "2026-12-25T12:00:00Z", with .mmm or not, or milliseconds since 1970.
bool ZEIT_LESEN(const std::string &text, long long &ms) {
    // Digits alone are milliseconds, so "2026" means 2026 ms and not a year. The limit of 15
    // digits keeps std::stoll within range, which would otherwise throw.
    if (!text.empty() && text.size() <= 15 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        ms = std::stoll(text);
        return true;
    }
    std::tm t{};
    int milli = 0;
    char z = 0;
    int n = 0;
    // %n stores how many characters were used and does not count in the result of 6. Since %2d
    // also takes a single digit, the check for 19 refuses "2026-1-31T12:00:00", which ends at 18.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &n) != 6 ||
        n != 19) {
        return false;
    }
    std::string rest = text.substr(19);
    if (rest.size() == 5 && rest[0] == '.') {
        // For ".250Z" the first non-digit after the point is at 4, which proves three digits;
        // ".-25Z" stops at 1 and is refused. What is left after the cut is the "Z" that the next
        // check wants.
        if (std::sscanf(rest.c_str(), ".%3d%c", &milli, &z) != 2 ||
            rest.find_first_not_of("0123456789", 1) != 4) {
            return false;
        }
        rest = rest.substr(4);
    }
    if (rest != "Z" || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 ||
        t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) {
        return false;
    }
    // std::tm counts years from 1900 and months from 0: December 2026 becomes 126 and 11.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm takes the fields as UTC whatever the service's time zone, and carries a second of 60
    // into the next minute.
    ms = static_cast<long long>(timegm(&t)) * 1000 + milli;
    return true;
}

std::string MUSTER(unsigned char relais) {
    char text[9];
    MUSTER_TEXT(relais, text);
    return text;
}

// Relay 1 is bit 0, so mask 0x05 gives [1,3]. An empty mask gives an empty array rather than null,
// which AENDERUNG_LESEN needs, as it insists on an array.
json RELAIS_LISTE(unsigned char maske) {
    json liste = json::array();
    for (int r = 1; r <= 8; ++r) {
        if (RELAIS_AN(maske, r)) {
            liste.push_back(r);
        }
    }
    return liste;
}

// The cause's details, each with its name in the API and the journal.
std::vector<std::pair<std::string, std::string>> EINZELHEITEN(const ausloeser &w) {
    // The API object, the log words and the journal fields are all built from this list, so a
    // detail added here shows up in all three; AENDERUNG_LESEN has to be taught it separately.
    std::vector<std::pair<std::string, std::string>> d;
    // Empty details are left out, and a key that is absent reads back as empty, so nothing is lost
    // in the file.
    auto dazu = [&](const char *name, const std::string &wert) {
        if (!wert.empty()) {
            d.emplace_back(name, wert);
        }
    };
    dazu("peer", w.peer);
    dazu("token", w.token);
    // Written for http even when false, so that a request from elsewhere can be told from one by
    // the page.
    if (w.art == ausloeser_art::http) {
        d.emplace_back("page", w.seite ? "1" : "0");
    }
    dazu("topic", w.thema);
    // 0 is a real uid, so the sign decides whether there is one; -1 stands for none.
    dazu("uid", w.uid >= 0 ? std::to_string(w.uid) : "");
    dazu("pid", w.pid >= 0 ? std::to_string(w.pid) : "");
    dazu("command", w.befehl);
    dazu("cause", w.wegen);
    dazu("cover", w.rollo);
    dazu("step", w.schritt);
    return d;
}

// The 128-bit ids that journalctl's MESSAGE_ID= finds, one a cause.
constexpr const char *MESSAGE_IDS[AUSLOESER_ARTEN] = {
    "6c5c1c14ef4742ffa7d1010bda41aca3", "dc38ad0f602d43fa954c124740f07248",
    "256edf6539e941de9a25bd92525a49fc", "6af45f2f1c7a47958ccf98b013197003",
    "87883aa9976943cabbe4d7cd797d0ad4", "cf35205f26774f0c935650b9c08e6192",
    "375a3b380d6b41bb8dc04d1707815012", "6e4c2a2d903d4365ae50bf4007028239"};

} // namespace

const char *AUSLOESER_NAME(ausloeser_art art) {
    return NAMEN[static_cast<std::size_t>(art)];
}

std::string VERLAUF_TEXT(const std::string &text, std::size_t max) {
    // Each control character or byte that is not UTF-8 becomes '?': the
    // same text made safe twice is the same, so a line read back from the
    // file stays as it was written.
    std::string sauber;
    // max counts bytes, not characters.
    for (std::size_t i = 0; i < text.size() && sauber.size() < max;) {
        const std::string zeichen = text.substr(i, 4);
        std::size_t n = 1;
        // Finds the shortest valid piece of up to four bytes, which is one character: for "ü" (C3
        // BC) one byte fails and two pass. If no length is valid, n ends one past the piece, which
        // the test below takes as a bad byte.
        while (n <= zeichen.size() && !UTF8_GUELTIG(zeichen.substr(0, n))) {
            ++n;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (n > zeichen.size() || c < 0x20 || c == 0x7f) {
            // Replaces a single byte and goes on at the next, so a good character right after a
            // broken one is kept.
            sauber += '?';
            ++i;
        } else if (sauber.size() + n <= max) {
            sauber.append(text, i, n);
            i += n;
        } else {
            // A character that no longer fits is dropped whole: with 127 of 128 bytes used, "ü"
            // ends the text at 127 instead of being split into invalid UTF-8.
            break;
        }
    }
    return sauber;
}

void AUSLOESER_SAEUBERN(ausloeser &w) {
    for (std::string *t :
         {&w.anfrage, &w.peer, &w.token, &w.thema, &w.wegen, &w.rollo, &w.schritt}) {
        *t = VERLAUF_TEXT(*t);
    }
    w.befehl = VERLAUF_TEXT(w.befehl, 256);
}

json AENDERUNG_JSON(const aenderung &a) {
    json quelle = {{"kind", AUSLOESER_NAME(a.wer.art)}};
    for (const auto &[name, wert] : EINZELHEITEN(a.wer)) {
        // EINZELHEITEN hands everything over as text; these are turned back into the number and
        // boolean types that AENDERUNG_LESEN checks for. std::stol cannot fail here, as the text
        // came from std::to_string.
        if (name == "uid" || name == "pid") {
            quelle[name] = std::stol(wert);
        } else if (name == "page") {
            quelle[name] = wert == "1";
        } else {
            quelle[name] = wert;
        }
    }
    // An unknown state before and a missing request are null, not left out. "time" is for people:
    // reading back uses "time_ms".
    return {{"seq", a.nr},
            {"time", ZEIT_TEXT(a.zeit_ms)},
            {"time_ms", a.zeit_ms},
            {"card", a.karte},
            {"relays", RELAIS_LISTE(a.relais)},
            {"before", a.vorher_bekannt ? json(MUSTER(a.vorher)) : json()},
            {"after", MUSTER(a.nachher)},
            {"source", quelle},
            {"request", a.wer.anfrage.empty() ? json() : json(a.wer.anfrage)}};
}

// Takes the discarded value of a failed parse too, as that is not an object. On false, a may be
// partly filled, so the caller must drop it.
bool AENDERUNG_LESEN(const json &j, aenderung &a) {
    auto muster = [](const json &m, unsigned char &relais) {
        if (!m.is_string() || m.get<std::string>().size() != 8) {
            return false;
        }
        const std::string t = m.get<std::string>();
        relais = 0;
        for (int r = 1; r <= 8; ++r) {
            const char c = t[MUSTER_STELLE(r)];
            if (c != '0' && c != '1') {
                return false;
            }
            relais = static_cast<unsigned char>(relais | ((c == '1' ? 1 : 0) << (r - 1)));
        }
        return true;
    };
    // Each contains() comes before its [], because [] on a const object requires the key to exist.
    // The card's range is checked before it is narrowed to a byte, where 256 would turn into 0.
    if (!j.is_object() || !j.contains("seq") || !j["seq"].is_number_unsigned() ||
        !j.contains("time_ms") || !j["time_ms"].is_number_integer() || !j.contains("card") ||
        !j["card"].is_number_integer() || j["card"].get<long long>() < 0 ||
        j["card"].get<long long>() > 255 || !j.contains("relays") || !j["relays"].is_array() ||
        !j.contains("after") || !muster(j["after"], a.nachher) || !j.contains("source") ||
        !j["source"].is_object()) {
        return false;
    }
    a.nr = j["seq"].get<unsigned long long>();
    a.zeit_ms = j["time_ms"].get<long long>();
    a.karte = static_cast<unsigned char>(j["card"].get<unsigned>());
    a.relais = 0;
    for (const json &r : j["relays"]) {
        // The range keeps the shift below within bits 0 to 7; a relay listed twice sets the same
        // bit again.
        if (!r.is_number_integer() || r.get<long long>() < 1 || r.get<long long>() > 8) {
            return false;
        }
        a.relais = static_cast<unsigned char>(a.relais | (1 << (r.get<int>() - 1)));
    }
    a.vorher_bekannt = j.contains("before") && !j["before"].is_null();
    if (a.vorher_bekannt && !muster(j["before"], a.vorher)) {
        return false;
    }
    const json &q = j["source"];
    if (!q.contains("kind") || !q["kind"].is_string() ||
        !ART_LESEN(q["kind"].get<std::string>(), a.wer.art)) {
        return false;
    }
    // The details are optional: one that is absent or of the wrong type reads as empty, or as -1
    // for a number, and does not cost the whole line.
    auto text = [&](const char *name) {
        return q.contains(name) && q[name].is_string() ? q[name].get<std::string>() : std::string();
    };
    auto zahl = [&](const char *name) {
        return q.contains(name) && q[name].is_number_integer() ? q[name].get<long>() : -1L;
    };
    a.wer.peer = text("peer");
    a.wer.token = text("token");
    a.wer.seite = q.contains("page") && q["page"].is_boolean() && q["page"].get<bool>();
    a.wer.thema = text("topic");
    a.wer.uid = zahl("uid");
    a.wer.pid = zahl("pid");
    a.wer.befehl = text("command");
    a.wer.wegen = text("cause");
    a.wer.rollo = text("cover");
    a.wer.schritt = text("step");
    a.wer.anfrage =
        j.contains("request") && j["request"].is_string() ? j["request"].get<std::string>() : "";
    // Leaves lines written by aufnehmen as they are, and holds a line altered on disk to the same
    // limits.
    AUSLOESER_SAEUBERN(a.wer);
    return true;
}

std::string AENDERUNG_WORTE(const aenderung &a) {
    std::string worte = "card " + std::to_string(a.karte);
    std::string teile;
    for (int r = 1; r <= 8; ++r) {
        // With the state before unknown, every relay counts as changed, so none is said to stay.
        const bool geaendert =
            !a.vorher_bekannt || RELAIS_AN(a.vorher, r) != RELAIS_AN(a.nachher, r);
        // A set frame also names a relay that was asked for but already stood so, as "relay 3
        // stays on"; for a state found, such relays are skipped.
        if (!RELAIS_AN(a.relais, r) || (a.wer.art == ausloeser_art::found && !geaendert)) {
            continue;
        }
        teile += (teile.empty() ? " relay " : ", relay ") + std::to_string(r) +
                 (geaendert ? "" : " stays") + (RELAIS_AN(a.nachher, r) ? " on" : " off");
    }
    worte += teile.empty() ? " unchanged" : teile;
    worte += " (" + (a.vorher_bekannt ? MUSTER(a.vorher) : std::string("unknown")) + " -> " +
             MUSTER(a.nachher) + ") by " + AUSLOESER_NAME(a.wer.art);
    for (const auto &[name, wert] : EINZELHEITEN(a.wer)) {
        // Quoted because a command line may contain spaces.
        worte += " " + name + "=" + (name == "command" ? "'" + wert + "'" : wert);
    }
    if (!a.wer.anfrage.empty()) {
        worte += " request=" + a.wer.anfrage;
    }
    return worte;
}

std::vector<std::string> AENDERUNG_FELDER(const aenderung &a) {
    // Priority 6 is syslog's informational level.
    std::vector<std::string> f = {
        "MESSAGE=" + AENDERUNG_WORTE(a),
        std::string("MESSAGE_ID=") + MESSAGE_IDS[static_cast<std::size_t>(a.wer.art)],
        "PRIORITY=6",
        "SYSLOG_IDENTIFIER=moveltad",
        "MOVELTA_SEQ=" + std::to_string(a.nr),
        "MOVELTA_CARD=" + std::to_string(a.karte),
        "MOVELTA_BEFORE=" + (a.vorher_bekannt ? MUSTER(a.vorher) : std::string("unknown")),
        "MOVELTA_AFTER=" + MUSTER(a.nachher),
        std::string("MOVELTA_SOURCE=") + AUSLOESER_NAME(a.wer.art)};
    std::string relais;
    for (int r = 1; r <= 8; ++r) {
        if (RELAIS_AN(a.relais, r)) {
            relais += (relais.empty() ? "" : ",") + std::to_string(r);
            // One field a relay as well: MOVELTA_RELAY=3 finds every change of relay 3.
            f.push_back("MOVELTA_RELAY=" + std::to_string(r));
        }
    }
    f.push_back("MOVELTA_RELAYS=" + relais);
    if (!a.wer.anfrage.empty()) {
        f.push_back("MOVELTA_REQUEST=" + a.wer.anfrage);
    }
    for (const auto &[name, wert] : EINZELHEITEN(a.wer)) {
        std::string feld = "MOVELTA_";
        for (char c : name) {
            // Journal field names are in capitals: "peer" becomes MOVELTA_PEER.
            feld += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        feld += '=';
        feld += wert;
        f.push_back(feld);
    }
    return f;
}

// Sets just the filters named, so f must come with its defaults. Of a name given twice the last
// counts, and on false the earlier pairs remain set in f.
bool VERLAUF_FILTER_LESEN(const std::vector<std::string> &abfrage, verlauf_filter &f,
                          std::string &grund) {
    auto zahl = [](const std::string &text, long long min, long long max, long long &wert) {
        // Six digits are enough for the largest limit, 100000, and keep std::stoll from
        // overflowing; signs and spaces are refused as well.
        if (text.empty() || text.size() > 6 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        wert = std::stoll(text);
        return wert >= min && wert <= max;
    };
    // Names stand at even places, each followed by its value; a last name without a value is
    // ignored.
    for (std::size_t i = 0; i + 1 < abfrage.size(); i += 2) {
        const std::string &name = abfrage[i];
        const std::string &wert = abfrage[i + 1];
        long long n = 0;
        if (name == "card") {
            if (!zahl(wert, 0, 255, n)) {
                grund = "card must be 0 to 255";
                return false;
            }
            f.karte = static_cast<int>(n);
        } else if (name == "relay") {
            if (!zahl(wert, 1, 8, n)) {
                grund = "relay must be 1 to 8";
                return false;
            }
            f.relais = static_cast<int>(n);
        } else if (name == "limit") {
            if (!zahl(wert, 1, 100000, n)) {
                grund = "limit must be 1 to 100000";
                return false;
            }
            f.grenze = static_cast<std::size_t>(n);
        } else if (name == "since") {
            // Read apart from zahl, whose six digits are too few for a time in milliseconds.
            if (!ZEIT_LESEN(wert, f.seit_ms)) {
                grund = "since must be a time as 2026-01-31T12:00:00Z or milliseconds since 1970";
                return false;
            }
        } else {
            // The name comes from the request, so it is cut to 32 bytes and made printable before
            // it is repeated.
            grund = "no such filter: " + VERLAUF_TEXT(name, 32) + " (card, relay, since, limit)";
            return false;
        }
    }
    return true;
}
