/*
 * Reads the access tokens of the config and prepares the full list for use. Each table is checked
 * for its keys, name and right before its secret is fetched through the reader the caller hands
 * in. The --token-file secret can then be joined to the entries, and a separate check finds
 * clashes of name or secret; run on the joined list, it covers that token too.
 */
#include "moveltad/settings/zugang_lesen.h"

#include "moveltad/common/text.h"
#include "moveltad/settings/toml_wert.h"

#include <cstdlib>

namespace {

// Used for token names and credential names alike. A slash is not among the characters, so a
// credential name stays a single path component below.
bool NAME_GUELTIG(const std::string &name) {
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-"
               "@") == std::string::npos;
}

} // namespace

bool TOKENS_LESEN(const toml::table &t, const std::string &pfad, geheimnis_leser lesen,
                  std::vector<token_eintrag> &tokens, std::string &grund) {
    std::vector<const toml::table *> liste;
    if (!TOML_TABELLEN(t, pfad, "token", {"name", "file", "credential", "right"}, liste, grund)) {
        return false;
    }
    for (const toml::table *x : liste) {
        const std::string wo = "--config: " + pfad + ": [[token]]";
        // With non-strings refused here, the empty fallbacks of value_or further down can only
        // stand for a missing key.
        for (const auto &[schluessel, wert] : *x) {
            if (!wert.is_string()) {
                grund = wo + ": " + std::string(schluessel.str()) + " must be a string";
                return false;
            }
        }
        token_eintrag e;
        e.name = (*x)["name"].value_or(std::string());
        if (!NAME_GUELTIG(e.name)) {
            grund = wo + " needs a name of 1 to 64 of A-Z, a-z, 0-9 and _ . - @, not '" +
                    LOG_TEXT(e.name) + "'";
            return false;
        }
        const std::string rechte = (*x)["right"].value_or(std::string());
        if (!RECHT_LESEN(rechte, e.r)) {
            grund = wo + " '" + e.name + "' needs right = \"read\" or \"switch\"";
            return false;
        }
        const bool datei = x->contains("file");
        const bool beglaubigung = x->contains("credential");
        // Equal flags mean that both sources were given or neither.
        if (datei == beglaubigung) {
            grund = wo + " '" + e.name +
                    "' needs its secret from file = PATH or from credential = NAME (one of them)";
            return false;
        }
        std::string quelle;
        if (datei) {
            quelle = (*x)["file"].value_or(std::string());
        } else {
            // A systemd credential: LoadCredential=NAME:PATH in the unit.
            const std::string name = (*x)["credential"].value_or(std::string());
            // systemd sets this variable for a unit that loads credentials; each credential is a
            // file in that directory, named after it.
            const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
            if (dir == nullptr || *dir == '\0' || !NAME_GUELTIG(name)) {
                grund = wo + " '" + e.name + "': credential '" + LOG_TEXT(name) +
                        "' needs the unit's LoadCredential= (no $CREDENTIALS_DIRECTORY)";
                return false;
            }
            quelle = std::string(dir) + "/" + name;
        }
        if (!lesen("[[token]] '" + e.name + "'", quelle, e.geheim, grund)) {
            return false;
        }
        // Entries are appended without clearing the list, so after a later failure tokens still
        // holds those read before it.
        tokens.push_back(e);
    }
    return true;
}

std::vector<token_eintrag> ALLE_TOKENS(const std::vector<token_eintrag> &tokens,
                                       const std::string &token_datei_geheimnis) {
    std::vector<token_eintrag> alle = tokens;
    // An empty secret means there is no such token, and no entry is made that an empty secret
    // could match.
    if (!token_datei_geheimnis.empty()) {
        alle.push_back({"token-file", token_datei_geheimnis, recht::schalten});
    }
    return alle;
}

// Compares each pair once and reports the first clash, names before secrets. A [[token]] entry may
// itself be named "token-file", which clashes here once ALLE_TOKENS has added its own.
std::string TOKENS_DOPPELT(const std::vector<token_eintrag> &tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (std::size_t k = i + 1; k < tokens.size(); ++k) {
            if (tokens[i].name == tokens[k].name) {
                return "two tokens are named '" + tokens[i].name + "'";
            }
            // The secret itself is never told.
            if (tokens[i].geheim == tokens[k].geheim) {
                return "the tokens '" + tokens[i].name + "' and '" + tokens[k].name +
                       "' have the same secret";
            }
        }
    }
    return "";
}
