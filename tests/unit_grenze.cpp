// The service's edge, without a server: text from outside, the origin and
// Host rules, and the routes' answers to whatever a request says.
#include "moveltad/common/text.h"
#include "moveltad/http/herkunft.h"
#include "moveltad/http/routen.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

TEST(Text, Utf8IsCheckedAsTheStandardSaysNotJustItsShape) {
    struct row {
        std::string text;
        bool gueltig;
    };
    // The bytes c0 af carry the bits of 0x2f, a slash that fits into one byte, so the longer form
    // is refused. ed a0 80 decodes to U+D800 and f4 90 80 80 to U+110000, one past the last code
    // point. The row with a NUL gives its length of 10, since a plain literal would end at the
    // NUL; the NUL itself is valid UTF-8.
    for (const row &c : std::vector<row>{
             {"", true},
             {"plain", true},
             {"Pumpe \xc3\xa4 \xe2\x82\xac \xf0\x9f\x92\xa1", true}, // ä € and a bulb
             {"\xcc", false},                                        // cut short
             {"\xff", false},
             {"\xc0\xaf", false},         // overlong /
             {"\xe0\x80\xaf", false},     // overlong, three bytes
             {"\xed\xa0\x80", false},     // a surrogate
             {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
             {"a\xe2\x82", false},
             {std::string("nul\0inside", 10), true},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UTF8_GUELTIG(c.text), c.gueltig);
    }
}

TEST(Text, LogLinesAreEscapedAndCut) {
    EXPECT_EQ(LOG_TEXT("ON"), "ON");
    // The backslash is escaped too, so a literal \x1b in the input cannot be confused with an
    // escape that LOG_TEXT wrote.
    EXPECT_EQ(LOG_TEXT("a\nb\x1b[2J\\"), "a\\x0ab\\x1b[2J\\x5c");
    // Invalid bytes are escaped one by one, while the valid two-byte character after them stays
    // readable.
    EXPECT_EQ(LOG_TEXT("\xcc\xff \xc3\xa4"), "\\xcc\\xff \xc3\xa4");
    // Large enough to show that the output does not grow with the input: 64 bytes are kept, and
    // the full size is named at the end.
    const std::string lang(20 * 1000 * 1000, 'A');
    EXPECT_EQ(LOG_TEXT(lang), std::string(64, 'A') + "... (20000000 bytes)");
    // A character that the cut would split is escaped, not halved.
    EXPECT_EQ(LOG_TEXT(std::string(63, 'a') + "\xc3\xa4"),
              std::string(63, 'a') + "\\xc3... (65 bytes)");
    // The JSON library throws by default when it writes a string that is not UTF-8. JSON_TEXT must
    // put U+FFFD, the bytes ef bf bd, in place of the bad byte, so that an error about a broken
    // path can still be sent.
    EXPECT_EQ(JSON_TEXT(nlohmann::json{{"error", "no such path: /\xcc"}}),
              "{\"error\":\"no such path: /\xef\xbf\xbd\"}");
}

TEST(Origin, OnlyLoopbackAndLocalhostAreLocalHosts) {
    struct row {
        const char *host;
        bool lokal;
    };
    for (const row &c : std::vector<row>{
             {"127.0.0.1:8731", true},
             {"127.0.0.1", true},
             {"127.1.2.3:80", true},
             {"localhost:8731", true},
             {"LocalHost", true},
             {"localhost.", true},
             {"[::1]:8731", true},
             {"[::1]", true},
             {"evil.example:8731", false},
             {"127.0.0.1.evil.example", false},
             {"localhost.evil.example", false},
             {"128.0.0.1", false},
             {"10.0.0.1:8731", false},
             {"[::2]", false},
             {"::1", false},
             {"127.0.0.1:", false},
             {"127.0.0.1:80x", false},
             {"", false},
         }) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(HOST_LOKAL(c.host), c.lokal);
    }
}

TEST(Origin, ABrowserThatSaysAnotherSiteIsRefusedAToolThatSaysNothingIsNot) {
    // A null pointer stands for a header that the request did not carry, which is different from
    // an empty one.
    struct row {
        const char *seite;
        const char *origin;
        const char *host;
        bool fremd;
    };
    for (const row &c : std::vector<row>{
             {nullptr, nullptr, "127.0.0.1:8731", false}, // curl, labgrid, scripts
             {nullptr, nullptr, nullptr, false},
             {"same-origin", nullptr, "127.0.0.1:8731", false},
             {"none", nullptr, "127.0.0.1:8731", false}, // typed into the address bar
             {"same-site", nullptr, "127.0.0.1:8731", true},
             {"cross-site", nullptr, "127.0.0.1:8731", true},
             {"cross-site", "http://127.0.0.1:8731", "127.0.0.1:8731", true},
             {nullptr, "http://127.0.0.1:8731", "127.0.0.1:8731", false},
             {nullptr, "http://LOCALHOST:8731", "localhost:8731", false},
             {nullptr, "http://127.0.0.1:9999", "127.0.0.1:8731", true},
             {nullptr, "http://evil.example", "127.0.0.1:8731", true},
             {nullptr, "null", "127.0.0.1:8731", true},
             {nullptr, "http://127.0.0.1:8731", nullptr, true},
             // The whole origin, not a part of it.
             {nullptr, "https://127.0.0.1:8731", "127.0.0.1:8731", true},
             {nullptr, "ftp://127.0.0.1:8731", "127.0.0.1:8731", true},
             {nullptr, "127.0.0.1:8731", "127.0.0.1:8731", true},
             {nullptr, "http://127.0.0.1:87310", "127.0.0.1:8731", true},
             {nullptr, "http://localhost.evil.example", "localhost", true},
             {nullptr, "http://127.0.0.1:8731/", "127.0.0.1:8731", true},
             {nullptr, "http://127.0.0.1", "127.0.0.1:8731", true},
             {nullptr, "http://localhost", "localhost", false},
         }) {
        // Null pointers are replaced first, because building a std::string from one is undefined.
        SCOPED_TRACE(std::string(c.seite ? c.seite : "-") + " " + (c.origin ? c.origin : "-"));
        // FREMDE_SEITE returns its reason as text; an empty text means that the request may go on.
        EXPECT_EQ(!FREMDE_SEITE(c.seite, c.origin, c.host).empty(), c.fremd);
    }
}

namespace {

// Asks the routes without a socket. BEANTWORTEN gets a request, the settings and the source q, and
// returns a decision: an answer, a stream or something to be switched. The callbacks in q read the
// members when they are called, so a test may change stand or e between two requests. GoogleTest
// builds a new fixture for each test, so such changes do not carry over.
struct routen_test : ::testing::Test {
    einstellungen e;
    linien_stand stand;
    nlohmann::json blind = {{"name", "Blind"}, {"state", "closed"}};
    http_quelle q{
        [this] { return stand; },
        [] { return std::string("metrics\n"); },
        [this] { return nlohmann::json::array({blind}); },
        [this](const std::string &name) { return name == "Blind" ? blind : nlohmann::json(); },
        {}};

    // Card 1 is the one card there is, online, and the paths in the tests below refer to it.
    void SetUp() override {
        stand.online = true;
        karten_stand k;
        k.karte = 1;
        k.info = 0x10;
        k.relais = 0x05;
        stand.karten = {k};
    }
    // Fills in method, path, headers and body. Version, query and Basic credentials keep their
    // defaults, so tests about those build an http_frage themselves.
    http_bescheid fragen(const std::string &methode, const std::string &pfad, http_felder kopf = {},
                         const std::string &koerper = "") {
        http_frage f;
        f.methode = methode;
        f.pfad = pfad;
        f.kopf = std::move(kopf);
        f.koerper = koerper;
        return BEANTWORTEN(f, e, q);
    }
};

} // namespace

TEST_F(routen_test, MethodsGetAllowHeadAndOptions) {
    struct row {
        const char *methode;
        const char *pfad;
        unsigned status;
        // The list of allowed methods that goes with the answer; empty where none is expected.
        const char *erlaubt;
    };
    // A known path with the wrong method gives 405 and names what is allowed, while an unknown
    // path gives 404 without a list, even for OPTIONS. A relay's own path takes POST alone;
    // reading is done through its /value path, which is why GET on the first is a 405.
    for (const row &c : std::vector<row>{
             {"HEAD", "/healthz", 200, ""},
             {"HEAD", "/api/cards/1", 200, ""},
             {"HEAD", "/api/cards/1/relays/3/value", 200, ""},
             {"OPTIONS", "/healthz", 204, "GET, HEAD, OPTIONS"},
             {"OPTIONS", "/api/cards/1", 204, "GET, HEAD, POST, OPTIONS"},
             {"OPTIONS", "/api/cards/1/relays/1", 204, "POST, OPTIONS"},
             {"DELETE", "/api/cards/1", 405, "GET, HEAD, POST, OPTIONS"},
             {"POST", "/healthz", 405, "GET, HEAD, OPTIONS"},
             {"GET", "/api/cards/1/relays/1", 405, "POST, OPTIONS"},
             {"PUT", "/api/cards/1", 405, "GET, HEAD, POST, OPTIONS"},
             {"OPTIONS", "/nothing", 404, ""},
         }) {
        SCOPED_TRACE(std::string(c.methode) + " " + c.pfad);
        http_bescheid b = fragen(c.methode, c.pfad, {{"host", "127.0.0.1:8731"}});
        EXPECT_EQ(b.status, c.status) << b.text;
        EXPECT_EQ(b.erlaubt, c.erlaubt);
        // None of these requests may lead to switching or to an open stream, whatever its status.
        EXPECT_EQ(b.was, ziel::antwort);
    }
    // A value the service does not know is no 0.
    stand.karten[0].bekannt = false;
    stand.karten[0].grund = "card 1: no answer within 20 ms";
    http_bescheid unbekannt = fragen("GET", "/api/cards/1/relays/1/value");
    EXPECT_EQ(unbekannt.status, 504u);
    EXPECT_NE(unbekannt.text.find("no answer"), std::string::npos);
    stand.karten[0].bekannt = true;
    // HEAD of the stream is its header alone, not a stream held open.
    EXPECT_EQ(fragen("HEAD", "/api/events").was, ziel::antwort);
    EXPECT_EQ(fragen("GET", "/api/events").was, ziel::strom);
}

TEST_F(routen_test, TheEdgeRefusesBeforeAnythingIsSwitched) {
    const std::string an = R"({"state":"on"})";
    struct row {
        const char *name;
        std::string pfad;
        http_felder kopf;
        std::string koerper;
        // 0 is no HTTP status here: it marks a request that must get through to switching.
        unsigned status;
    };
    // The status tells the kind of refusal: 400 for bytes that do not belong in a request, 421 for
    // a Host that is not local, 403 for another site's page. Strings with a NUL inside are built
    // with their length, for example 11 characters and 4 NULs make 15; without it the literal
    // would end at the first NUL and the row would test a harmless header.
    for (const row &c : std::vector<row>{
             {"path not UTF-8", "/\xcc", {}, "", 400},
             {"relay path not UTF-8", "/api/cards/1/relays/1\xff", {}, an, 400},
             {"body not UTF-8", "/api/cards/1/relays/1", {}, "{\"state\":\"\xcc\"}", 400},
             {"rebinding host", "/api/cards/1/relays/1", {{"host", "evil.example:8731"}}, an, 421},
             {"cross-site", "/api/cards/1/relays/1", {{"sec-fetch-site", "cross-site"}}, an, 403},
             {"other origin",
              "/api/cards/1/relays/1",
              {{"origin", "http://evil.example"}},
              an,
              403},
             {"sandboxed page", "/api/cards/1/relays/1", {{"origin", "null"}}, an, 403},
             {"own page",
              "/api/cards/1/relays/1",
              {{"origin", "http://127.0.0.1:8731"},
               {"host", "127.0.0.1:8731"},
               {"sec-fetch-site", "same-origin"}},
              an,
              0},
             {"a script, text/plain",
              "/api/cards/1/relays/1",
              {{"content-type", "text/plain"}, {"host", "localhost:8731"}},
              an,
              0},
             // Read up to the NUL it says same-origin; whole it says nothing
             // a browser sends.
             {"NUL after same-origin",
              "/api/cards/1/relays/1",
              {{"host", "127.0.0.1:88731"},
               {"sec-fetch-site", std::string("same-origin\0\0\0\0", 15)}},
              R"({"state":"on","vor":"2s"})",
              400},
             {"NUL in the host",
              "/api/cards/1/relays/1",
              {{"host", std::string("127.0.0.1\0.evil.example", 23)}},
              an,
              400},
             {"CR in a header", "/api/cards/1/relays/1", {{"x-name", "a\rb"}}, an, 400},
             {"DEL in a header", "/api/cards/1/relays/1", {{"x-name", "a\x7f"}}, an, 400},
             {"control character in a name", "/api/cards/1/relays/1", {{"x\x01", "a"}}, an, 400},
             {"NUL decoded in the path", std::string("/api/cards/1\0/relays/1", 22), {}, an, 400},
             {"tab in the path", "/api/cards/1/relays/1\t", {}, an, 400},
             {"a space before the colon",
              "/api/cards/1/relays/1",
              {{"host ", "127.0.0.1"}},
              an,
              400},
             {"a space in a name", "/api/cards/1/relays/1", {{"x name", "a"}}, an, 400},
             {"an empty name", "/api/cards/1/relays/1", {{"", "a"}}, an, 400},
             {"a name of the token's marks",
              "/api/cards/1/relays/1",
              {{"x-a.b_c!#$%&'*+^`|~9", "a"}},
              an,
              0},
             {"tab inside a header", "/api/cards/1/relays/1", {{"x-name", "a\tb"}}, an, 0},
         }) {
        SCOPED_TRACE(c.name);
        http_bescheid b = fragen("POST", c.pfad, c.kopf, c.koerper);
        if (c.status == 0) {
            EXPECT_EQ(b.was, ziel::setzen);
            // Relay 1 is the last of the eight places. The request sets that one to 1 and leaves x
            // in the other seven.
            EXPECT_EQ(b.muster, "xxxxxxx1");
            continue;
        }
        EXPECT_EQ(b.was, ziel::antwort);
        EXPECT_EQ(b.status, c.status) << b.text;
        // Every refusal is JSON with a reason, whatever bytes came.
        nlohmann::json j = nlohmann::json::parse(b.text, nullptr, false);
        EXPECT_TRUE(j.contains("error")) << b.text;
    }
    // No query is taken for UTF-8 unseen.
    http_frage f;
    f.methode = "GET";
    f.pfad = "/api/cards";
    f.abfrage = {"x", "\xff"};
    EXPECT_EQ(BEANTWORTEN(f, e, q).status, 400u);
}

TEST_F(routen_test, RepeatedOrConflictingFieldsAreRefusedAsHttp11Wants) {
    // These are 14 bytes, the number that the content-length field below gives.
    const std::string an = R"({"state":"on"})";
    // The shared fields are pairs with a const key, so the rows can list them directly as elements
    // of http_felder. Rows about repeats rely on http_felder keeping both entries of the same
    // name.
    const std::pair<const std::string, std::string> host{"host", "127.0.0.1:8731"};
    const std::pair<const std::string, std::string> laenge{"content-length", "14"};
    const std::pair<const std::string, std::string> own{"origin", "http://127.0.0.1:8731"};
    struct row {
        const char *name;
        const char *methode;
        const char *version;
        http_felder kopf;
        unsigned status; // 0: switched
    };
    // Repeated lengths, hosts and credentials are refused with 400 even when both values are
    // equal, so no one has to choose between them. A repeated Origin or Sec-Fetch-Site counts as a
    // foreign page, 403, in either order; if the first or the last one won, one of the two orders
    // would slip through. Host is required from HTTP/1.1 on, 1.2 included, but not for 1.0.
    for (const row &c : std::vector<row>{
             {"one of each", "POST", "HTTP/1.1", {host, laenge, own}, 0},
             {"two lengths", "POST", "HTTP/1.1", {host, laenge, {"content-length", "0"}}, 400},
             {"the same length twice", "POST", "HTTP/1.1", {host, laenge, laenge}, 400},
             {"a list of lengths", "POST", "HTTP/1.1", {host, {"content-length", "14, 0"}}, 400},
             {"a signed length", "POST", "HTTP/1.1", {host, {"content-length", "+14"}}, 400},
             {"an empty length", "POST", "HTTP/1.1", {host, {"content-length", ""}}, 400},
             {"length and chunks",
              "POST",
              "HTTP/1.1",
              {host, laenge, {"transfer-encoding", "chunked"}},
              400},
             {"chunks alone", "POST", "HTTP/1.1", {host, {"transfer-encoding", "chunked"}}, 0},
             {"two hosts", "POST", "HTTP/1.1", {{"host", "evil.example"}, host, laenge}, 400},
             {"the same host twice", "GET", "HTTP/1.1", {host, host}, 400},
             {"HTTP/1.1 without a host", "POST", "HTTP/1.1", {laenge}, 400},
             {"a later 1.x without a host", "GET", "HTTP/1.2", {}, 400},
             {"HTTP/1.0 without a host", "POST", "HTTP/1.0", {laenge}, 0},
             {"two credentials",
              "POST",
              "HTTP/1.1",
              {host, {"authorization", "Bearer a"}, {"authorization", "Bearer b"}},
              400},
             {"two origins, ours last",
              "POST",
              "HTTP/1.1",
              {host, {"origin", "http://evil.example"}, own},
              403},
             {"two origins, ours first",
              "POST",
              "HTTP/1.1",
              {host, own, {"origin", "http://evil.example"}},
              403},
             {"our origin twice", "POST", "HTTP/1.1", {host, own, own}, 403},
             {"two fetch sites",
              "POST",
              "HTTP/1.1",
              {host, {"sec-fetch-site", "cross-site"}, {"sec-fetch-site", "same-origin"}},
              403},
             {"same-origin twice",
              "POST",
              "HTTP/1.1",
              {host, {"sec-fetch-site", "same-origin"}, {"sec-fetch-site", "same-origin"}},
              403},
             {"https on plain http",
              "POST",
              "HTTP/1.1",
              {host, {"origin", "https://127.0.0.1:8731"}},
              403},
             {"a port that starts as ours",
              "POST",
              "HTTP/1.1",
              {host, {"origin", "http://127.0.0.1:87310"}},
              403},
             {"a name that starts as ours",
              "POST",
              "HTTP/1.1",
              {{"host", "localhost"}, {"origin", "http://localhost.evil.example"}},
              403},
             // Reading changes nothing: which page asks does not matter.
             {"two origins on a read",
              "GET",
              "HTTP/1.1",
              {host, own, {"origin", "http://evil.example"}},
              200},
         }) {
        SCOPED_TRACE(c.name);
        http_frage f;
        f.methode = c.methode;
        f.version = c.version;
        f.pfad = "/api/cards/1/relays/1";
        f.kopf = c.kopf;
        // The body goes with POST alone, so a read does not fail for carrying one.
        f.koerper = f.methode == "POST" ? an : "";
        // The relay's path does not take GET, so a read asks for the card; otherwise these rows
        // would see 405 in place of the status they are about.
        if (f.methode == "GET") {
            f.pfad = "/api/cards/1";
        }
        const http_bescheid b = BEANTWORTEN(f, e, q);
        if (c.status == 0) {
            EXPECT_EQ(b.was, ziel::setzen) << b.text;
            continue;
        }
        EXPECT_EQ(b.was, ziel::antwort);
        EXPECT_EQ(b.status, c.status) << b.text;
        // Holds in both directions: a refusal has an error field, and a successful read has none.
        EXPECT_EQ(nlohmann::json::parse(b.text, nullptr, false).contains("error"), c.status != 200)
            << b.text;
    }
}

TEST_F(routen_test, WithATokenEveryRouteButHealthWantsItAndTheHostIsFree) {
    // The routes take the settings with each call, so setting the token here is enough to turn the
    // check on for all requests below.
    e.token = "s3cret";
    struct row {
        const char *name;
        const char *methode;
        const char *pfad;
        http_felder kopf;
        // Basic credentials reach the routes already decoded, as this flag and the password. The
        // header's "Basic x" is only a filler and is not what gets compared.
        bool basic;
        std::string passwort;
        unsigned status;
    };
    // Bearer and Basic are compared with the same token, the latter by its password. s3cre, the
    // token without its last letter, must fail, and so must an empty password. With the right
    // token a Host that is not local is accepted, which without a token gives 421.
    for (const row &c : std::vector<row>{
             {"health", "GET", "/healthz", {}, false, "", 200},
             {"no token", "GET", "/api/cards", {}, false, "", 401},
             {"events without", "GET", "/api/events", {}, false, "", 401},
             {"metrics without", "GET", "/metrics", {}, false, "", 401},
             {"page without", "GET", "/", {}, false, "", 401},
             {"wrong bearer",
              "GET",
              "/api/cards",
              {{"authorization", "Bearer s3cre"}},
              false,
              "",
              401},
             {"wrong basic",
              "GET",
              "/api/cards",
              {{"authorization", "Basic x"}},
              true,
              "wrong",
              401},
             {"empty basic", "GET", "/api/cards", {{"authorization", "Basic x"}}, true, "", 401},
             {"bearer", "GET", "/api/cards", {{"authorization", "Bearer s3cret"}}, false, "", 200},
             {"basic", "GET", "/api/cards", {{"authorization", "Basic x"}}, true, "s3cret", 200},
             {"any host with a token",
              "GET",
              "/api/cards",
              {{"authorization", "Bearer s3cret"}, {"host", "relays.example:8731"}},
              false,
              "",
              200},
         }) {
        SCOPED_TRACE(c.name);
        http_frage f;
        f.methode = c.methode;
        f.pfad = c.pfad;
        f.kopf = c.kopf;
        f.basic = c.basic;
        f.basic_passwort = c.passwort;
        http_bescheid b = BEANTWORTEN(f, e, q);
        EXPECT_EQ(b.status, c.status) << b.text;
        // The request to log in goes with 401 and with no other status.
        EXPECT_EQ(b.anmelden, c.status == 401);
    }
    // Cached Basic credentials do not carry another site's form.
    http_frage f;
    f.methode = "POST";
    f.pfad = "/api/cards/1/relays/1";
    // The password is right, so the 403 comes from the site check alone. A browser adds stored
    // Basic credentials by itself, which means that they do not show which page sent the request.
    f.kopf = {{"sec-fetch-site", "cross-site"}, {"authorization", "Basic x"}};
    f.basic = true;
    f.basic_passwort = "s3cret";
    f.koerper = R"({"state":"on"})";
    EXPECT_EQ(BEANTWORTEN(f, e, q).status, 403u);
}

// A client generated from it talks to the host and port it fetched it from,
// whatever the service listens on.
TEST_F(routen_test, TheDescriptionsServerIsTheRequestsOwn) {
    http_bescheid b = fragen("GET", "/api/openapi.json", {{"host", "localhost:9000"}});
    ASSERT_EQ(b.status, 200u);
    const nlohmann::json d = nlohmann::json::parse(b.text);
    // A relative URL is resolved against the address the description was fetched from, so it needs
    // no host or port of its own.
    EXPECT_EQ(d["servers"], nlohmann::json::parse(R"([{"url": "/"}])"));
    // The request came in for localhost:9000, so either text found here would be an address
    // written into the description and not one taken from the request.
    EXPECT_EQ(b.text.find("8731"), std::string::npos);
    EXPECT_EQ(b.text.find("127.0.0.1"), std::string::npos);
}

// Builds the same kind of map twice, path to methods, once from the OpenAPI document and once from
// ROUTEN_LISTE, and compares the two. A route added on one side has to be added on the other.
TEST_F(routen_test, TheDescriptionHoldsEveryRouteAndMethodAndNothingElse) {
    http_bescheid b = fragen("GET", "/api/openapi.json", {{"host", "127.0.0.1:8731"}});
    ASSERT_EQ(b.status, 200u);
    EXPECT_EQ(b.typ, "application/json");
    const nlohmann::json d = nlohmann::json::parse(b.text);
    EXPECT_EQ(d["openapi"], "3.1.0");
    EXPECT_NE(d["info"]["version"].get<std::string>().find('.'), std::string::npos);
    std::map<std::string, std::set<std::string>> beschrieben;
    for (const auto &[pfad, item] : d["paths"].items()) {
        for (const auto &[methode, operation] : item.items()) {
            // In OpenAPI a path item may hold parameters shared by its operations next to the
            // methods; that entry is not a method.
            if (methode == "parameters") {
                continue;
            }
            beschrieben[pfad].insert(methode);
            EXPECT_TRUE(operation.contains("responses")) << methode << " " << pfad;
        }
    }
    std::map<std::string, std::set<std::string>> vorhanden;
    for (const auto &[pfad, erlaubt] : ROUTEN_LISTE()) {
        // The extra comma ends the last name like the others, so the find below succeeds for each
        // one.
        std::string liste = erlaubt + ",";
        for (std::size_t i = 0; i < liste.size();) {
            std::size_t komma = liste.find(',', i);
            std::string m = liste.substr(i, komma - i);
            // OpenAPI writes method names in lower case. The lambda takes an unsigned char because
            // tolower is undefined for negative values.
            std::transform(m.begin(), m.end(), m.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // OPTIONS is answered on every route alike.
            if (m != "options") {
                vorhanden[pfad].insert(m);
            }
            // Skips the comma and the blank after it. For "GET, HEAD," the first comma is at 3, so
            // the next name starts at 5; its comma is at 9, and 11 lies past the end and stops the
            // loop. The list must therefore be separated by exactly a comma and one blank.
            i = komma + 2;
        }
    }
    // Comparing whole maps finds a described route that does not exist as well as an existing one
    // that is not described.
    EXPECT_EQ(beschrieben, vorhanden);
}
