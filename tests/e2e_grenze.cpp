// moveltad against what an attacker sends: bytes that are not UTF-8, pages
// of other sites and names, floods of connections, odd files. The frames on
// the chain are the proof that nothing was switched.
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

// Builds the bytes of one HTTP/1.1 request. Path, header block and body go in unescaped, so a row
// can carry raw bytes that a normal client would encode. Each line in kopf must bring its own
// CRLF, since the Connection line follows it directly. Content-Length is counted from koerper and
// is sent as 0 for an empty body.
std::string request(const std::string &methode, const std::string &pfad,
                    const std::string &kopf = "Host: 127.0.0.1\r\n",
                    const std::string &koerper = "") {
    return methode + " " + pfad + " HTTP/1.1\r\n" + kopf +
           "Connection: close\r\nContent-Length: " + std::to_string(koerper.size()) + "\r\n\r\n" +
           koerper;
}

// Reads the gauge of open streams from the metrics page. The newline before the name ties the
// match to the start of a line, so a HELP or TYPE line naming the same metric is not taken. stol
// stops at the end of the number. A missing line gives -1, which a wait for 0 does not mistake for
// "none open".
long event_streams(int port) {
    const std::string m = HTTP(port, "GET", "/metrics").koerper;
    const std::string name = "\nmovelta_event_streams ";
    std::size_t i = m.find(name);
    return i == std::string::npos ? -1 : std::stol(m.substr(i + name.size()));
}

// Whether the server has closed connection s (within ms).
bool closed_by_server(int s, int ms) {
    char puffer[512];
    // One fixed deadline for the whole wait: the time left is worked out anew in each round, so
    // bytes that keep arriving do not prolong it.
    auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int rest = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        bis - std::chrono::steady_clock::now())
                                        .count());
        // This must come before poll, which takes a negative timeout as "wait without end".
        if (rest <= 0) {
            return false;
        }
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, rest) == 1) {
            ssize_t n = recv(s, puffer, sizeof puffer, 0);
            // 0 is an orderly close and a negative result an error such as a reset; both count as
            // closed. Bytes that do arrive, an answer for instance, are thrown away and the wait
            // goes on.
            if (n <= 0) {
                return true;
            }
        }
    }
}

} // namespace

// Sends bytes that are not valid UTF-8 in the places a request can carry them: path, query,
// headers and body. The pulse started first is the witness: if a row ended the service or its
// timer, relay 2 would stay on and the second frame would be missing.
TEST(Edge, BytesThatAreNotUtf8AreRefusedAndEndNothing) {
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    // A pulse runs through all of it and must still come back.
    ASSERT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/2", R"({"state":"on","for":"2s"})").status,
              200);
    struct row {
        const char *name;
        std::string anfrage;
        int status;
    };
    const std::string an = R"({"state":"on"})";
    // Not every odd byte is refused. In a header the request does not depend on, or in a bearer
    // value while the service runs without a token, the GET is still answered with 200. In the
    // Host it makes a name that is not local, hence 421 and not 400.
    for (const row &c : std::vector<row>{
             {"path", request("GET", "/%cc"), 400},
             {"raw path byte", request("GET", "/api/\xff"), 400},
             {"img src", request("GET", "/api/%FF"), 400},
             {"query", request("GET", "/api/cards?x=%ff%fe"), 400},
             {"query name", request("GET", "/api/cards?%c0%af=1"), 400},
             {"header", request("GET", "/api/cards", "Host: 127.0.0.1\r\nX-Name: \xcc\xff\r\n"),
              200},
             {"host", request("GET", "/api/cards", "Host: \xcc\xff\r\n"), 421},
             {"bearer",
              request("GET", "/api/cards", "Host: 127.0.0.1\r\nAuthorization: Bearer \xff\r\n"),
              200},
             {"pattern",
              request("POST", "/api/cards/1", "Host: 127.0.0.1\r\n", "{\"pattern\":\"\xcc\"}"),
              400},
             {"state",
              request("POST", "/api/cards/1/relays/1", "Host: 127.0.0.1\r\n",
                      "{\"state\":\"on\",\"x\":\"\xff\"}"),
              400},
             {"value", request("PUT", "/api/cards/1/relays/1/value", "Host: 127.0.0.1\r\n", "\xff"),
              400},
             {"card in path",
              request("POST", "/api/cards/1\xcc/relays/1", "Host: 127.0.0.1\r\n", an), 400},
             {"long path", request("GET", "/" + std::string(20000, '\xcc')), 400},
             {"control character in a header",
              request("POST", "/api/cards/1/relays/3",
                      "Host: 127.0.0.1\r\nSec-Fetch-Site: same-origin\x01\r\n", an),
              400},
         }) {
        SCOPED_TRACE(c.name);
        http_antwort a = HTTP_ROH(d.port, c.anfrage);
        EXPECT_EQ(a.status, c.status) << a.kopf << a.koerper;
        // A refusal must itself be valid JSON with an "error" key, so the bad bytes must not be
        // echoed raw into it. Parsing with exceptions off yields a discarded value for broken
        // JSON; contains() is then false, and the row fails instead of the test being thrown out
        // of its loop.
        if (a.status >= 400) {
            EXPECT_TRUE(json::parse(a.koerper, nullptr, false).contains("error")) << a.koerper;
        }
    }
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200) << "still serving\n" << d.log();
    // The pulse ran on: relay 2 went back by itself.
    ASSERT_TRUE(until([&] {
        return json::parse(HTTP(d.port, "GET", "/api/cards/1").koerper)["pattern"] == "00000000";
    }));
    // The service is stopped before the simulator, whose end hands over the frames. Relay r is bit
    // r-1 and the last byte is the XOR of the three before it: relay 2 on is 02 with 03^01^02 =
    // 00, all off is 00 with 03^01^00 = 02. Just these two may appear, so no row switched
    // anything.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(sets_only(stop_sim(sim)), (std::vector<std::string>{"03 01 02 00", "03 01 00 02"}));
}

// Each row sends the same two writes, a POST and a PUT, and only the headers a browser or a tool
// would add differ. A foreign Origin or fetch site must give 403 for both; no Origin at all, as
// from a command line tool, is let through.
TEST(Edge, OtherSitesCannotSwitchToolsAndTheOwnPageCan) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    // Built only once the service is ready, because the port is part of an origin. The row with
    // port 1 differs from this string in the port alone and must still be refused.
    const std::string own = "http://127.0.0.1:" + std::to_string(d.port);
    struct row {
        const char *name;
        std::string kopf;
        int status;
    };
    int erlaubt = 0;
    for (const row &c : std::vector<row>{
             {"text/plain form from another site",
              "Content-Type: text/plain\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: "
              "cross-site\r\n",
              403},
             {"no-cors fetch from another port",
              "Origin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\n", 403},
             {"an old browser from another origin", "Origin: http://evil.example\r\n", 403},
             {"a sandboxed frame", "Origin: null\r\n", 403},
             {"the own page", "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
             {"the own page, no fetch metadata", "Origin: " + own + "\r\n", 200},
             {"curl with text/plain", "Content-Type: text/plain\r\n", 200},
             {"labgrid", "", 200},
         }) {
        SCOPED_TRACE(c.name);
        // A toggle changes the relay whatever its state, so each allowed row leaves a frame, and a
        // refused row that switched after all would show up as an extra one.
        http_antwort a =
            HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"toggle"})", c.kopf);
        EXPECT_EQ(a.status, c.status) << a.koerper;
        // Without these headers a browser keeps the answer from a script of another origin and
        // fails its preflight, so they must be absent on allowed and refused answers alike.
        EXPECT_EQ(a.kopf.find("Access-Control-"), std::string::npos) << a.kopf;
        erlaubt += a.status == 200 ? 1 : 0;
        a = HTTP(d.port, "PUT", "/api/cards/1/relays/8/value", "1", c.kopf);
        EXPECT_EQ(a.status, c.status == 200 ? 200 : 403) << a.koerper;
    }
    d.stop();
    // Four of the eight rows are allowed, which makes 8 frames. Relay 8 is already on after the
    // first allowed row, yet setting it again still counts as a frame.
    std::vector<std::string> sets = sets_only(stop_sim(sim));
    // Each allowed row toggled relay 1 and set relay 8: two frames.
    EXPECT_EQ(sets.size(), static_cast<std::size_t>(2 * erlaubt));
}

// Requests whose length, host or origin can be read in two ways must be refused whole. The refused
// rows aim at relay 1 and the allowed ones at relays 7 and 8, so the frames at the end tell by
// their bits which request got through.
TEST(Edge, WhatHttp11RefusesSwitchesNothingOnTheWire) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\n";
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(d.port) + "\r\n";
    const std::string an = R"({"state":"on"})";
    // A request to switch relay R on with the header as given, and the body
    // after it as it is.
    auto schalten = [&](int relais, const std::string &kopf, const std::string &version = "1.1") {
        // No Content-Length is added here: the rows supply it in kopf, twice, wrongly or not at
        // all. The body follows the blank line regardless of what the header claims.
        return "POST /api/cards/1/relays/" + std::to_string(relais) + " HTTP/" + version + "\r\n" +
               kopf + "Connection: close\r\n\r\n" + an;
    };
    // The body {"state":"on"} is 14 bytes long. The rows that write the length by hand rely on
    // that: "14, 14" in the list of lengths, and the chunk size e, which is 14 in hexadecimal. A
    // change to the body must change them too.
    const std::string laenge = "Content-Length: " + std::to_string(an.size()) + "\r\n";
    // A complete request for relay 2, sent as the body of another one. A server that believed the
    // first length, 0, would find it next on the connection and run it; relay 2 is used nowhere
    // else, so its bit in a frame would give that away.
    const std::string drin = schalten(2, host + laenge);
    struct row {
        const char *name;
        std::string anfrage;
        int status;
    };
    // 400 stands for a request that is malformed in itself, 403 for a well-formed one whose origin
    // or fetch site is not accepted. A repeated header is refused even when both values agree or
    // one of them is ours, so the outcome does not hang on which of the two is read.
    for (const row &c : std::vector<row>{
             {"two lengths", schalten(1, host + laenge + "Content-Length: 0\r\n"), 400},
             // Read by the first length, the body is the next request.
             {"a length of 0, then the body's",
              "POST /api/cards/1/relays/1 HTTP/1.1\r\n" + host +
                  "Content-Length: 0\r\nContent-Length: " + std::to_string(drin.size()) +
                  "\r\n\r\n" + drin,
              400},
             {"the same length twice", schalten(1, host + laenge + laenge), 400},
             {"a list of lengths", schalten(1, host + "Content-Length: 14, 14\r\n"), 400},
             {"length and chunks",
              "POST /api/cards/1/relays/1 HTTP/1.1\r\n" + host + laenge +
                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\ne\r\n" + an +
                  "\r\n0\r\n\r\n",
              400},
             {"two hosts", schalten(1, "Host: evil.example\r\n" + host + laenge), 400},
             {"the same host twice", schalten(1, host + host + laenge), 400},
             {"HTTP/1.1 without a host", schalten(1, laenge), 400},
             {"NUL decoded in the path",
              "POST /api/cards/1/relays/1%00 HTTP/1.1\r\n" + host + laenge +
                  "Connection: close\r\n\r\n" + an,
              400},
             {"control character decoded in the path",
              "POST /api/cards/1/relays/1%0d HTTP/1.1\r\n" + host + laenge +
                  "Connection: close\r\n\r\n" + an,
              400},
             {"bare CR in a header", schalten(1, host + laenge + "X-Name: a\rb\r\n"), 400},
             // The server takes it for another name and reads the body by the
             // other length.
             {"a space before the colon", schalten(1, host + "Content-Length : 0\r\n" + laenge),
              400},
             {"two origins, ours last",
              schalten(1, host + laenge + "Origin: http://evil.example\r\n" + own), 403},
             {"two origins, ours first",
              schalten(1, host + laenge + own + "Origin: http://evil.example\r\n"), 403},
             {"our origin twice", schalten(1, host + laenge + own + own), 403},
             {"two fetch sites",
              schalten(1, host + laenge +
                              "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Site: same-origin\r\n"),
              403},
             {"https on plain http",
              schalten(1, host + laenge + "Origin: https://127.0.0.1:" + std::to_string(d.port) +
                              "\r\n"),
              403},
             {"a port that starts as ours",
              schalten(1, host + laenge + "Origin: http://127.0.0.1:" + std::to_string(d.port) +
                              "0\r\n"),
              403},
             // What is allowed is switched: relay 7 by HTTP/1.0 without a host,
             // relay 8 by the own page.
             {"HTTP/1.0 without a host", schalten(7, laenge, "1.0"), 200},
             {"the own page", schalten(8, host + laenge + own), 200},
         }) {
        SCOPED_TRACE(c.name);
        const http_antwort a = HTTP_ROH(d.port, c.anfrage);
        EXPECT_EQ(a.status, c.status) << a.kopf << a.koerper;
    }
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200) << d.log();
    // Relay 7 is bit 6, so the first frame carries 40 with the check byte 03^01^40 = 42. Relay 8
    // adds 80 to it: c0, with 03^01^c0 = c2. Bits 01 and 02, relays 1 and 2, must stay clear in
    // both.
    EXPECT_EQ(d.stop(), 0);
    // Relay 7, then 8 as well; relay 2 of the request behind the lengths
    // never.
    EXPECT_EQ(sets_only(stop_sim(sim)), (std::vector<std::string>{"03 01 40 42", "03 01 c0 c2"}));
}

// The token has to be checked before the limit on streams. In the other order a caller without a
// token would get 503 and learn how full the service is.
TEST(Edge, WithATokenNoCapIsReachedWithoutIt) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string token = dir + "/token";
    std::ofstream(token) << "s3cret-token\n";
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    daemon_process d({"-d", sim.device, "--token-file", token, "--max-streams", "1"});
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string mit = "Authorization: Bearer s3cret-token\r\n";
    // This one stream takes up the whole limit of 1 and has to stay open until the checks below
    // are done; otherwise the 503 would not come.
    const int strom = open_stream(d.port, "127.0.0.1", mit);
    ASSERT_GE(strom, 0);
    // The streams are all taken: who has the token hears so, who has none
    // hears only that.
    EXPECT_EQ(HTTP(d.port, "GET", "/api/events", "", mit).status, 503);
    for (const char *von : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(von);
        EXPECT_EQ(open_stream(d.port, von), -1);
        http_antwort a = HTTP(d.port, "GET", "/api/events");
        EXPECT_EQ(a.status, 401) << a.koerper;
        // The challenge makes a browser ask its user for credentials instead of just showing the
        // error.
        EXPECT_NE(a.kopf.find("WWW-Authenticate: Basic"), std::string::npos) << a.kopf;
        EXPECT_EQ(HTTP(d.port, "POST", "/api/cards/1/relays/1", R"({"state":"on"})").status, 401);
    }
    close(strom);
    EXPECT_EQ(d.stop(), 0);
    // The POSTs answered with 401 must not have reached the chain, so no set frame at all is
    // expected.
    EXPECT_TRUE(sets_only(stop_sim(sim)).empty());
    std::remove(token.c_str());
    rmdir(dir.c_str());
}

// Without a token the Host header is what tells a local caller from a web page whose own name has
// been pointed at this machine: the browser connects here but still sends the page's name. Refused
// names get 421, on reads as well as on writes.
TEST(Edge, WithoutATokenOnlyLocalNamesAreServed) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    struct row {
        const char *host;
        int status;
    };
    for (const row &c : std::vector<row>{
             {"evil.example:8731", 421},
             {"127.0.0.1.evil.example", 421},
             {"localhost.evil.example:80", 421},
             {"10.1.2.3", 421},
             {"localhost:8731", 200},
             {"127.0.0.2", 200},
             {"[::1]:8731", 200},
         }) {
        SCOPED_TRACE(c.host);
        for (const char *pfad : {"/api/cards", "/metrics", "/"}) {
            EXPECT_EQ(
                HTTP_ROH(d.port, request("GET", pfad, "Host: " + std::string(c.host) + "\r\n"))
                    .status,
                c.status)
                << pfad;
        }
        http_antwort a = HTTP_ROH(d.port, request("PUT", "/api/cards/1/relays/1/value",
                                                  "Host: " + std::string(c.host) + "\r\n", "1"));
        EXPECT_EQ(a.status, c.status == 200 ? 200 : 421);
        if (c.status == 421) {
            // The message has to mention localhost, so that someone who used another name learns
            // which one works.
            EXPECT_NE(json::parse(a.koerper)["error"].get<std::string>().find("localhost"),
                      std::string::npos);
        }
    }
    // Each PUT writes the same value 1 to relay 1, so the second and third change nothing on the
    // card, but each still sends its frame. That makes the number of frames equal to the number of
    // accepted writes.
    d.stop();
    // Three local names, one set each.
    EXPECT_EQ(sets_only(stop_sim(sim)).size(), 3u);

    // With a token a page on another name has no credentials: the Host is free.
    sim_process sim2 = start_sim({});
    // A second service on a simulator of its own, this time with a token; only then is a Host that
    // is not local accepted.
    const std::string dir = temp_dir();
    const std::string token = dir + "/token";
    std::ofstream(token) << "t0ken\n";
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    daemon_process m({"-d", sim2.device, "--token-file", token});
    ASSERT_TRUE(m.ready()) << m.log();
    EXPECT_EQ(
        HTTP_ROH(m.port, request("GET", "/api/cards",
                                 "Host: relays.example:8731\r\nAuthorization: Bearer t0ken\r\n"))
            .status,
        200);
    m.stop();
    std::remove(token.c_str());
    rmdir(dir.c_str());
}

TEST(Edge, EveryListenerHearsEverySwitchWhileClientsSwitchAtOnce) {
    // Many streams on the server's threads, and switches from several
    // clients at once: every switch is answered, and the last change every
    // stream hears of is the card's last state.
    sim_process sim = start_sim({"-R", "0"});
    daemon_process d({"-d", sim.device, "--poll", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    std::vector<int> stroeme;
    for (int i = 0; i < 200; ++i) {
        stroeme.push_back(open_stream(d.port, "127.0.0." + std::to_string(10 + i % 40)));
        ASSERT_GE(stroeme.back(), 0) << i;
    }
    // Even rounds switch on and odd rounds off. The last round is number 4, an even one, so the
    // card must end with its eight relays on, which is the pattern searched for below.
    for (int runde = 0; runde < 5; ++runde) {
        std::vector<std::thread> clients;
        // Sized before the threads start, and each thread writes only its own element, so no lock
        // is needed. The joins come before status is read and before runde, captured by reference,
        // moves on.
        std::vector<int> status(8);
        for (int r = 1; r <= 8; ++r) {
            clients.emplace_back([&, r] {
                status[static_cast<std::size_t>(r - 1)] =
                    HTTP(d.port, "PUT", "/api/cards/1/relays/" + std::to_string(r) + "/value",
                         runde % 2 ? "0" : "1")
                        .status;
            });
        }
        for (std::thread &t : clients) {
            t.join();
        }
        EXPECT_EQ(status, std::vector<int>(8, 200)) << "round " << runde;
    }
    const std::string zuletzt = R"("pattern":"11111111")";
    for (std::size_t i = 0; i < stroeme.size(); ++i) {
        std::string text;
        char puffer[4096];
        // text lives outside the lambda, so what one try has read is kept for the next. poll with
        // a timeout of 0 takes only what is already there, and an event that arrives in pieces is
        // completed over several tries.
        const bool gehoert = until([&] {
            struct pollfd p = {stroeme[i], POLLIN, 0};
            while (poll(&p, 1, 0) == 1) {
                ssize_t n = recv(stroeme[i], puffer, sizeof puffer, 0);
                if (n <= 0) {
                    return false;
                }
                text.append(puffer, static_cast<std::size_t>(n));
            }
            // Only the last card event counts, since earlier ones may show the same pattern from
            // an earlier round. The blank line after it must have arrived as well: it ends an
            // event, and without it the text could be cut off in the middle.
            std::size_t letzte = text.rfind("event: card");
            return letzte != std::string::npos && text.find(zuletzt, letzte) != std::string::npos &&
                   text.find("\n\n", letzte) != std::string::npos;
        });
        close(stroeme[i]);
        // One stream that missed it is enough; the rest need not each wait.
        ASSERT_TRUE(gehoert) << "stream " << i << ": "
                             << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    }
    EXPECT_EQ(d.stop(), 0);
}

// Two limits are tested apart: the share of one address, 32 by default, and the limit for the
// whole service, set to 3 near the end. Both depend on streams being given back once their client
// has gone.
TEST(Edge, DroppedEventStreamsAreFreedAndCapped) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    // A page that opens streams and drops them, round after round: beyond
    // the address's share it is refused until the dropped ones are found.
    int geoeffnet = 0;
    for (int runde = 0; runde < 8; ++runde) {
        std::vector<int> s;
        for (int i = 0; i < 12; ++i) {
            // A refused stream is -1 and is kept in the list, so the closing loop has to skip it.
            // Eight rounds of twelve make 96 attempts, three times what one address may hold at
            // once.
            s.push_back(open_stream(d.port));
            geoeffnet += s.back() >= 0 ? 1 : 0;
        }
        EXPECT_LE(event_streams(d.port), 32);
        for (int x : s) {
            if (x >= 0) {
                close(x);
            }
        }
    }
    EXPECT_GE(geoeffnet, 32);
    // Suspended streams with nothing to send: found gone all the same.
    EXPECT_TRUE(until([&] { return event_streams(d.port) == 0; })) << event_streams(d.port);
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200);

    // One address has its share; another still gets its streams.
    std::vector<int> offen;
    // Starts only after the gauge has fallen to 0: a stream left over from the rounds above would
    // still use up the share, and one of these 32 would be refused.
    for (int i = 0; i < 32; ++i) {
        offen.push_back(open_stream(d.port));
        ASSERT_GE(offen.back(), 0) << i;
    }
    http_antwort zu_viel = HTTP(d.port, "GET", "/api/events");
    EXPECT_EQ(zu_viel.status, 503);
    EXPECT_NE(zu_viel.koerper.find("event streams open"), std::string::npos) << zu_viel.koerper;
    // Opened while the first address is full, so a success shows that the share is counted by
    // address. The PUT after it shows that full streams do not hold up switching.
    int andere = open_stream(d.port, "127.0.0.2");
    EXPECT_GE(andere, 0);
    EXPECT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/1/value", "1").status, 200);
    for (int x : offen) {
        close(x);
    }
    close(andere);
    // The gauge must reach 0 while the service is still running, so it is the closed clients that
    // free the streams and not the stop.
    EXPECT_TRUE(until([&] { return event_streams(d.port) == 0; }));
    EXPECT_EQ(d.stop(), 0);

    // The service's cap is a setting: beyond it, every address is refused.
    daemon_process klein({"-d", sim.device, "--max-streams", "3"});
    ASSERT_TRUE(klein.ready()) << klein.log();
    std::vector<int> drei;
    // One stream from each of three addresses: none comes near its own share, so only the limit
    // for the whole service can refuse the fourth.
    for (const char *von : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        drei.push_back(open_stream(klein.port, von));
        ASSERT_GE(drei.back(), 0) << von;
    }
    http_antwort voll = HTTP(klein.port, "GET", "/api/events");
    EXPECT_EQ(voll.status, 503);
    EXPECT_NE(voll.koerper.find("the service has 3 event streams open"), std::string::npos)
        << voll.koerper;
    for (int x : drei) {
        close(x);
    }
    EXPECT_EQ(klein.stop(), 0);
}

// The client opens a stream and leaves it unread. The service must neither slow down for it nor
// pile up its events, but end the stream and say so in the log.
TEST(Edge, AnEventStreamItsClientDoesNotReadIsCutBeforeItsBacklogGrows) {
    // Long names make each card event some 32 KB: a few hundred switches are
    // more than the sockets' buffers hold, the rest would wait in the service.
    const std::string dir = temp_dir();
    const std::string config = dir + "/names.toml";
    {
        std::ofstream out(config);
        // Eight names of 4000 characters make about 32000 bytes for an event that names every
        // relay of the card. Over 800 changes that is some 25 MB.
        for (int r = 1; r <= 8; ++r) {
            out << "[[relay]]\ncard = 1\nrelay = " << r << "\nname = \"" << std::string(4000, 'n')
                << "\"\n";
        }
    }
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device, "--poll", "0", "--config", config});
    ASSERT_TRUE(d.ready()) << d.log();
    const int strom = open_stream(d.port);
    ASSERT_GE(strom, 0);
    // The client reads nothing while the card changes 800 times.
    const int wechsel = 800;
    // The value alternates, so each request changes the card and gives rise to an event. The last
    // one, i = 799, is odd and writes 0, which is the value read back at the end.
    for (int i = 0; i < wechsel; ++i) {
        ASSERT_EQ(HTTP(d.port, "PUT", "/api/cards/1/relays/5/value", i % 2 == 0 ? "1" : "0").status,
                  200)
            << i;
    }
    // Then it reads: what the sockets held, and the end of the stream.
    std::string got;
    bool zu = false;
    char puffer[65536];
    // Ends in one of two ways. A read of 0 or an error means the service has closed the stream;
    // three seconds of silence mean it is still open, and zu stays false.
    for (;;) {
        struct pollfd p = {strom, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) {
            break;
        }
        const ssize_t n = recv(strom, puffer, sizeof puffer, 0);
        if (n <= 0) {
            zu = true;
            break;
        }
        got.append(puffer, static_cast<std::size_t>(n));
    }
    close(strom);
    std::size_t karten = 0;
    for (std::size_t i = got.find("event: card"); i != std::string::npos;
         i = got.find("event: card", i + 1)) {
        ++karten;
    }
    EXPECT_TRUE(zu) << "the stream is still open after " << karten << " card events";
    // Closing alone would not be enough: had all 800 events come through first, the service would
    // have kept the backlog until it was read.
    EXPECT_LT(karten, static_cast<std::size_t>(wechsel));
    EXPECT_NE(d.log().find("closed an event stream to 127.0.0.1 that read too slowly"),
              std::string::npos)
        << d.log().substr(0, 2000);
    // The service goes on, and a new stream starts with the state as it is.
    const int neu = open_stream(d.port);
    EXPECT_GE(neu, 0);
    if (neu >= 0) {
        close(neu);
    }
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards/1/relays/5/value").koerper, "0");
    EXPECT_EQ(d.stop(), 0);
    std::remove(config.c_str());
    rmdir(dir.c_str());
}

// The time allowed for a header must run from its beginning and not from the last byte received.
// The blank line that would end the header is never sent, so the request stays incomplete for as
// long as the test drips.
TEST(Edge, AHeaderDrippedInSlowlyIsCutOff) {
    sim_process sim = start_sim({});
    daemon_process d({"-d", sim.device});
    ASSERT_TRUE(d.ready()) << d.log();
    int s = connect_to(d.port);
    ASSERT_GE(s, 0);
    const std::string anfang = "GET /api/cards HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_GT(send(s, anfang.data(), anfang.size(), MSG_NOSIGNAL), 0);
    // A header line every 400 ms keeps an idle timeout from ever firing.
    auto start = std::chrono::steady_clock::now();
    bool zu = false;
    // The 20 seconds bound the test if the service never cuts the connection; at 400 ms a line
    // that is at most some 50 lines.
    while (!zu && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        const char *zeile = "X-Drip: 1\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program.
        if (send(s, zeile, std::strlen(zeile), MSG_NOSIGNAL) < 0) {
            zu = true;
            break;
        }
        // Serves as the pause between two lines and as the check in one: it waits the full 400 ms
        // only while the connection stays open.
        zu = closed_by_server(s, 400);
    }
    double sekunden =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(s);
    EXPECT_TRUE(zu) << "still open after " << sekunden << " s";
    // A lower bound as well, one second under the limit for leeway. A connection cut much earlier
    // would mean that some other rule had ended it, or that slow but honest clients are cut off
    // too.
    EXPECT_GE(sekunden, 9.0) << "a header has 10 s";
    EXPECT_EQ(HTTP(d.port, "GET", "/healthz").status, 200);
    EXPECT_EQ(d.stop(), 0);
}

TEST(Edge, AStrangersIdleConnectionsLeaveRoomForEveryoneElse) {
    // A stranger needs an address beyond loopback: this machine's own.
    std::string fremd;
    struct ifaddrs *liste = nullptr;
    ASSERT_EQ(getifaddrs(&liste), 0);
    for (struct ifaddrs *i = liste; i != nullptr && fremd.empty(); i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
                fremd = text;
            }
        }
    }
    freeifaddrs(liste);
    if (fremd.empty()) {
        GTEST_SKIP() << "no address beyond loopback on this machine";
    }
    struct rlimit grenze {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &grenze), 0);
    // Each connection costs a file descriptor here and another in the service. The soft limit is
    // raised only if the hard limit permits it, and before the service is started, because a child
    // process inherits the limit. Where it cannot be raised, 500 connections have to do.
    if (grenze.rlim_cur < 2200 && grenze.rlim_max >= 2200) {
        grenze.rlim_cur = 2200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &grenze), 0);
    }
    const int anzahl = grenze.rlim_cur >= 2200 ? 2000 : 500;
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string token = dir + "/token";
    std::ofstream(token) << "t0ken\n";
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    daemon_process d({"-d", sim.device, "--token-file", token}, "0.0.0.0");
    ASSERT_TRUE(d.ready()) << d.log();
    const int port = d.port;
    std::vector<int> idle;
    for (int i = 0; i < anzahl; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, fremd.c_str(), &a.sin_addr);
        // The first connection has to succeed, with retries, so that an address that cannot be
        // reached fails the test here. Later ones may fail under the load and are simply left out
        // of the list.
        if (i == 0) {
            ASSERT_TRUE(
                until([&] { return connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0; }));
        } else if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            continue;
        }
        idle.push_back(s);
    }
    // Beyond the address's share, the server closes them at once.
    int offen = 0;
    // Only a connection that is still open costs the full 50 ms; a closed one returns at once.
    // With 64 left open the loop takes about 3.2 seconds, however many were refused.
    for (int s : idle) {
        offen += closed_by_server(s, 50) ? 0 : 1;
    }
    EXPECT_LE(offen, 64);
    // A service that turned the address away altogether would also stay within 64, so at least one
    // connection must have been kept.
    EXPECT_GT(offen, 0);
    auto start = std::chrono::steady_clock::now();
    // Sent from loopback while the idle connections are still held, and timed: an answer that came
    // only after some of them had run out would be too late.
    http_antwort a = HTTP_ROH(
        port, request("GET", "/api/cards", "Host: 127.0.0.1\r\nAuthorization: Bearer t0ken\r\n"));
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    for (int s : idle) {
        close(s);
    }
    EXPECT_EQ(d.stop(), 0);
    std::remove(token.c_str());
    rmdir(dir.c_str());
}

// The token's two sources are tried one after the other on the same simulator, first the file
// named on the command line, then the credentials directory from the environment.
TEST(Edge, TheTokenComesTrimmedFromItsFileOrFromSystemdsCredential) {
    sim_process sim = start_sim({});
    const std::string dir = temp_dir();
    const std::string token = dir + "/token";
    // The file starts with a UTF-8 byte order mark and two spaces and ends with a space and CRLF,
    // as an editor may leave it. Only s3cret may remain as the token.
    std::ofstream(token) << "\xef\xbb\xbf  s3cret \r\n";
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    {
        // Lives in a block of its own so that this service has ended before the next one opens the
        // same device.
        daemon_process d({"-d", sim.device, "--token-file", token});
        ASSERT_TRUE(d.ready()) << d.log();
        EXPECT_EQ(HTTP(d.port, "GET", "/api/cards", "", "Authorization: Bearer s3cret\r\n").status,
                  200);
        // The trimming is for the file alone: the same mark and spaces sent in the header must not
        // match.
        EXPECT_EQ(
            HTTP(d.port, "GET", "/api/cards", "", "Authorization: Bearer \xef\xbb\xbf  s3cret\r\n")
                .status,
            401);
    }
    // LoadCredential=token:... hands it over in the credentials directory;
    // with it the service may listen beyond loopback.
    const std::string beglaubigung = dir + "/credentials";
    ASSERT_EQ(mkdir(beglaubigung.c_str(), 0700), 0);
    std::ofstream(beglaubigung + "/token") << "from-systemd\n";
    ASSERT_EQ(chmod((beglaubigung + "/token").c_str(), 0400), 0);
    // Set only while d is being started, which is when the child takes over the environment, and
    // removed straight after. Otherwise services started by later tests in this process would find
    // a token as well.
    setenv("CREDENTIALS_DIRECTORY", beglaubigung.c_str(), 1);
    daemon_process d({"-d", sim.device}, "0.0.0.0");
    unsetenv("CREDENTIALS_DIRECTORY");
    ASSERT_TRUE(d.ready()) << d.log();
    // No token file was named, so this 401 shows that the credential is really in force; without
    // it the GET would need no token.
    EXPECT_EQ(HTTP(d.port, "GET", "/api/cards").status, 401);
    EXPECT_EQ(
        HTTP(d.port, "GET", "/api/cards", "", "Authorization: Bearer from-systemd\r\n").status,
        200);
    d.stop();
    std::remove((beglaubigung + "/token").c_str());
    rmdir(beglaubigung.c_str());
    std::remove(token.c_str());
    rmdir(dir.c_str());
}

TEST(Edge, MethodsAreAnsweredAsHttpWantsAndALostLineNamesItsDevice) {
    const std::string dir = temp_dir();
    const std::string link = dir + "/relays";
    daemon_process d({"-d", link});
    // The device's path is never created, so the service has to come up without its line and
    // answer 503 on the health check, and ready() is told to expect that.
    ASSERT_TRUE(d.ready(503)) << d.log();
    // Once the first attempt has failed, the reason names the device.
    const std::string grund = "cannot open " + link + ": No such file or directory\n";
    EXPECT_TRUE(until([&] { return HTTP(d.port, "GET", "/healthz").koerper == grund; }))
        << HTTP(d.port, "GET", "/healthz").koerper;
    http_antwort a;
    // HTTP wants a 405 to list the methods that are allowed. The list belongs to the path: a card
    // takes POST, a relay's value takes PUT.
    a = HTTP(d.port, "DELETE", "/api/cards/1");
    EXPECT_EQ(a.status, 405);
    EXPECT_NE(a.kopf.find("\r\nAllow: GET, HEAD, POST, OPTIONS"), std::string::npos) << a.kopf;
    a = HTTP(d.port, "OPTIONS", "/api/cards/1/relays/1/value");
    EXPECT_EQ(a.status, 204);
    EXPECT_NE(a.kopf.find("\r\nAllow: GET, HEAD, PUT, OPTIONS"), std::string::npos) << a.kopf;
    EXPECT_EQ(a.kopf.find("Access-Control-"), std::string::npos) << a.kopf;
    // HEAD must give the status that goes with the path, 503 for the health check while the line
    // is lost, but no body. On the event path it must also finish with 200 instead of opening a
    // stream that would keep the request waiting.
    for (const char *pfad : {"/healthz", "/api/cards", "/metrics", "/", "/api/events"}) {
        SCOPED_TRACE(pfad);
        a = HTTP(d.port, "HEAD", pfad);
        EXPECT_EQ(a.status, std::string(pfad) == "/healthz" ? 503 : 200);
        EXPECT_EQ(a.koerper, "");
    }
    a = HTTP(d.port, "GET", "/api/cards");
    // The state of the relays changes at any time, so a browser must not keep an answer and show
    // it again later.
    EXPECT_NE(a.kopf.find("\r\nCache-Control: no-store"), std::string::npos) << a.kopf;
    d.stop();
    rmdir(dir.c_str());
}
