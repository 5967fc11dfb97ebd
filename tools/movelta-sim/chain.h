// What a chain of relay cards answers to one frame, with optional faults.
// No I/O here: a frame goes in, the bytes to send back come out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class fault_kind {
    none,
    silence,  // no answer at all
    checksum, // answer with a broken checksum
    code,     // another reply code (checksum kept valid)
    address,  // another sender address (checksum kept valid)
    data,     // another data byte (checksum kept valid)
    split,    // answer in pieces of fault_arg bytes
    cut,      // only the first fault_arg bytes of the answer
    extra,    // fault_arg surplus bytes after a good answer
    echo,     // the command comes back unchanged
    flood,    // fault_arg bytes of noise instead of an answer
    hangup,   // the far side closes the line instead of answering
    noise,    // fault_arg unreadable frames before the answer
    lost,     // the frame never reaches the card: nothing carried out, no answer
    late,     // the answer fault_arg milliseconds late
};

struct chain_config {
    unsigned cards = 1;
    uint8_t info = 0;
    std::vector<uint8_t> relays; // card 1 first; missing cards start at 0
    fault_kind fault = fault_kind::none;
    unsigned fault_arg = 0;
    int fault_cmd = 0;        // 0: every command, else only answers to this code
    unsigned fault_frame = 0; // 0: every frame of an answer, else only this one (from 1)
    int fault_card = -1;      // -1: every card, else only answers to frames for this card
    unsigned fault_after = 0; // the first this many answers the filters pick stay good
    unsigned fault_times = 0; // 0: spoil every one after them, else only this many
    unsigned picked = 0;      // answers the filters picked so far
    unsigned long chaos = 0;  // nonzero: a random fault (or none) for every answer, from this seed
    // With chaos: this percentage of answers spoiled, by a kind from
    // chaos_kinds; 0 spoils half of them, by every kind but the hang-up.
    unsigned chaos_rate = 0;
    std::vector<fault_kind> chaos_kinds;
    unsigned chaos_power = 0; // with chaos: a power cut before about one frame in this many
};

struct chain_reply {
    std::vector<uint8_t> bytes;
    unsigned piece = 0; // 0: send in one go, else pieces of this many bytes
    bool hangup = false;
    unsigned late_ms = 0;                // wait this long before sending
    fault_kind fault = fault_kind::none; // what was done to this answer
};

bool parse_fault(const std::string &text, chain_config &config, std::string &error);

// A comma-separated list of fault names (without values) for chaos_kinds.
bool parse_chaos_kinds(const std::string &text, chain_config &config, std::string &error);

const char *fault_name(fault_kind kind);

void chain_init(const chain_config &config);

// Answer to one 4-byte frame; updates the relay states on a set.
chain_reply chain_answer(chain_config &config, const uint8_t frame[4]);

uint8_t chain_relay(unsigned card);

// Every relay off, as when the cards' power fails for a moment.
void chain_power_cut();

// With chaos_power: whether the power fails before this frame.
bool chain_chaos_power_due(const chain_config &config);
