// The link core on a real pseudo-terminal: every exchange reports what it
// found or what failed, with its reason, and prints nothing and never ends
// the run, whatever the card answers.
#include "abfangen.h"
#include "link/kern.h"
#include "link/leitung.h"
#include "pty.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A card that answers the line's first frame before the line's write
// returns: the frame is taken off the wire, the reply (nothing if empty)
// written, and the write waits until the line holds all of it. The answer
// is thus there before the read begins however busy the machine is, and
// the read still ends by the core's own budgets and rules.
class one_answer {
  public:
    one_answer(leitung &line, int master, bytes reply)
        : line_(line), master_(master), reply_(std::move(reply)) {
        if (!LEITUNG_OEFFNEN(line_).ok() || line_.ops == nullptr) {
            return;
        }
        real_ = line_.ops;
        ops_ = *real_;
        ops_.schreiben = write_and_answer;
        active = this;
        line_.ops = &ops_;
    }
    ~one_answer() {
        finish();
    }
    one_answer(const one_answer &) = delete;
    one_answer &operator=(const one_answer &) = delete;
    // The frame it was sent, once the exchange is done.
    bytes finish() {
        if (line_.ops == &ops_) {
            line_.ops = real_;
        }
        if (active == this) {
            active = nullptr;
        }
        return sent_;
    }

  private:
    static constexpr int WAIT_MS = 5000; // however busy the machine is

    static leitung_ergebnis write_and_answer(leitung &l, const unsigned char *daten,
                                             std::size_t len, frist_t frist) {
        one_answer *card = active;
        const leitung_ergebnis e = card->real_->schreiben(l, daten, len, frist);
        if (e.ok() && card->sent_.empty()) {
            card->answer(l.fd);
        }
        return e;
    }

    void answer(int fd) {
        unsigned char got[8];
        std::size_t have = 0;
        while (have < 4) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) {
                return;
            }
            ssize_t n = read(master_, got + have, sizeof got - have);
            if (n <= 0) {
                return;
            }
            have += static_cast<std::size_t>(n);
        }
        sent_.assign(got, got + 4);
        if (reply_.empty()) {
            return;
        }
        if (write(master_, reply_.data(), reply_.size()) != static_cast<ssize_t>(reply_.size())) {
            sent_.clear();
            return;
        }
        // The pty hands bytes on to the line's side later, in the kernel's
        // own time: waited for, polled on a deadline of its own.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        int waiting = 0;
        while (ioctl(fd, FIONREAD, &waiting) == 0 &&
               static_cast<std::size_t>(waiting) < reply_.size() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static one_answer *active;
    leitung &line_;
    int master_;
    bytes reply_;
    bytes sent_;
    const leitung_ops *real_ = nullptr;
    leitung_ops ops_{};
};

one_answer *one_answer::active = nullptr;

class Core : public pty_line {};

unsigned char sum(unsigned char a, unsigned char b, unsigned char c) {
    return static_cast<unsigned char>(a ^ b ^ c);
}

} // namespace

TEST_F(Core, ExchangesReportWithoutPrintingOrStopping) {
    struct row {
        const char *name;
        bool set; // else the status query
        unsigned char value;
        bytes reply;
        bool ok;
        kern_fehler fehler;
        std::string grund;
    };
    const std::vector<row> rows = {
        {"status", false, 0, {253, 1, 0x05, sum(253, 1, 5)}, true, KERN_OK, ""},
        {"silence", false, 0, {}, false, KERN_STILLE, "card 1: no answer within 20 ms"},
        {"short", false, 0, {253, 1}, false, KERN_KURZ, "card 1: answer of 2 bytes instead of 4"},
        {"echo",
         false,
         0,
         {2, 1, 0, 3},
         false,
         KERN_ECHO,
         "card 1: the frame came back unchanged: no card 1 on the line, or the cards are not "
         "initialised (-i)"},
        {"unknown code",
         false,
         0,
         {254, 1, 0, 255},
         false,
         KERN_CODE,
         "card 1: answer with the unknown code 254"},
        {"bad checksum",
         false,
         0,
         {253, 1, 5, 0},
         false,
         KERN_PRUEFSUMME,
         "card 1: answer with a bad checksum"},
        {"other card",
         false,
         0,
         {253, 2, 5, sum(253, 2, 5)},
         false,
         KERN_ABSENDER,
         "card 1: the answer came from card 2"},
        {"set", true, 0x05, {252, 1, 0x05, sum(252, 1, 5)}, true, KERN_OK, ""},
        {"set confirmed otherwise",
         true,
         0x05,
         {252, 1, 0x04, sum(252, 1, 4)},
         false,
         KERN_WERT,
         "card 1: confirmed 0x04 instead of 0x05"},
        // All off is a value like any other, and checked as one.
        {"set to 0x00 confirmed otherwise",
         true,
         0x00,
         {252, 1, 0x01, sum(252, 1, 1)},
         false,
         KERN_WERT,
         "card 1: confirmed 0x01 instead of 0x00"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        kern_antwort a;
        bool ok = false;
        bool stopped = false;
        bytes sent;
        std::string out;
        {
            captured_output captured;
            one_answer card(line, pty.master, c.reply);
            try {
                ok = c.set ? KERN_SETZEN(line, 1, c.value, a) : KERN_STATUS(line, 1, a);
            } catch (const fatal_stop &) {
                stopped = true;
            }
            sent = card.finish();
            out = captured.text() + captured.errors();
        }
        EXPECT_FALSE(stopped);
        EXPECT_EQ(out, "");
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(a.fehler, c.fehler);
        EXPECT_EQ(std::string(a.grund), c.grund);
        EXPECT_EQ(sent, c.set ? (bytes{3, 1, c.value, sum(3, 1, c.value)}) : (bytes{2, 1, 0, 3}));
        if (c.ok && !c.set) {
            EXPECT_EQ(a.rahmen[2], 0x05);
        }
        tcflush(pty.master, TCIOFLUSH);
    }
}

TEST_F(Core, AScanIsJudgedOnce) {
    struct row {
        const char *name;
        bytes reply;
        bool ok;
        unsigned karten;
        std::vector<scan_art> arten;
        bool zu_viel;
    };
    const bytes card1 = {254, 1, 0x10, sum(254, 1, 0x10)};
    // n card frames in a row, with no closing frame.
    auto cards = [](unsigned n) {
        bytes all;
        for (unsigned i = 0; i < n; ++i) {
            const auto a = static_cast<unsigned char>(i % 255 + 1);
            all.insert(all.end(), {254, a, 0x10, sum(254, a, 0x10)});
        }
        return all;
    };
    const bytes card2 = {254, 2, 0x10, sum(254, 2, 0x10)};
    auto join = [](const std::vector<bytes> &parts) {
        bytes all;
        for (const bytes &p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    const std::vector<row> rows = {
        {"two cards",
         join({card1, card2, {1, 3, 0, 2}}),
         true,
         2,
         {SCAN_KARTE, SCAN_KARTE, SCAN_ABSCHLUSS},
         false},
        {"a count that is wrong",
         join({card1, {1, 3, 0, 2}}),
         false,
         1,
         {SCAN_KARTE, SCAN_ABSCHLUSS},
         false},
        {"an unreadable frame and a cut one",
         join({card1, {0x55, 0, 0, 0}, {1, 3}}),
         false,
         1,
         {SCAN_KARTE, SCAN_UNLESBAR, SCAN_GEKUERZT},
         false},
        {"nothing", {}, false, 0, {}, false},
        // As many frames as there is room for, and one more.
        {"257 frames without a closing frame", cards(RAHMEN_MAX), false, RAHMEN_MAX,
         std::vector<scan_art>(RAHMEN_MAX, SCAN_KARTE), false},
        {"258 frames: too many, and not judged", cards(RAHMEN_MAX + 1), false, 0, {}, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        static unsigned char frames[RAHMEN_MAX + 1][RAHMEN_LAENGE];
        kern_scan s;
        bool ok = false;
        bytes sent;
        std::string out;
        {
            captured_output captured;
            one_answer card(line, pty.master, c.reply);
            ok = KERN_SCAN(line, SCAN_LEERLAUF_MS, frames, s);
            sent = card.finish();
            out = captured.text() + captured.errors();
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(sent, (bytes{1, 1, 0, 0}));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(s.fehler, KERN_OK);
        EXPECT_EQ(s.karten, c.karten);
        EXPECT_EQ(s.zu_viel, c.zu_viel);
        ASSERT_EQ(s.anzahl, c.arten.size());
        for (std::size_t i = 0; i < c.arten.size(); ++i) {
            EXPECT_EQ(s.art[i], c.arten[i]) << "frame " << i + 1;
        }
        tcflush(pty.master, TCIOFLUSH);
    }
}

TEST(CoreLine, ALineThatCannotBeHadIsReported) {
    struct row {
        const char *device;
        leitung_code leitung;
        std::string grund;
    };
    for (const row &c : {row{"/nonexistent/ttyUSB9", LEITUNG_KAPUTT, "No such file or directory"},
                         row{"/dev/null", LEITUNG_KAPUTT, "not a terminal"},
                         row{"socket://127.0.0.1", LEITUNG_KAPUTT,
                             "not a network line of the form rfc2217://HOST:PORT or "
                             "socket://HOST:PORT"}}) {
        SCOPED_TRACE(c.device);
        leitung line(c.device);
        kern_antwort a;
        std::string out;
        bool ok = true;
        {
            captured_output captured;
            ok = KERN_STATUS(line, 1, a);
            out = captured.text() + captured.errors();
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "");
        EXPECT_EQ(a.fehler, KERN_LEITUNG);
        EXPECT_EQ(a.leitung.code, c.leitung);
        EXPECT_EQ(std::string(a.grund), c.grund);
    }
}

namespace {

// A card on the master end of a pty for as long as it lives: it confirms
// every set and answers every query with its relays; every tenth query is
// answered in another card's name.
class card_on {
  public:
    card_on(int master, unsigned char address) {
        thread_ = std::thread([this, master, address] {
            unsigned char relays = 0;
            unsigned queries = 0;
            unsigned char frame[4];
            std::size_t have = 0;
            while (!stop_) {
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 20) != 1) {
                    continue;
                }
                ssize_t n = read(master, frame + have, sizeof frame - have);
                if (n <= 0) {
                    return;
                }
                have += static_cast<std::size_t>(n);
                if (have < 4) {
                    continue;
                }
                have = 0;
                unsigned char from = address;
                unsigned char code = 0;
                if (frame[0] == 3) {
                    relays = frame[2];
                    code = 252;
                } else {
                    code = 253;
                    from = ++queries % 10 == 0 ? static_cast<unsigned char>(address + 1) : address;
                }
                const unsigned char reply[4] = {code, from, relays, sum(code, from, relays)};
                if (write(master, reply, 4) != 4) {
                    return;
                }
            }
        });
    }
    ~card_on() {
        stop_ = true;
        thread_.join();
    }
    card_on(const card_on &) = delete;
    card_on &operator=(const card_on &) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A terminal whose answers may come late by a scheduler's pause: the card
// on its far side is a thread of this process, which a loaded machine can
// stop for longer than a card's answer may take. What is proved with it is
// where an answer goes, not how fast it comes.
unsigned patient_extra_ms(const leitung &) {
    return 5000;
}
const leitung_ops PATIENT_TERMINAL_OPS = [] {
    leitung_ops ops = TERMINAL_OPS;
    ops.zusatz_ms = patient_extra_ms;
    return ops;
}();

} // namespace

TEST(CoreLine, TwoLinesInOneProcessKeepTheirOwnExchanges) {
    // Two lines, each on its own pty with its own card, driven at once
    // from two threads: every answer and every reason stays on its line.
    struct result {
        unsigned confirmed = 0;
        unsigned read_back = 0;
        unsigned wrong_sender = 0;
        std::vector<std::string> other;
    };
    // Each round starts on both lines together, so that their exchanges
    // run at the same time, round after round.
    auto drive = [](const std::string &device, unsigned char card, std::atomic<int> &gate,
                    result &r) {
        leitung line(device.c_str());
        // Not ended on a failure: the other line waits at each round's start.
        if (LEITUNG_OEFFNEN(line).ok()) {
            line.ops = &PATIENT_TERMINAL_OPS;
        } else {
            r.other.emplace_back(line.grund);
        }
        for (unsigned i = 0; i < 60; ++i) {
            const int round = static_cast<int>(i + 1) * 2;
            gate.fetch_add(1);
            while (gate.load() < round) {
                std::this_thread::yield();
            }
            const unsigned char value = static_cast<unsigned char>(card * 16 + i);
            kern_antwort a;
            if (KERN_SETZEN(line, card, value, a)) {
                ++r.confirmed;
            } else {
                r.other.push_back(a.grund);
            }
            if (KERN_STATUS(line, card, a)) {
                r.read_back += a.rahmen[2] == value;
            } else if (a.fehler == KERN_ABSENDER &&
                       std::string(a.grund) == "card " + std::to_string(card) +
                                                   ": the answer came from card " +
                                                   std::to_string(card + 1)) {
                ++r.wrong_sender;
            } else {
                r.other.push_back(a.grund);
            }
        }
        LEITUNG_SCHLIESSEN(line);
    };
    pty_pair first, second;
    ASSERT_GE(first.device, 0);
    ASSERT_GE(second.device, 0);
    card_on card_1(first.master, 1);
    card_on card_7(second.master, 7);
    std::atomic<int> gate{0};
    result one, seven;
    std::thread a([&] { drive(first.path, 1, gate, one); });
    std::thread b([&] { drive(second.path, 7, gate, seven); });
    a.join();
    b.join();
    for (const result *r : {&one, &seven}) {
        EXPECT_EQ(r->confirmed, 60u);
        EXPECT_EQ(r->read_back, 54u) << "each line reads back what it set itself";
        EXPECT_EQ(r->wrong_sender, 6u);
        EXPECT_TRUE(r->other.empty()) << r->other.front();
    }
}

TEST(CoreLine, OnlyAFailureOfTheLineItselfLosesIt) {
    // A card that is silent or garbled is that card's failure; a line that
    // cannot be had, takes no frame, hangs up or cannot be read is lost.
    struct row {
        kern_fehler fehler;
        leitung_code ende;
        bool weg;
    };
    for (const row &c :
         {row{KERN_LEITUNG, LEITUNG_KAPUTT, true}, row{KERN_SENDEN, LEITUNG_FEHLER, true},
          row{KERN_STILLE, LEITUNG_ENDE, true}, row{KERN_STILLE, LEITUNG_FEHLER, true},
          row{KERN_STILLE, LEITUNG_FRIST, false}, row{KERN_KURZ, LEITUNG_ENDE, false},
          row{KERN_ECHO, LEITUNG_OK, false}, row{KERN_ABSENDER, LEITUNG_OK, false},
          row{KERN_OK, LEITUNG_OK, false}}) {
        kern_antwort a;
        a.fehler = c.fehler;
        a.leitung.code = c.ende;
        EXPECT_EQ(KERN_LEITUNG_WEG(a), c.weg) << int(c.fehler) << " " << int(c.ende);
    }
}
