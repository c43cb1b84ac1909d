// Forwarding to target servers on loopback and relaying their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "Simulator.h"
#include "TargetServer.h"

using namespace Testing;

namespace {

// Answers every request 200 with the path it saw.
TargetServer EchoTarget() {
    // r.target is the request target as it arrived at this server. A test that compares the
    // relayed body with a path therefore checks the URL that the proxy built, not the one the
    // client asked for.
    return TargetServer([](const ReceivedRequest& r) { return TargetReply{TargetServer::Reply(200, r.target)}; });
}

// Only the proxy module, so that a request it passes on is answered 406.
SimulatorOptions ProxyOnly(const std::string& proxyKey) {
    // proxyKey becomes the whole proxy.key, one "prefix=target URL" line for each rule. The file
    // is in place when the simulator starts, so these tests need no reload, unlike the loop test,
    // which writes its rules later.
    return {.files = {{"simulator.key", "MODULES=proxy\n"}, {"proxy.key", proxyKey}}};
}

}  // namespace

// Rules are tried from the top and the first match ends the search, even if a later prefix is
// longer. /api/admin/orders matches the first rule: api is cut off and the rest, /admin/orders, is
// put behind /one, which gives /one/admin/orders. The more specific api/admin is not reached.
TEST(Proxy, FirstPrefixInFileOrderWinsAndCaseMatters) {
    auto first = EchoTarget();
    auto second = EchoTarget();
    // The slashes round the first prefix do not count: "/api/" also matches /apiary below, where
    // no slash follows api.
    Simulator sim(ProxyOnly("/api/=" + first.Url("/one") + "\napi/admin = " + second.Url("/two") + " \n"));

    auto r = sim.Get("/api/admin/orders");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/one/admin/orders");
    // The prefix need not end at a "/".
    EXPECT_EQ(sim.Get("/apiary").body, "/oneary");

    // /API/users differs in case, /ap is shorter than the prefix, and /other has nothing in common
    // with it.
    for (const char* path : {"/API/users", "/ap", "/other"}) {
        EXPECT_EQ(sim.Get(path).status, 406) << path;
    }
    // The two forwarded requests are /api/admin/orders and /apiary. The three paths answered 406
    // did not leave the simulator.
    EXPECT_EQ(first.Requests().size(), 2u);
    EXPECT_TRUE(second.Requests().empty());
}

// The URL sent is the base path plus what follows the prefix, without the query. For
// /api/users/7?q=1&x=2 the rest is /users/7, so the target sees /base/users/7. For /api alone the
// rest is empty and /base goes out with no slash added.
TEST(Proxy, BasePathRestOfPathAndNoQuery) {
    auto target = EchoTarget();
    Simulator sim(ProxyOnly("api=" + target.Url("/base") + "\n"));

    struct Row {
        const char* path;
        const char* sent;
    } rows[] = {
        {"/api/users/7?q=1&x=2", "/base/users/7"},
        {"/api", "/base"},
        {"/api?only=query", "/base"},
        // Decoded by the module path, escaped again on the way out.
        {"/api/a%20b/%C3%A9", "/base/a%20b/%C3%A9"},
    };
    for (const auto& row : rows) {
        auto r = sim.Get(row.path);
        EXPECT_EQ(r.status, 200) << row.path;
        // The echoed body is the complete request target, so a query that slipped through, or a
        // different escaping, shows up in this one comparison.
        EXPECT_EQ(r.body, row.sent) << row.path;
    }
}

// A line whose prefix is empty switches off the whole module and not just itself: /api/x is
// answered 406 although a valid rule for api exists.
TEST(Proxy, EmptyPrefixLineDisablesTheModule) {
    auto target = EchoTarget();
    // " / " is empty once the blanks and the slash are taken away. The valid line stands before
    // it, so the 406 also shows that rules already read are not kept.
    Simulator sim(ProxyOnly("api=" + target.Url() + "\n / =" + target.Url() + "\n"));
    EXPECT_EQ(sim.Get("/api/x").status, 406);
    EXPECT_TRUE(target.Requests().empty());
}

// Of the client's ordinary fields only X-Trace arrives, once and with the later of its two values.
// Accept, User-Agent and Referer are held back, and the hop-by-hop fields concern just the
// connection between client and simulator. Host belongs to the new connection, and Via is extended
// instead of dropped.
TEST(Proxy, OnlyUnrestrictedHeadersGoOutWithTheirLastValue) {
    auto target = EchoTarget();
    Simulator sim(ProxyOnly("api=" + target.Url()));
    auto r = sim.Get("/api/h", {.headers = {{"Accept", "application/json"},
                                            {"User-Agent", "tester/1.0"},
                                            {"X-Trace", "first"},
                                            {"X-Trace", "last"},
                                            {"Referer", "http://example.test/"},
                                            // Hop-by-hop fields, and one that Connection names.
                                            {"Connection", "X-Hop"},
                                            {"X-Hop", "1"},
                                            {"Keep-Alive", "timeout=5"},
                                            {"TE", "trailers"},
                                            {"Trailer", "X-Sum"},
                                            {"Upgrade", "websocket"},
                                            {"Proxy-Authorization", "Basic dTpw"},
                                            {"Proxy-Authenticate", "Basic"},
                                            {"Via", "1.0 front"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Asserted, because the next line reads element 0 and must not do so on an empty list.
    ASSERT_EQ(target.Requests().size(), 1u);
    auto got = target.Requests()[0];
    // A set ignores order and repetition, so how often X-Trace and Via came is checked separately.
    // The comparison is exact: a field that starts to go out, even one added by the HTTP client
    // itself, fails here.
    std::set<std::string> names;
    for (const auto& [name, value] : got.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Via", "X-Trace"}));
    EXPECT_EQ(got.HeaderValues("X-Trace"), std::vector<std::string>{"last"});
    // The proxy adds itself to the proxies that the request passed.
    ASSERT_EQ(got.HeaderValues("Via").size(), 1u);
    // rfind with position 0 tests how the text starts. The comparison stops after the fixed part
    // of the proxy's name and leaves the rest open.
    EXPECT_EQ(got.HeaderValues("Via")[0].rfind("1.0 front, 1.1 tarnwick-", 0), 0u) << got.HeaderValues("Via")[0];
}

// The refusal travels back along the loop. In the pair case sim forwards to other, other forwards
// to sim, and sim recognises the request and answers 502. That answer is relayed through other and
// reaches the client with its reason intact.
TEST(Proxy, RequestsThatComeBackAreRefusedInsteadOfGoingRound) {
    // A target base URL that names the simulator itself, a pair of simulators
    // that name each other, and a target that redirects to the simulator: each
    // turn of the loop used to forward the request once more, for ever.
    int port = 0;
    // port is captured by reference and read when a request arrives, by which time it holds the
    // simulator's port. The server has to exist earlier than that, because its own URL goes into
    // proxy.key.
    TargetServer redirecting([&](const ReceivedRequest&) {
        return TargetReply{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                           "/back/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    });
    // The command module answers /@reload. proxy.key is left out here, since its URLs contain
    // ports that are known only after both simulators and the redirecting server have started.
    const SimulatorOptions withReload = {.files = {{"simulator.key", "MODULES=command, proxy\n"}}};
    Simulator sim(withReload);
    Simulator other(withReload);
    port = sim.Port();
    sim.Files().Write("proxy.key", "self=" + sim.Url("/self") + "\npair=" + other.Url("/pair") +
                                       "\nback=" + redirecting.Url() + "\n");
    other.Files().Write("proxy.key", "pair=" + sim.Url("/pair") + "\n");
    // The reload puts the proxy.key written above into force. It is asserted, as without the rules
    // there would be no loops to test.
    ASSERT_EQ(sim.Get("/@reload").status, 200);
    ASSERT_EQ(other.Get("/@reload").status, 200);
    for (const char* prefix : {"/self", "/pair", "/back"}) {
        auto r = sim.Get(std::string(prefix) + "/a", {.headers = {{"Accept", "text/plain"}}});
        EXPECT_EQ(r.status, 502) << prefix;
        EXPECT_NE(r.body.find("passed this proxy before"), std::string::npos) << prefix << ": " << r.body;
    }
    // Each request reached the simulator twice, and nothing goes on after the answers.
    std::this_thread::sleep_for(1s);
    for (const char* prefix : {"/self", "/pair", "/back"}) {
        // The first line is the client's request, the second the one that came back and was
        // refused; a third would mean that the loop went on. The text searched for ends with the
        // prefix, so it covers /back/a as well as the redirected /back/x.
        EXPECT_EQ(sim.LogLines("Tarnhost GET " + sim.Url(prefix)).size(), 2u) << prefix;
    }
}

// Body and Content-Type arrive as they were sent: the charset parameter, a quoted boundary with a
// semicolon in it, the empty parameter after "text/plain;", the line ends of the multipart body,
// and a body on a GET.
TEST(Proxy, BodyAndContentTypeForwardedExactly) {
    auto target = EchoTarget();
    Simulator sim(ProxyOnly("api=" + target.Url()));
    struct Row {
        const char* method;
        const char* contentType;
        const char* body;
    } rows[] = {
        {"POST", "application/json; charset=utf-8", "{\"name\":\"Zoë\"}"},
        {"PUT", "multipart/form-data; boundary=\"----a;b\"", "------a;b\r\n\r\nx\r\n------a;b--\r\n"},
        {"GET", "text/plain", "a body on a GET"},
        {"PATCH", "text/plain;", "an empty parameter"},
    };
    for (const auto& row : rows) {
        auto r = sim.Request(row.method, "/api/b",
                             {.headers = {{"Content-Type", row.contentType}}, .body = std::string(row.body)});
        EXPECT_EQ(r.status, 200) << row.method;
        // The requests run one after the other, so the last one recorded belongs to this row.
        auto got = target.Requests().back();
        EXPECT_EQ(got.method, row.method);
        EXPECT_EQ(got.HeaderValues("Content-Type"), std::vector<std::string>{row.contentType});
        EXPECT_EQ(got.body, row.body);
    }

    // Without a body no Content-Type goes out, whatever the request named.
    sim.Request("DELETE", "/api/b", {.headers = {{"Content-Type", "application/json"}}});
    auto got = target.Requests().back();
    EXPECT_EQ(got.method, "DELETE");
    EXPECT_TRUE(got.HeaderValues("Content-Type").empty());
    EXPECT_TRUE(got.body.empty());
}

// A type without a slash, one with an empty subtype and one with an unclosed quote are refused,
// while the empty parameter of "text/plain;" passes in the test before this one.
TEST(Proxy, ContentTypeThatIsNoMediaTypeFailsWith500) {
    auto target = EchoTarget();
    Simulator sim(ProxyOnly("api=" + target.Url()));
    for (const char* type : {"not a media type", "text/", "text/plain; charset=\"open"}) {
        auto r = sim.Post("/api/b", "x", type, {.headers = {{"Accept", "text/plain"}}});
        EXPECT_EQ(r.status, 500) << type;
        // The message repeats the value that was refused, so the client can see which header is
        // meant.
        EXPECT_NE(r.body.find(type), std::string::npos) << r.body;
    }
    // The Content-Type is checked before anything is sent: three failures, and no request at the
    // target.
    EXPECT_TRUE(target.Requests().empty());
}

// Status and body pass unchanged, but of the headers only those that describe the content go on.
// Set-Cookie, ETag and X-Powered stay behind.
TEST(Proxy, TargetStatusContentHeadersAndBodyRelayed) {
    TargetServer target([](const ReceivedRequest& r) {
        // The prefix is already gone here, so /api/missing is seen as /missing. Every other path
        // gets the plain answer at the end, which names no Content-Type.
        if (r.target == "/missing") {
            return TargetReply{TargetServer::Reply(404, "{\"error\":\"none\"}",
                                                   {{"Content-Type", "Application/JSON; charset=utf-8"},
                                                    {"Content-Language", "en, de"},
                                                    {"Content-Language", "fr"},
                                                    {"Set-Cookie", "a=b"},
                                                    {"ETag", "\"v1\""},
                                                    {"X-Powered", "target"}})};
        }
        return TargetReply{TargetServer::Reply(200, "plain")};
    });
    Simulator sim(ProxyOnly("api=" + target.Url()));

    auto r = sim.Get("/api/missing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"none\"}");
    EXPECT_EQ(r.ContentType(), "Application/JSON; charset=utf-8");
    // The fields "en, de" and "fr" are joined into one, and the blank after the first comma
    // disappears.
    EXPECT_EQ(r.Header("Content-Language"), "en,de,fr");
    EXPECT_EQ(r.Header("Content-Length"), "16");
    EXPECT_FALSE(r.Header("Set-Cookie"));
    EXPECT_FALSE(r.Header("ETag"));
    EXPECT_FALSE(r.Header("X-Powered"));
    // The log has the media type in lower case and without its parameter, while the client gets
    // the header as the target wrote it. The line is waited for, as it need not be in the log yet
    // when the answer arrives.
    EXPECT_TRUE(sim.WaitForLog("ProxyModule GET /api/missing returns 404(NotFound), 16 bytes of application/json."));

    // Without a Content-Type the answer carries none and the log says text/html.
    r = sim.Get("/api/plain%20text");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "plain");
    EXPECT_FALSE(r.Header("Content-Type"));
    // The path is logged decoded, so %20 appears as a blank.
    EXPECT_TRUE(sim.WaitForLog("ProxyModule GET /api/plain text returns 200(OK), 5 bytes of text/html."));
}

// Answers that cannot be passed on as they came get 502 with the reason, and
// the answer is logged.
TEST(Proxy, AnswersThatCannotBeRelayedGive502) {
    using namespace std::string_literals;
    std::string manyFields;
    // Each of these lines has 18 to 21 bytes, together 103890. That is above the limit of 65536
    // although no single field is long, so the limit has to apply to the header as a whole.
    for (int i = 0; i < 5000; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value\r\n";
    // reason is a fragment that must occur somewhere in the body, not the complete message.
    struct Row {
        std::string path;
        TargetReply reply;
        std::string reason;
    };
    // A vector, because one more row is added below in some builds; the loops and the final count
    // therefore go by rows.size(). In the /nul row the s suffix keeps the bytes after \0, at which
    // a plain C string would end.
    std::vector<Row> rows = {
        // A bare CR would end the field at the client and plant a Set-Cookie there.
        {"/cr",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\rSet-Cookie: planted=1\r\nContent-Length: 2\r\n\r\nok"},
         "Content-Type header holds a control character"},
        // Other controls make strict clients refuse the whole answer.
        {"/control",
         {TargetServer::Reply(200, "ok", {{"Content-Language", "en\x01"}})},
         "Content-Language header holds a control character"},
        // Which length frames the body is a guess: a splitting attempt.
        {"/lengths",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello"},
         "invalid Content-Length"},
        {"/big",
         {TargetServer::Reply(200, "ok", {{"Content-Type", "text/plain; p=" + std::string(70000, 'a')}})},
         "header is larger than 65536 bytes"},
        // Longer than the client hands over in one line.
        {"/line", {TargetServer::Reply(200, "ok", {{"X-Long", std::string(200000, 'a')}})}, "header is larger"},
        {"/many", {"HTTP/1.1 200 OK\r\n" + manyFields + "Content-Length: 2\r\n\r\nok"}, "header is larger"},
        {"/upgrade",
         {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
         "101, which is no final answer"},
        {"/announced", {"HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n"}, "body is larger than 268435456 bytes"},
        // Refused by the client before the proxy sees it.
        {"/nul",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/pl\0ain\r\nContent-Length: 2\r\n\r\nok"s},
         "Nul byte in header"},
    };
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the 256 MiB do not pass within the proxy's 5 s.
    rows.push_back(
        {"/unannounced", {"HTTP/1.0 200 OK\r\n\r\n", 0ms, 1ull << 30}, "body is larger than 268435456 bytes"});
#endif
    // The handler reads rows by reference. rows is declared before the target and so outlives it,
    // and it must not change once requests are on their way.
    TargetServer target([&](const ReceivedRequest& r) {
        for (const auto& row : rows) {
            if (r.target == row.path) return row.reply;
        }
        return TargetReply{TargetServer::Reply(404, "")};
    });
    Simulator sim(ProxyOnly("api=" + target.Url()));
    for (const auto& row : rows) {
        auto r = sim.Get("/api" + row.path, {.headers = {{"Accept", "text/plain"}}});
        EXPECT_EQ(r.status, 502) << row.path;
        EXPECT_NE(r.body.find(row.reason), std::string::npos) << row.path << ": " << r.body.substr(0, 200);
        // A refusal carries none of the target's fields. For /cr this is the check that the
        // planted cookie did not get through.
        EXPECT_FALSE(r.Header("Set-Cookie")) << row.path;
        EXPECT_TRUE(sim.WaitForLog("ProxyModule GET /api" + row.path + " returns 502(BadGateway)")) << row.path;
    }
    // Reading stopped soon after the limit: the target could not write its gigabyte.
    for (int i = 0; i < 200 && target.Answered() < rows.size(); ++i) std::this_thread::sleep_for(50ms);
    // 1 << 29 is 536870912 bytes, twice the body limit of 268435456. The distance leaves room for
    // data that was already in socket buffers when the proxy stopped reading, and it is still only
    // half of what the target tried to send.
    EXPECT_LT(target.LastSent(), 1ull << 29);
}

// Of the final answer only its own content headers go on, and 1xx, 204 and
// 304 answers carry no Content-Length.
TEST(Proxy, OnlyTheFinalAnswersOwnContentHeadersAreRelayed) {
    // present lists headers with the exact value they must have, absent those that must not be
    // there at all.
    struct Row {
        std::string path;
        std::string raw;
        long status;
        std::string body;
        Headers present;
        std::vector<std::string> absent;
    };
    // The answers are written out as raw text because their framing is what matters: the 304 names
    // a length of 100 for a body that does not follow, and the trailers come after the last chunk,
    // when the header is long complete.
    const std::vector<Row> rows = {
        {"/nocontent",
         "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n",
         204,
         "",
         {{"Content-Type", "text/plain"}},
         {"Content-Length"}},
        {"/notmodified",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\nExpires: 0\r\n\r\n",
         304,
         "",
         {{"Expires", "0"}},
         {"Content-Length"}},
        // A field that Connection names belongs to the target's hop.
        {"/hop",
         "HTTP/1.1 200 OK\r\nConnection: Content-Language, close\r\nContent-Language: en\r\n"
         "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok",
         200,
         "ok",
         {{"Content-Type", "text/plain"}},
         {"Content-Language"}},
        // Trailers never change the answer's own fields.
        {"/trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\nTrailer: Content-Type\r\n\r\n"
         "5\r\nhello\r\n0\r\nContent-Type: text/evil\r\nContent-Language: de\r\n\r\n",
         200,
         "hello",
         {{"Content-Type", "text/plain"}},
         {"Content-Language"}},
    };
    TargetServer target([&](const ReceivedRequest& r) {
        for (const auto& row : rows) {
            if (r.target == row.path) return TargetReply{row.raw};
        }
        return TargetReply{TargetServer::Reply(404, "")};
    });
    Simulator sim(ProxyOnly("api=" + target.Url()));
    for (const auto& row : rows) {
        auto r = sim.Get("/api" + row.path);
        // The client's own error is printed too, for the case that no usable answer came and the
        // status alone says little.
        EXPECT_EQ(r.status, row.status) << row.path << " " << r.error;
        EXPECT_EQ(r.body, row.body) << row.path;
        for (const auto& [name, value] : row.present) EXPECT_EQ(r.Header(name), value) << row.path << " " << name;
        for (const auto& name : row.absent) EXPECT_FALSE(r.Header(name)) << row.path << " " << name;
    }
}

// The proxy follows the redirect itself: /old answers 302, /new is asked next, and the client sees
// just the final 200 without a Location. A compressed body, on the other hand, is not unpacked on
// the way.
TEST(Proxy, RedirectFollowedAndCompressedBodyRelayedAsIs) {
    // The length is given because the string holds zero bytes, and a std::string made from the
    // literal alone would end at the first of them.
    const std::string gzip(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
    TargetServer target([&](const ReceivedRequest& r) {
        if (r.target == "/old") return TargetReply{TargetServer::Reply(302, "moved", {{"Location", "/new"}})};
        if (r.target == "/new") return TargetReply{TargetServer::Reply(200, "final", {{"Content-Type", "text/plain"}})};
        return TargetReply{
            TargetServer::Reply(200, gzip, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}})};
    });
    Simulator sim(ProxyOnly("api=" + target.Url()));

    auto r = sim.Get("/api/old");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "final");
    EXPECT_FALSE(r.Header("Location"));
    EXPECT_EQ(target.Requests().size(), 2u);

    r = sim.Get("/api/zipped", {.headers = {{"Accept-Encoding", "gzip"}}});
    EXPECT_EQ(r.status, 200);
    // The body is relayed still packed, so Content-Encoding has to go with it, or the client could
    // not tell how to read it.
    EXPECT_EQ(r.body, gzip);
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    // The client's Accept-Encoding reaches the target, so the encoding is agreed between the two
    // ends and not by the proxy.
    EXPECT_EQ(target.Requests().back().HeaderValues("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

// The target waits 6000 ms, longer than the proxy's limit of 5 s, so the proxy gives up and
// answers by itself. The form of that answer follows the Accept header, here JSON.
TEST(Proxy, SlowTargetAnswered502InTheAcceptedEnvelope) {
    TargetServer target([](const ReceivedRequest&) {
        return TargetReply{TargetServer::Reply(200, "late"), std::chrono::milliseconds(6000)};
    });
    Simulator sim(ProxyOnly("api=" + target.Url()));
    auto r = sim.Get("/api/slow", {.headers = {{"Accept", "application/json"}}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.ContentType(), "application/json");
    EXPECT_NE(r.body.find("Proxy Timeout."), std::string::npos) << r.body;
}

// A connection that cannot be made and a scheme that is not supported are errors of the HTTP
// client before any answer exists. They give 500 with the client's message, whereas a timeout or
// an unusable answer gives 502.
TEST(Proxy, ClientFailuresAnswered500WithTheirMessage) {
    // Nothing is expected to listen on a port that was just found free, so the connection attempt
    // fails at once.
    int closed = FreePort();
    Simulator sim(ProxyOnly("down=http://127.0.0.1:" + std::to_string(closed) + "/x\nftp=ftp://127.0.0.1/x\n"));
    auto r = sim.Get("/down/y", {.headers = {{"Accept", "text/plain"}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(std::to_string(closed)), std::string::npos) << r.body;

    r = sim.Get("/ftp/y", {.headers = {{"Accept", "text/plain"}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("ftp"), std::string::npos) << r.body;
}

TEST(Proxy, PathThatWouldLeaveTheTargetOriginAnswered400) {
    auto target = EchoTarget();
    std::string port = std::to_string(target.Port());
    // p names a port and h does not, so text behind h can lengthen the host name or add a port.
    // rel is not an absolute URL, so even a rest that starts with a slash is refused.
    Simulator sim(ProxyOnly("p=http://127.0.0.1:" + port + "\nh=http://127.0.0.1\nrel=/relative/path\n"));
    for (const char* path : {"/p0", "/p:1/x", "/p@127.0.0.1:", "/h.example.test/x", "/h:", "/rel/x"}) {
        std::string full = path;
        // The port is known only at run time, so it is appended to the entries that end with a
        // colon. /h: then leads to the running target, which would record the request if it went
        // out.
        if (full.back() == ':') full += port;
        auto r = sim.Get(full);
        EXPECT_EQ(r.status, 400) << full << " " << r.body;
    }
    EXPECT_TRUE(target.Requests().empty());
    // Staying on the origin is fine.
    EXPECT_EQ(sim.Get("/p/ok").body, "/ok");
}

TEST(Proxy, BackslashAfterTheBaseUrlStaysInThePath) {
    auto target = EchoTarget();
    auto other = EchoTarget();
    Simulator sim(ProxyOnly("p=" + target.Url() + "\n"));
    // A backslash ends the authority and reads as "/", so the rest cannot name
    // user information in front of another host.
    auto r = sim.Get("/p%5C@127.0.0.1:" + std::to_string(other.Port()) + "/x%5Cy");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "/@127.0.0.1:" + std::to_string(other.Port()) + "/x/y");
    // other listens on the port named in the path; a request here would mean that the text before
    // the @ had been read as user information.
    EXPECT_TRUE(other.Requests().empty());
}

// A hundred calls hang at the target while a request for a local file has to come through. If
// every proxied call held one of a limited number of workers while it waits, /users would have to
// queue behind them.
TEST(Proxy, WaitingProxiedCallsDoNotHoldUpOtherRequests) {
    // Every call is answered 4 s after the first one arrived, so that calls
    // reaching a loaded machine's target late still end inside the 5 s limit.
    std::mutex firstMutex;
    std::optional<std::chrono::steady_clock::time_point> first;
    TargetServer target([&](const ReceivedRequest& r) {
        // The lock covers the computing of the delay only. The waiting happens after the handler
        // has returned, so a delayed reply does not hold up the others here.
        std::lock_guard lock(firstMutex);
        auto now = std::chrono::steady_clock::now();
        if (!first) first = now;
        // A call that arrives 1.5 s after the first waits 2500 ms. One that comes more than 4 s
        // late has a negative rest, which is raised to 0 below.
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*first + std::chrono::seconds(4) - now);
        return TargetReply{TargetServer::Reply(200, r.target), std::max(delay, std::chrono::milliseconds(0))};
    });
    // /users does not match the prefix api, so the proxy passes it on and json answers it from
    // users.json.
    Simulator sim({.files = {{"simulator.key", "MODULES=proxy, json\n"},
                             {"proxy.key", "api=" + target.Url()},
                             {"users.json", "[\"canned\"]"}}});

    constexpr int kWaiting = 100;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kWaiting; ++i) {
        clients.emplace_back([&] {
            if (sim.Get("/api/slow").status == 200) ++ok;
        });
    }
    bool allWaiting = target.WaitForRequests(kWaiting, std::chrono::milliseconds(30000));
    // Not an ASSERT: returning here would destroy threads that can still be joined, and
    // std::thread then ends the program.
    EXPECT_TRUE(allWaiting);
    if (allWaiting) {
        auto canned = sim.Get("/users");
        EXPECT_EQ(canned.status, 200);
        // The line end is not in users.json; it is added to the answer.
        EXPECT_EQ(canned.body, "[\"canned\"]\n");
        // The quick answer came while every proxied call was still waiting.
        EXPECT_EQ(target.Answered(), 0u);
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, kWaiting);
}

// In the rows below, 307 and 308 keep method and body, 303 turns PUT and DELETE into GET, and 301
// and 302 do so for POST but leave PUT and PATCH alone.
TEST(Proxy, RedirectsKeepMethodAndBodyUnlessTheyAskForGet) {
    auto other = EchoTarget();
    TargetServer target([&](const ReceivedRequest& r) {
        // The status is part of the path: for /s302, substr(2) leaves "302". This test comes
        // first, so no other path in this handler may start with /s.
        if (r.target.starts_with("/s")) {
            return TargetReply{TargetServer::Reply(std::stoi(r.target.substr(2)), "", {{"Location", "/new"}})};
        }
        if (r.target == "/loop") return TargetReply{TargetServer::Reply(302, "", {{"Location", "/loop"}})};
        if (r.target == "/away") return TargetReply{TargetServer::Reply(302, "", {{"Location", other.Url("/there")}})};
        // /new answers with the method, a blank and the body, so "GET " with nothing behind the
        // blank stands for a GET without a body.
        return TargetReply{TargetServer::Reply(200, r.method + " " + r.body)};
    });
    Simulator sim(ProxyOnly("api=" + target.Url()));
    struct Row {
        const char* method;
        const char* path;
        const char* seen;  // method and body at the new location
    } rows[] = {
        {"PUT", "/api/s302", "PUT B"}, {"PATCH", "/api/s301", "PATCH B"}, {"DELETE", "/api/s307", "DELETE B"},
        {"POST", "/api/s302", "GET "}, {"POST", "/api/s301", "GET "},     {"POST", "/api/s308", "POST B"},
        {"PUT", "/api/s303", "GET "},  {"DELETE", "/api/s303", "GET "},
    };
    for (const auto& row : rows) {
        auto r =
            sim.Request(row.method, row.path, {.headers = {{"Content-Type", "text/plain"}}, .body = std::string("B")});
        EXPECT_EQ(r.status, 200) << row.method << " " << row.path;
        EXPECT_EQ(r.body, row.seen) << row.method << " " << row.path;
        auto got = target.Requests().back();
        // A text that ends with a blank had no body, and exactly those requests must have lost
        // their Content-Type too.
        EXPECT_EQ(got.HeaderValues("Content-Type").empty(), std::string_view(row.seen).ends_with(' '))
            << row.method << " " << row.path;
    }

    // Credentials stay with the server they were meant for.
    auto r = sim.Get("/api/away", {.headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Trace", "x"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(target.Requests().back().HeaderValues("Authorization"), std::vector<std::string>{"Bearer t"});
    // Both targets are on the same host, so a different port is enough to count as another server.
    ASSERT_EQ(other.Requests().size(), 1u);
    auto got = other.Requests()[0];
    EXPECT_TRUE(got.HeaderValues("Authorization").empty());
    EXPECT_TRUE(got.HeaderValues("Cookie").empty());
    // The redirect does not strip everything: ordinary fields go along to the new server.
    EXPECT_EQ(got.HeaderValues("X-Trace"), std::vector<std::string>{"x"});

    // A redirect loop ends after 50 redirects with the client's error.
    std::size_t before = target.Requests().size();
    r = sim.Get("/api/loop", {.headers = {{"Accept", "text/plain"}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("redirects"), std::string::npos) << r.body;
    // 51 is the first request plus the 50 redirects that were followed.
    EXPECT_EQ(target.Requests().size() - before, 51u);
}
