// The roads of the dispatch: OPTIONS, the method test, favicon.ico, the
// modules in order, 406 and the 500 answer of an error.
#include <gtest/gtest.h>

#include "Simulator.h"

using namespace Testing;

// Sends requests that end at different stages of the dispatch and checks both the answer and the
// trace it leaves in the log. An ordinary request leaves two lines, one when it arrives and one
// after the answer, while the icon leaves just the second. Log checks therefore first wait for the
// last expected answer line and then count. Runs with `testHost` set load modules that throw or
// return chosen statuses, to reach paths ordinary modules do not show.
TEST(Dispatch, OptionsInAnyCaseEvenWhenDisallowed) {
    Simulator sim({.files = {{"simulator.key", "DISALLOWMETHODS=options"}}});
    for (std::string method : {"OPTIONS", "options", "OpTiOnS"}) {
        auto r = sim.Request(method, "/any/path?q=1", {.body = std::string("abc")});
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "\n");
        EXPECT_EQ(r.ContentType(), "text/plain");
        EXPECT_EQ(r.Header("Allow"), "DELETE, GET, PATCH, POST, PUT");
    }
    ASSERT_TRUE(sim.WaitForLog("OPTIONS /any/path returns 200(OK), 0 chars of text/plain."));
    // The request line carries the URL alone, even with a body announced.
    auto lines = sim.LogLines("Tarnhost OPTIONS http://");
    ASSERT_FALSE(lines.empty());
    // The 14 characters are "/any/path?q=1" and the closing dot. Had the body been announced, the
    // line would end in " with 3 bytes." instead.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 14), "/any/path?q=1.");
}

TEST(Dispatch, MethodNotAllowedMessages) {
    // The spaces and mixed case are deliberate: entries are split at ";", trimmed and compared
    // without regard to case.
    Simulator sim({.files = {{"simulator.key", "DISALLOWMETHODS= head ;Put"}}});
    struct Case {
        std::string method;
        std::string message;
    } cases[] = {
        {"HEAD", ""},                                                       // no body on a HEAD answer
        {"head", "405 MethodNotAllowed - 'head' method is disallowed.\n"},  // methods are case-sensitive tokens
        {"put", "405 MethodNotAllowed - 'put' method is disallowed.\n"},
        {"FOO", "405 MethodNotAllowed - No module support 'FOO' method.\n"},
        {"Trace", "405 MethodNotAllowed - No module support 'Trace' method.\n"},
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, "/x");
        EXPECT_EQ(r.status, 405) << c.method;
        EXPECT_EQ(r.body, c.message) << c.method;
    }
    // The answer line shows the method in capitals, though the 405 message repeats the client's
    // spelling. This is the last case sent, so its line is the one to wait for.
    ASSERT_TRUE(sim.WaitForLog("TRACE /x returns 405"));
    EXPECT_EQ(sim.LogLines("/x returns 405").size(), 5u);
    // The HEAD answers carry the disallowed wording, seen in their length.
    auto head = sim.LogLines("HEAD /x returns");
    // "HEAD" and "head" are both logged as HEAD, hence two lines.
    ASSERT_EQ(head.size(), 2u);
    // 51 is the length of "405 MethodNotAllowed - 'HEAD' method is disallowed.", a text the client
    // itself never received.
    EXPECT_NE(head[0].find("returns 405(MethodNotAllowed), 51 chars of text/plain."), std::string::npos) << head[0];
}

TEST(Dispatch, FaviconFromTheWorkingDirectory) {
    // The length is given because the first byte is NUL: without it the string would be empty.
    // Four raw bytes and " icon" make 9.
    std::string icon("\x00\x01\x02\xFF icon", 9);
    Simulator sim({.files = {{"favicon.ico", icon}}});
    for (std::string path : {"/favicon.ico", "//favicon.ico", "/favicon.ico?v=2"}) {
        auto r = sim.Get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, icon);
        EXPECT_EQ(r.ContentType(), "image/x-icon");
    }
    // Counted in bytes, where text answers are counted in chars.
    ASSERT_TRUE(sim.WaitForLog("/favicon.ico returns 200(OK), 9 bytes of image/x-icon."));
    // Only the answer line: no request line is logged for the icon.
    EXPECT_TRUE(sim.LogLines("Tarnhost GET http://").empty());
    // Other spellings and methods go to the modules.
    for (std::string path : {"/FAVICON.ICO", "/img/favicon.ico"}) {
        // This message comes from a module and names the path without its leading slash, which
        // substr(1) removes.
        EXPECT_EQ(sim.Get(path).body, "{ \"status\": 404, \"message\": \"" + path.substr(1) + " is not found.\" }\n")
            << path;
    }
    EXPECT_NE(sim.Post("/favicon.ico", "x", "text/plain").body, icon);
}

TEST(Dispatch, MissingFaviconIs404) {
    Simulator sim;
    auto r = sim.Get("/favicon.ico", {.headers = {{"Accept", "application/json"}}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{ \"status\": 404, \"message\": \"favicon.ico is not found.\" }\n");
    ASSERT_TRUE(sim.WaitForLog("/favicon.ico returns 404"));
    // A single line means the icon's own branch gave the 404: a request handed to the modules
    // would have left a request line as well.
    EXPECT_EQ(sim.LogLines().size(), 1u);
}

TEST(Dispatch, RequestLineAnnouncesTheBodyLength) {
    Simulator sim({.files = {{"simulator.key", "MODULES=throwafter"}}, .testHost = true});
    sim.Post("/five", "12345", "text/plain");
    // A chunked body has no length known in advance, so the log shows -1.
    sim.Request("POST", "/chunked", {.body = std::string("abc"), .chunked = true});
    sim.Post("/empty", "", "text/plain");
    sim.Get("/none");
    ASSERT_TRUE(sim.WaitForLog("/none returns"));
    std::string base = "http://127.0.0.1:" + std::to_string(sim.Port());
    EXPECT_EQ(sim.LogLines(base + "/five with 5 bytes.").size(), 1u) << sim.Log();
    EXPECT_EQ(sim.LogLines(base + "/chunked with -1 bytes.").size(), 1u) << sim.Log();
    // An empty body is logged like no body at all: the address is followed directly by the dot.
    EXPECT_EQ(sim.LogLines(base + "/empty.").size(), 1u) << sim.Log();
    EXPECT_EQ(sim.LogLines(base + "/none.").size(), 1u) << sim.Log();
}

TEST(Dispatch, NoModuleTakesTheRequest) {
    Simulator sim({.files = {{"simulator.key", "MODULES=command"}}});  // takes no plain path
    // The error text must follow the Accept header as ordinary answers do, here into the XML
    // envelope.
    auto r = sim.Get("/a/b/", {.headers = {{"Accept", "text/xml"}}});
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>406</status><message>"
              "No module can handle this request.</message></response>\n");
    // Request line first, then the answer line.
    ASSERT_TRUE(sim.WaitForLog("/a/b/ returns 406(NotAcceptable)"));
    auto lines = sim.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Tarnhost GET http://"), std::string::npos);
}

TEST(Dispatch, ErrorBeforeAnAnswerBecomes500) {
    Simulator sim({.files = {{"simulator.key", "MODULES=throwbefore"}}, .testHost = true});
    // Decoding turns "+" into a space and %2F into a slash, so the module sees "a b/c". Its error
    // text holds a line feed, which the JSON answer must escape.
    auto r = sim.Get("/a+b%2Fc", {.headers = {{"Accept", "application/json"}}});
    EXPECT_EQ(r.status, 500);
    // The module received the decoded module path.
    EXPECT_EQ(r.body, "{ \"status\": 500, \"message\": \"Broken before answering a b/c\\nsecond line\" }\n");
    // No module answered, so the line carries the host's name in the module's place.
    EXPECT_TRUE(sim.WaitForLog("Tarnhost GET /a b/c returns 500(InternalServerError)"));
}

TEST(Dispatch, ErrorAfterAnAnswerLeavesTheAnswer) {
    Simulator sim({.files = {{"simulator.key", "MODULES=throwafter"}}, .testHost = true});
    auto r = sim.Get("/x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "200 OK - answered\n");
    ASSERT_TRUE(sim.WaitForLog("/x returns 200(OK)"));
    EXPECT_EQ(sim.Get("/y").status, 200);  // the connection and server go on
    ASSERT_TRUE(sim.WaitForLog("/y returns 200(OK)"));
    // Checked after both answer lines have arrived; earlier, a 500 line could still be on its way.
    EXPECT_TRUE(sim.LogLines("returns 500").empty());
}

TEST(Dispatch, StatusesWithoutBodyAreSentWithoutOne) {
    Simulator sim({.files = {{"simulator.key", "MODULES=status"}}, .testHost = true});
    // Three requests in one go on one connection. A body wrongly sent after the 204 or 304 would
    // land in front of the next status line, where the client would take it for the start of an
    // answer. The last request asks for the close that ends the exchange.
    std::string raw = RawExchange(sim.Port(),
                                  "GET /204 HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /304 HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /299 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto a = raw.find("HTTP/1.1 204");
    auto b = raw.find("HTTP/1.1 304");
    auto c = raw.find("HTTP/1.1 299");
    ASSERT_NE(a, std::string::npos) << raw;
    ASSERT_NE(b, std::string::npos) << raw;
    ASSERT_NE(c, std::string::npos) << raw;
    // Only the 299 answer carries its text.
    EXPECT_EQ(raw.find("\r\n\r\ntext\n"), raw.rfind("\r\n\r\ntext\n"));
    // The text must stand behind the third status line, so it belongs to the 299 answer.
    EXPECT_GT(raw.find("\r\n\r\ntext\n"), c);
    // 299 has no reason phrase, so the number is repeated in its place.
    EXPECT_TRUE(sim.WaitForLog("/299 returns 299(299), 4 chars of text/plain."));
}
