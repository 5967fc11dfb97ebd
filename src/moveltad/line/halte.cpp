/*
 * Keeps the holds, and the wall-clock times at which relays went off or on, in one JSON array that
 * outlives the process. Saving writes the whole array anew, so a caller must pass everything still
 * to be kept, as linien_dienst::halte_speichern does. Loading sorts the entries back into three
 * lists by their keys and turns each hold's wall-clock end into a deadline on the steady clock,
 * whose readings mean nothing to a later boot.
 */
#include "moveltad/line/halte.h"

#include "moveltad/common/text.h"
#include "moveltad/line/datei.h"
#include "moveltad/line/wand.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

// The longest hold there is (a pulse of 24 h): a pending length beyond it
// is no hold's, and its deadline would overflow the clock.
constexpr long long HALT_MAX_MS = 24LL * 60 * 60 * 1000;

} // namespace

std::string HALTE_DATEI(const std::string &dir, const std::string &id) {
    return dir.empty() ? "" : dir + "/holds-" + id + ".json";
}

// A true result with empty lists also stands for a missing file. On false, the lists may hold the
// entries read before the bad one, so go by the result.
bool HALTE_LADEN(const std::string &datei, std::vector<halt> &halte, std::vector<aus_zeit> &aus,
                 std::vector<an_zeit> &an, std::string &grund) {
    halte.clear();
    aus.clear();
    an.clear();
    std::string text;
    bool da = false;
    if (!DATEI_LESEN(datei, text, da, grund)) {
        return false;
    }
    if (!da) {
        return true;
    }
    // With exceptions off, broken text parses to a discarded value, which is no array and so is
    // refused just below.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) {
        grund = datei + " is not a list of holds";
        return false;
    }
    // Both clocks are read once, so that every entry is measured from the same moment.
    const long long wand = WAND_MS();
    const auto jetzt = std::chrono::steady_clock::now();
    for (const nlohmann::json &h : j) {
        const bool ort = h.is_object() && h.value("card", -1) >= 0 && h.value("card", -1) <= 255 &&
                         h.value("relay", 0) >= 1 && h.value("relay", 0) <= 8;
        // Exactly three keys mark an off or an on; a hold has at least five.
        if (ort && h.size() == 3 && h.contains("off_ms") && h["off_ms"].is_number_integer()) {
            aus.push_back({static_cast<unsigned char>(h["card"].get<int>()), h["relay"].get<int>(),
                           h["off_ms"].get<long long>()});
            continue;
        }
        if (ort && h.size() == 3 && h.contains("on_ms") && h["on_ms"].is_number_integer()) {
            an.push_back({static_cast<unsigned char>(h["card"].get<int>()), h["relay"].get<int>(),
                          h["on_ms"].get<long long>()});
            continue;
        }
        // The card's range lets it fit an unsigned char below, and the relay's matches the eight
        // of a card.
        const bool gut =
            h.is_object() && h.value("card", -1) >= 0 && h.value("card", -1) <= 255 &&
            h.value("relay", 0) >= 1 && h.value("relay", 0) <= 8 && h.contains("back") &&
            h["back"].is_boolean() && h.contains("held") && h["held"].is_boolean() &&
            h.contains("due_ms") && h["due_ms"].is_number_integer() &&
            (!h.contains("pending_ms") ||
             (h["pending_ms"].is_number_integer() && h["pending_ms"].get<long long>() >= 0 &&
              h["pending_ms"].get<long long>() <= HALT_MAX_MS)) &&
            (!h.contains("from_ms") || h["from_ms"].is_number_integer());
        if (!gut) {
            grund = datei + " holds an entry that is not a hold";
            return false;
        }
        halt x;
        x.karte = static_cast<unsigned char>(h["card"].get<int>());
        x.relais = h["relay"].get<int>();
        x.zurueck = h["back"].get<bool>();
        x.gehalten = h["held"].get<bool>();
        x.wand_ms = h["due_ms"].get<long long>();
        // What started it, for the history: its request, and a cover's name.
        if (h.contains("cause") && h["cause"].is_string()) {
            x.wer.art = ausloeser_art::hold;
            x.wer.anfrage = h["cause"].get<std::string>();
        }
        // Comes after the cause: an entry with both is a cover's and keeps its request.
        if (h.contains("cover") && h["cover"].is_string()) {
            x.wer.art = ausloeser_art::cover;
            x.wer.rollo = h["cover"].get<std::string>();
        }
        AUSLOESER_SAEUBERN(x.wer);
        // A hold that began ahead of the clock (set back since) counts from
        // now: its own length, not the clock's jump on top.
        long long ab = wand;
        if (h.contains("from_ms")) {
            x.ab_wand_ms = std::min(h["from_ms"].get<long long>(), wand);
            ab = std::max(h["from_ms"].get<long long>(), wand);
        }
        // With now at 50000, a start at 90000 and an end at 120000, ab is 90000, the rest 30000
        // and the new end 80000. An end already past leaves a rest of 0, due at once.
        long long rest = x.wand_ms > ab ? x.wand_ms - ab : 0;
        x.wand_ms = std::min(x.wand_ms, wand + rest);
        // Its frame went out after its end was journaled, before this start:
        // counted from now it never ends early.
        if (h.contains("pending_ms")) {
            // With 2000 left and 5000 pending, the hold runs 5000 from now.
            rest = std::max(rest, h["pending_ms"].get<long long>());
            x.wand_ms = wand + rest;
        }
        x.frist = jetzt + std::chrono::milliseconds(rest);
        halte.push_back(x);
    }
    return true;
}

bool HALTE_SPEICHERN(const std::string &datei, const std::vector<halt> &halte,
                     const std::vector<aus_zeit> &aus, const std::vector<an_zeit> &an,
                     std::string &grund) {
    nlohmann::json j = nlohmann::json::array();
    for (const halt &h : halte) {
        nlohmann::json x = {{"card", h.karte},
                            {"relay", h.relais},
                            {"back", h.zurueck},
                            {"held", h.gehalten},
                            {"due_ms", h.wand_ms}};
        // Zero means no known start; the loader then measures the rest from its own now.
        if (h.ab_wand_ms != 0) {
            x["from_ms"] = h.ab_wand_ms;
        }
        if (!h.wer.anfrage.empty()) {
            x["cause"] = h.wer.anfrage;
        }
        if (h.wer.art == ausloeser_art::cover) {
            x["cover"] = h.wer.rollo;
        }
        // Set by halte_vormerken only on its journaled copies, so a confirmed hold is written
        // without it and keeps its end on loading.
        if (h.offen_ms > 0) {
            x["pending_ms"] = h.offen_ms;
        }
        j.push_back(x);
    }
    for (const aus_zeit &a : aus) {
        // Keep offs and ons at three keys: with a fourth, the loader would check them as holds and
        // refuse the whole file.
        j.push_back({{"card", a.karte}, {"relay", a.relais}, {"off_ms", a.wand_ms}});
    }
    for (const an_zeit &a : an) {
        j.push_back({{"card", a.karte}, {"relay", a.relais}, {"on_ms", a.wand_ms}});
    }
    return DATEI_ERSETZEN(datei, JSON_TEXT(j) + "\n", grund);
}
