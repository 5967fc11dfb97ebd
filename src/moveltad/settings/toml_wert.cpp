/*
 * Helps the config readers take values out of parsed TOML and word their complaints. A duration is
 * brought into one text form whichever TOML type it came in, and lists of tables are checked for
 * shape and keys before a reader sees them. Failures return false with a reason.
 */
#include "moveltad/settings/toml_wert.h"

#include "moveltad/common/text.h"

#include <algorithm>

std::string TOML_ART(const toml::node &n) {
    switch (n.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

bool TOML_DAUER(const toml::node &n, const std::string &schluessel, std::string &text,
                std::string &grund) {
    if (const auto *s = n.as_string()) {
        text = s->get();
        return true;
    }
    // An integer 30 becomes "30s", while 0 becomes the bare "0".
    if (const auto *i = n.as_integer()) {
        // A negative number is no duration: its text fails the reader.
        text = i->get() == 0 ? "0" : std::to_string(i->get()) + "s";
        return true;
    }
    grund = schluessel +
            ": expected a duration (a string such as \"30s\", or an integer of "
            "seconds), got " +
            TOML_ART(n);
    return false;
}

bool TOML_TABELLEN(const toml::table &t, const std::string &pfad, const std::string &name,
                   std::initializer_list<const char *> bekannt,
                   std::vector<const toml::table *> &tabellen, std::string &grund) {
    // Cleared first, so a missing key yields an empty list and not the tables of an earlier call.
    tabellen.clear();
    if (!t.contains(name)) {
        return true;
    }
    const std::string wo = "--config: " + pfad + ": ";
    const toml::array *liste = t[name].as_array();
    // liste is null when the key holds something other than an array; the loop is then skipped and
    // the check after it gives the reason.
    for (std::size_t i = 0; liste != nullptr && i < liste->size(); ++i) {
        const toml::table *x = liste->get(i)->as_table();
        if (x == nullptr) {
            // Leaving early keeps tabellen shorter than the array, which the size comparison below
            // reports: a table followed by a number gives 1 against 2.
            break;
        }
        for (const auto &eintrag : *x) {
            const std::string schluessel(eintrag.first.str());
            if (std::none_of(bekannt.begin(), bekannt.end(),
                             [&](const char *k) { return schluessel == k; })) {
                grund = wo;
                grund.append("[[").append(name).append("]]: unknown key ");
                grund += LOG_TEXT(schluessel);
                return false;
            }
        }
        // These pointers lead into t, so they hold only as long as t lives unchanged.
        tabellen.push_back(x);
    }
    // An empty array passes, as 0 equals 0, and yields no tables.
    if (liste == nullptr || tabellen.size() != liste->size()) {
        grund = wo + name + " must be [[" + name + "]] tables";
        return false;
    }
    return true;
}
