#include "moveltad/settings/toml_wert.h"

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
