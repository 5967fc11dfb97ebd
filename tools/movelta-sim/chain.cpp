/*
 * Works out, without any I/O, the bytes a chain of relay cards sends back for a 4-byte frame, and
 * spoils them on request. The parse functions turn fault names into settings in a chain_config,
 * and chain_init then sizes the relay states and seeds the generator, which has to happen before a
 * frame is answered. For each frame, chain_answer checks the checksum, may draw a random fault,
 * builds the good answer and then damages it. Relay states and generator state are file-wide, so
 * there is one chain per process, and each random draw shifts the ones after it.
 */
#include "chain.h"

#include <algorithm>
#include <cstdlib>

// Indexed by card address, so it holds cards + 1 entries; entry 0 belongs to no card and stays 0.
static std::vector<uint8_t> relay_state;

// A small fixed generator, so that a chaos seed replays the same faults.
static uint64_t chaos_state;

// The fourth byte is the XOR of the other three, so all four bytes of a good frame XOR to 0: code
// 253, address 1, data 0 gives 252.
static void push_frame(std::vector<uint8_t> &out, uint8_t code, uint8_t address, uint8_t data) {
    out.push_back(code);
    out.push_back(address);
    out.push_back(data);
    out.push_back(static_cast<uint8_t>(code ^ address ^ data));
}

// Base 0 lets a value be written as 85, 0x55 or 0125. Empty text is turned away first because
// strtoul would read it as a valid 0. Negative and overflowing input comes back as a huge number
// and fails the 100000 cap. On false, value is left untouched.
static bool parse_count(const std::string &text, unsigned &value) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v > 100000) {
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

namespace {
struct fault_entry {
    const char *name;
    fault_kind kind;
    bool takes_arg;
    unsigned default_arg;
};
// Read in both directions, name to kind and kind to name. There is no row for none, so fault_name
// falls through to its last line for it and the parsers reject it as unknown.
const fault_entry fault_table[] = {
    {"silence", fault_kind::silence, false, 0}, {"checksum", fault_kind::checksum, false, 0},
    {"code", fault_kind::code, true, 0x55},     {"address", fault_kind::address, true, 0},
    {"data", fault_kind::data, true, 0},        {"split", fault_kind::split, true, 1},
    {"cut", fault_kind::cut, true, 3},          {"extra", fault_kind::extra, true, 4},
    {"echo", fault_kind::echo, false, 0},       {"flood", fault_kind::flood, true, 1100},
    {"hangup", fault_kind::hangup, false, 0},   {"noise", fault_kind::noise, true, 1},
    {"lost", fault_kind::lost, false, 0},       {"late", fault_kind::late, true, 100},
};
} // namespace

const char *fault_name(fault_kind kind) {
    for (const fault_entry &e : fault_table) {
        if (e.kind == kind) {
            return e.name;
        }
    }
    return "none";
}

// Splits at the first '=': "split=3" gives kind split with value 3, "split" alone takes the
// default 1, and "split=" fails because an empty value is no number. The kind and its default are
// stored before the value is checked, so after a false return config may already hold the new
// kind; an unknown name leaves it unchanged.
bool parse_fault(const std::string &text, chain_config &config, std::string &error) {
    std::string name = text;
    std::string arg;
    bool has_arg = false;
    auto eq = text.find('=');
    if (eq != std::string::npos) {
        name = text.substr(0, eq);
        arg = text.substr(eq + 1);
        has_arg = true;
    }
    for (const fault_entry &e : fault_table) {
        if (name != e.name) {
            continue;
        }
        config.fault = e.kind;
        config.fault_arg = e.default_arg;
        if (has_arg && !e.takes_arg) {
            error = "fault '" + name + "' takes no value";
            return false;
        }
        if (has_arg && !parse_count(arg, config.fault_arg)) {
            error = "bad value '";
            error.append(arg).append("' for fault '").append(name).append("'");
            return false;
        }
        // These values end up in one byte of a frame; without the limit 256 would be cast to 0.
        if ((e.kind == fault_kind::code || e.kind == fault_kind::address ||
             e.kind == fault_kind::data) &&
            config.fault_arg > 255) {
            error = "fault '" + name + "' needs a byte value (0 to 255)";
            return false;
        }
        // A piece size of 0 means sending in one go, which would be no split at all.
        if (e.kind == fault_kind::split && config.fault_arg == 0) {
            error = "fault 'split' needs a piece size of at least 1";
            return false;
        }
        if (e.kind == fault_kind::late && config.fault_arg > 10000) {
            error = "fault 'late' waits 10000 ms at most";
            return false;
        }
        return true;
    }
    error = "unknown fault '" + name + "'";
    return false;
}

// The old list is dropped first, and on an error the kinds before the bad name remain in it. An
// empty item, as in "cut,,late" or an empty text, counts as an unknown name. A name given twice is
// stored twice and so is picked twice as often.
bool parse_chaos_kinds(const std::string &text, chain_config &config, std::string &error) {
    config.chaos_kinds.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last name comma is npos; the length is then far too large and substr stops at
        // the end of the text.
        const std::string name = text.substr(start, comma - start);
        const fault_entry *found = nullptr;
        for (const fault_entry &e : fault_table) {
            if (name == e.name) {
                found = &e;
            }
        }
        if (found == nullptr) {
            error = "unknown fault '" + name + "'";
            return false;
        }
        // A hang-up would end the chain at its first pick.
        if (found->kind == fault_kind::hangup) {
            error = "fault 'hangup' cannot be a chaos kind";
            return false;
        }
        config.chaos_kinds.push_back(found->kind);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// Cards without a given state start at 0 and surplus states are ignored: 3 cards with relays {5,
// 9} give 0, 5, 9, 0. A changed number of cards needs a new call, as good_answer indexes
// relay_state by addresses up to config.cards.
void chain_init(const chain_config &config) {
    // The generator only shifts and XORs, so a state of 0 would stay 0 forever; with seed 0 the +
    // 1 makes it start at 1.
    chaos_state = config.chaos * 0x9E3779B97F4A7C15ull + 1;
    relay_state.assign(config.cards + 1, 0);
    for (unsigned i = 0; i < config.relays.size() && i < config.cards; ++i) {
        relay_state[i + 1] = config.relays[i];
    }
}

void chain_power_cut() {
    // The size is kept, so card addresses stay valid; the states given in config.relays do not
    // come back.
    relay_state.assign(relay_state.size(), 0);
}

uint8_t chain_relay(unsigned card) {
    return card < relay_state.size() ? relay_state[card] : 0;
}

// Carries the command out as well as answering it: code 3 stores the data byte that code 2 later
// reads. With 3 cards, code 1 at address 1 yields four frames: 254 from addresses 1, 2 and 3, then
// code 1 with address 4.
static std::vector<uint8_t> good_answer(const chain_config &config, const uint8_t frame[4]) {
    std::vector<uint8_t> out;
    uint8_t code = frame[0];
    uint8_t address = frame[1];
    // Also the bounds check for relay_state in the branches for codes 2 and 3.
    bool ours = address >= 1 && address <= config.cards;
    if (code == 1) {
        // Each card answers with its address, then the chain closes with the
        // address that the next card would have had.
        for (unsigned i = 0; i < config.cards; ++i) {
            push_frame(out, 254, static_cast<uint8_t>(address + i), config.info);
        }
        push_frame(out, 1, static_cast<uint8_t>(address + config.cards), 0);
    } else if (code == 2 && ours) {
        push_frame(out, 253, address, relay_state[address]);
    } else if (code == 3 && ours) {
        relay_state[address] = frame[2];
        push_frame(out, 252, address, frame[2]);
    } else {
        // No card takes it: the chain hands the frame on unchanged.
        out.assign(frame, frame + 4);
    }
    return out;
}

// Gives 0 to below - 1 and moves the shared state on by one step. below must not be 0, as it is
// the divisor.
static unsigned chaos_next(unsigned below) {
    chaos_state ^= chaos_state << 13;
    chaos_state ^= chaos_state >> 7;
    chaos_state ^= chaos_state << 17;
    return static_cast<unsigned>(chaos_state % below);
}

// Every fault but the hang-up, which would end the chain; half the answers
// stay good.
static void chaos_pick(chain_config &config) {
    static const fault_kind kinds[] = {
        fault_kind::silence, fault_kind::checksum, fault_kind::code, fault_kind::address,
        fault_kind::data,    fault_kind::split,    fault_kind::cut,  fault_kind::extra,
        fault_kind::echo,    fault_kind::flood,
    };
    const unsigned count = sizeof kinds / sizeof kinds[0];
    // With ten kinds the draw runs from 0 to 19: 0 to 9 choose a kind, 10 to 19 leave the answer
    // good.
    unsigned pick = chaos_next(2 * count);
    config.fault = pick < count ? kinds[pick] : fault_kind::none;
    config.fault_frame = 0;
    switch (config.fault) {
    case fault_kind::split:
        config.fault_arg = 1 + chaos_next(4);
        break;
    case fault_kind::cut:
        config.fault_arg = chaos_next(8);
        break;
    case fault_kind::extra:
        config.fault_arg = 1 + chaos_next(8);
        break;
    case fault_kind::flood:
        config.fault_arg = 1 + chaos_next(1500);
        break;
    default:
        // Drawn even for kinds that ignore the value, so each call takes exactly two draws
        // whatever it picks.
        config.fault_arg = chaos_next(256);
        break;
    }
}

// The value a fault picked at random takes.
static unsigned chaos_arg(fault_kind kind) {
    switch (kind) {
    case fault_kind::split:
        return 1 + chaos_next(4);
    case fault_kind::cut:
        return 1 + chaos_next(3); // a part of a frame: none at all is silence
    case fault_kind::extra:
        return 1 + chaos_next(8);
    case fault_kind::flood:
        return 1 + chaos_next(1500);
    case fault_kind::noise:
        return 1 + chaos_next(3);
    case fault_kind::late:
        // Within the reader's wait and well past it.
        return 5 + chaos_next(76);
    default:
        return chaos_next(256);
    }
}

// Losing, spoiling or delaying about chaos_rate percent of the answers.
static void chaos_pick_rate(chain_config &config) {
    static const fault_kind mix[] = {fault_kind::lost, fault_kind::silence, fault_kind::checksum,
                                     fault_kind::cut, fault_kind::late};
    config.fault_frame = 0;
    // With a rate of 25, draws 0 to 24 spoil the answer and 25 to 99 leave it good; 100 or more
    // spoils every one.
    if (chaos_next(100) >= config.chaos_rate) {
        config.fault = fault_kind::none;
        return;
    }
    if (config.chaos_kinds.empty()) {
        config.fault = mix[chaos_next(sizeof mix / sizeof mix[0])];
    } else {
        config.fault =
            config.chaos_kinds[chaos_next(static_cast<unsigned>(config.chaos_kinds.size()))];
    }
    config.fault_arg = chaos_arg(config.fault);
}

// Draws only when both settings are nonzero, which also keeps the divisor from being 0. Each such
// call uses up a draw although config is const, so asking twice for one frame changes the faults
// that follow. A chaos_power of 1 is due every time.
bool chain_chaos_power_due(const chain_config &config) {
    return config.chaos != 0 && config.chaos_power != 0 && chaos_next(config.chaos_power) == 0;
}

// config is changed on the way: chaos overwrites the fault fields, and picked counts up across
// calls. A damaged frame returns before that, so it uses no draw and is not counted.
chain_reply chain_answer(chain_config &config, const uint8_t frame[4]) {
    chain_reply reply;
    if (frame[3] != static_cast<uint8_t>(frame[0] ^ frame[1] ^ frame[2])) {
        return reply; // cards ignore a damaged frame
    }
    if (config.chaos != 0) {
        if (config.chaos_rate != 0) {
            chaos_pick_rate(config);
        } else {
            chaos_pick(config);
        }
    }
    bool spoiled = (config.fault_cmd == 0 || config.fault_cmd == frame[0]) &&
                   (config.fault_card < 0 || config.fault_card == frame[1]);
    if (spoiled) {
        ++config.picked;
        // With fault_after 2 and fault_times 3, the answers picked as 3rd, 4th and 5th are spoiled
        // and the rest stay good.
        spoiled =
            config.picked > config.fault_after &&
            (config.fault_times == 0 || config.picked <= config.fault_after + config.fault_times);
    }
    // Has to come before good_answer, which would store the new state of a set command. With
    // silence the relay does change and only the answer is missing.
    if (spoiled && config.fault == fault_kind::lost) {
        reply.fault = fault_kind::lost;
        return reply;
    }
    reply.bytes = good_answer(config, frame);
    if (!spoiled) {
        return reply;
    }
    reply.fault = config.fault;
    std::vector<uint8_t> &b = reply.bytes;
    unsigned frames = static_cast<unsigned>(b.size() / 4);
    // Frames count from 1 here; a fault_frame beyond the last one changes nothing.
    auto each_frame = [&](auto change) {
        for (unsigned i = 0; i < frames; ++i) {
            if (config.fault_frame == 0 || config.fault_frame == i + 1) {
                change(&b[static_cast<std::size_t>(i) * 4]);
            }
        }
    };
    switch (config.fault) {
    case fault_kind::none:
        break;
    case fault_kind::silence:
        b.clear();
        break;
    case fault_kind::checksum:
        // XOR with a nonzero value always alters the byte, so the checksum is sure to be wrong.
        each_frame([](uint8_t *f) { f[3] ^= 0x5A; });
        break;
    case fault_kind::code:
        each_frame([&](uint8_t *f) {
            f[0] = static_cast<uint8_t>(config.fault_arg);
            // Recomputed so that the frame passes the checksum test and only its content is off.
            f[3] = static_cast<uint8_t>(f[0] ^ f[1] ^ f[2]);
        });
        break;
    case fault_kind::address:
        each_frame([&](uint8_t *f) {
            f[1] = static_cast<uint8_t>(config.fault_arg);
            f[3] = static_cast<uint8_t>(f[0] ^ f[1] ^ f[2]);
        });
        break;
    case fault_kind::data:
        each_frame([&](uint8_t *f) {
            f[2] = static_cast<uint8_t>(config.fault_arg);
            f[3] = static_cast<uint8_t>(f[0] ^ f[1] ^ f[2]);
        });
        break;
    case fault_kind::split:
        reply.piece = config.fault_arg;
        break;
    case fault_kind::cut:
        // Only ever shortens; resize would otherwise pad a short answer with zeros.
        if (b.size() > config.fault_arg) {
            b.resize(config.fault_arg);
        }
        break;
    case fault_kind::extra:
        b.insert(b.end(), config.fault_arg, 0xA5);
        break;
    case fault_kind::echo:
        b.assign(frame, frame + 4);
        break;
    case fault_kind::flood:
        b.clear();
        for (unsigned i = 0; i < config.fault_arg; ++i) {
            // Computed from the position, not drawn, so a flood is the same every time: 11, 48, 85
            // and so on.
            b.push_back(static_cast<uint8_t>(i * 37 + 11));
        }
        break;
    case fault_kind::noise:
        for (unsigned i = 0; i < config.fault_arg; ++i) {
            // The first three bytes XOR to 0x55 while the fourth is 0, so the checksum does not
            // match.
            const uint8_t unreadable[4] = {0x55, 0, 0, 0};
            b.insert(b.begin(), unreadable, unreadable + 4);
        }
        break;
    case fault_kind::lost:
        break;
    case fault_kind::late:
        reply.late_ms = config.fault_arg;
        break;
    // With fault_frame 3 the first (3 - 1) * 4 = 8 bytes remain, or the whole answer if it is
    // shorter; with 0 nothing is sent before the line closes.
    case fault_kind::hangup:
        // With a frame given, the frames before it still go out.
        b.resize(config.fault_frame > 0
                     ? std::min<std::size_t>(b.size(),
                                             static_cast<std::size_t>(config.fault_frame - 1) * 4)
                     : 0);
        reply.hangup = true;
        break;
    }
    return reply;
}
