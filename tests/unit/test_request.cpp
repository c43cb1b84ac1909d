// The request as the program sees it: query parameters and character set, and
// how the listener's parser frames raw bytes into requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Http.h"
#include "platform/Listener.h"

using namespace Tarnwick::Platform;

namespace {

IncomingRequest MakeRequest(std::string target, HeaderList headers, bool hasBody) {
    IncomingRequest::Data d;
    d.method = "POST";
    d.target = std::move(target);
    d.host = "h";
    d.headers = std::move(headers);
    d.hasBody = hasBody;
    d.body = hasBody ? "x" : "";
    d.contentLength = hasBody ? 1 : 0;
    return IncomingRequest(std::move(d));
}

using Params = std::vector<std::pair<std::optional<std::string>, std::string>>;

}  // namespace

TEST(RequestQuery, NamesEqualIgnoringCaseJoinInFirstAppearanceOrder) {
    struct Case {
        const char* query;
        Params params;
    } cases[] = {
        {"a=1&A=2&b=3&a=4", {{"a", "1,2,4"}, {"b", "3"}}},
        // Pieces without "=" form one nameless parameter; "=x" has the empty name.
        {"c&&=x&d&b=", {{std::nullopt, "c,,d"}, {"", "x"}, {"b", ""}}},
        {"%C3%A9=1&%C3%89=2", {{"\xC3\xA9", "1,2"}}},
        {"s=1&%C5%BF=2&S=3", {{"s", "1,2,3"}}},  // long s upper-cases to S
        {"x+y=%41&X%20Y=b", {{"x y", "A,b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeRequest(std::string("/p?") + c.query, {}, false).QueryParameters(), c.params) << c.query;
    }
}

TEST(RequestCharacterSet, OneRuleForQueryAndBody) {
    const HeaderList device = {{"User-Agent", "UP.Browser/6"},
                               {"x-up-devcap-post-charset", "iso-8859-1"},
                               {"Content-Type", "text/plain; charset=utf-8"}};
    struct Case {
        HeaderList headers;
        bool hasBody;
        const char* charset;
    } cases[] = {
        {device, true, "iso-8859-1"},
        {device, false, "utf-8"},  // no body: UTF-8 whatever the headers say
        {{{"User-Agent", "Mozilla UP"}, {"x-up-devcap-post-charset", "iso-8859-1"}}, true, "utf-8"},
        {{{"User-Agent", "UP"}, {"x-up-devcap-post-charset", "bogus"}, {"Content-Type", "a/b; CharSet=\"latin1\""}},
         true,
         "latin1"},
        {{{"Content-Type", "text/plain; charset=no-such-set"}}, true, "utf-8"},
    };
    for (const auto& c : cases) {
        IncomingRequest request = MakeRequest("/p?q=%E9", c.headers, c.hasBody);
        EXPECT_EQ(request.Charset(), c.charset);
        std::string expected = std::string(c.charset) == "utf-8" ? "\xEF\xBF\xBD" : "\xC3\xA9";
        ASSERT_EQ(request.QueryParameters().size(), 1u);
        EXPECT_EQ(request.QueryParameters()[0].second, expected) << c.charset;
    }
}

namespace {

// "METHOD target body" of each request that the parser delivers.
std::vector<std::string> Framed(const ParsedRequests& parsed) {
    std::vector<std::string> out;
    for (const auto& r : parsed.requests) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
}

std::string Post(const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
}

const std::string kSmuggled = "POST /smuggled HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx";

struct FramingCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> requests;  // as Framed gives them
    unsigned refusal;
};

void ExpectFraming(const std::vector<FramingCase>& cases) {
    for (const auto& c : cases) {
        auto parsed = ParseRequests(c.bytes, "1.2.3.4");
        EXPECT_EQ(Framed(parsed), c.requests) << c.name;
        EXPECT_EQ(parsed.refusal, c.refusal) << c.name;
    }
}

}  // namespace

TEST(RequestFraming, BodiesAreNeverReadAsRequests) {
    ExpectFraming({
        {"chunked", Post("/a", "Transfer-Encoding: chunked\r\n", "3;ext=1\r\nabc\r\n0\r\n\r\n"), {"POST /a abc"}, 0},
        {"gzip", Post("/a", "Transfer-Encoding: gzip\r\n", kSmuggled), {}, 400},
        {"identity", Post("/a", "Transfer-Encoding: identity\r\n", kSmuggled), {}, 400},
        {"chunked, gzip", Post("/a", "Transfer-Encoding: chunked, gzip\r\n", kSmuggled), {}, 400},
        {"xchunked", Post("/a", "Transfer-Encoding: xchunked\r\n", kSmuggled), {}, 400},
        {"empty coding", Post("/a", "Transfer-Encoding: \r\n", kSmuggled), {}, 400},
        {"chunked twice", Post("/a", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + kSmuggled), {}, 400},
        {"chunked in two fields",
         Post("/a", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kSmuggled),
         {},
         400},
        {"gzip, chunked", Post("/a", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), {}, 501},
        {"gzip then chunked fields",
         Post("/a", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
         {},
         501},
        {"TE then CL", Post("/a", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"), {}, 400},
        {"CL then TE", Post("/a", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), {}, 400},
        {"CL then gzip", Post("/a", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n"), {}, 400},
        {"gzip then CL", Post("/a", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "0\r\n\r\n"), {}, 400},
        {"TE in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", {}, 400},
        {"blanks around chunked",
         Post("/a", "Transfer-Encoding:  chunked \r\n", "1\r\nx\r\n0\r\n\r\n"),
         {"POST /a x"},
         0},
        {"two lengths", Post("/a", "Content-Length: 1\r\nContent-Length: 2\r\n", "xx"), {}, 400},
        {"one length twice", Post("/a", "Content-Length: 1, 1\r\n", "x"), {"POST /a x"}, 0},
        {"signed length", Post("/a", "Content-Length: +1\r\n", "x"), {}, 400},
        {"chunk size overflow",
         Post("/a", "Transfer-Encoding: chunked\r\n", "1000000000000000001\r\nx\r\n0\r\n\r\n"),
         {},
         400},
        {"chunk over the body limit", Post("/a", "Transfer-Encoding: chunked\r\n", "40000001\r\nx"), {}, 413},
        {"length over the body limit", Post("/a", "Content-Length: 1073741825\r\n", "x"), {}, 413},
        {"trailer fields",
         Post("/a", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX: 1\r\nY: 2\r\n\r\n"),
         {"POST /a x"},
         0},
        // The header alone says whether the connection stays.
        {"Connection in the trailer",
         Post("/a", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nConnection: close\r\n\r\n") +
             "GET /b HTTP/1.1\r\nHost: a\r\n\r\n",
         {"POST /a x", "GET /b "},
         0},
        // A field longer than the parser's fields can hold made it throw.
        {"trailer field over the header limit",
         Post("/a", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"),
         {},
         431},
        {"trailer fields over the header limit together",
         Post("/a", "Transfer-Encoding: chunked\r\n",
              [] {
                  std::string s = "1\r\nx\r\n0\r\n";
                  for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
                  return s + "\r\n";
              }()),
         {},
         431},
        {"bare LF chunk line", Post("/a", "Transfer-Encoding: chunked\r\n", "1\nx\r\n0\r\n\r\n"), {}, 400},
        {"chunk without CRLF after data",
         Post("/a", "Transfer-Encoding: chunked\r\n", "1\r\nxy\r\n0\r\n\r\n"),
         {},
         400},
        {"body on GET",
         "GET /a HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nGET GET /b HTTP/1.1\r\nHost: a\r\n\r\n",
         {"GET /a GET ", "GET /b "},
         0},
    });
}

TEST(RequestFraming, RequestLineHostAndConnection) {
    using namespace std::string_literals;
    const std::string get = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
    ExpectFraming({
        {"no Host", "GET /a HTTP/1.1\r\n\r\n", {}, 400},
        {"two Hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {}, 400},
        {"Host with a blank", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", {}, 400},
        {"Host with a slash", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", {}, 400},
        {"empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n" + get, {"GET /a ", "GET /b "}, 0},
        {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get, {"GET /a ", "GET /b "}, 0},
        {"empty lines first", "\r\n\r\nGET /a HTTP/1.1\r\nHost: a\r\n\r\n\r\n" + get, {"GET /a ", "GET /b "}, 0},
        {"lone CR first", "\rGET /a HTTP/1.1\r\nHost: a\r\n\r\n", {}, 400},
        {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", {}, 414},
        {"header too long", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'b') + "\r\n\r\n", {}, 431},
        {"line and fields too long together",
         "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: a\r\nX: " + std::string(40000, 'b') + "\r\n\r\n",
         {},
         431},
        {"absolute form", "GET http://a/x?y HTTP/1.1\r\nHost: a\r\n\r\n", {"GET http://a/x?y "}, 0},
        {"no leading slash", "GET a/x HTTP/1.1\r\nHost: a\r\n\r\n", {}, 400},
        {"asterisk on GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", {}, 400},
        {"asterisk on OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", {"OPTIONS * "}, 0},
        // A method that differs in case at its last letter once made the check read past it.
        {"asterisk on OPTIONs", "OPTIONs * HTTP/1.1\r\nHost: a\r\n\r\n", {"OPTIONs * "}, 0},
        {"authority on CONNECT", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", {"CONNECT a:443 "}, 0},
        {"close in a second field",
         "GET /a HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + get,
         {"GET /a "},
         0},
        {"HTTP/1.0 keep-alive, close",
         "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + get,
         {"GET /a "},
         0},
        {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n" + get, {"GET /a "}, 0},
        {"obs-fold", "GET /a HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n" + get, {"GET /a ", "GET /b "}, 0},
        {"NUL in a value", "GET /a HTTP/1.1\r\nHost: a\r\nX: 1\0 2\r\n\r\n"s, {}, 400},
        {"bare LF", "GET /a HTTP/1.1\nHost: a\n\n", {}, 400},
        {"blank before colon", "GET /a HTTP/1.1\r\nHost : a\r\n\r\n", {}, 400},
    });
}

TEST(RequestFraming, HeadersKeepFirstOrderAndLastValueAndIgnoreTrailers) {
    auto parsed =
        ParseRequests(Post("/a", "Content-Type: text/plain\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\nx-a: 2\r\n",
                           "1\r\nx\r\n0\r\nContent-Type: application/json\r\nX-Late: 1\r\n\r\n"),
                      "1.2.3.4");
    ASSERT_EQ(parsed.requests.size(), 1u);
    HeaderList expected = {
        {"Host", "a"}, {"Content-Type", "text/plain"}, {"X-A", "2"}, {"Transfer-Encoding", "chunked"}};
    EXPECT_EQ(parsed.requests[0].headers, expected);
    EXPECT_EQ(parsed.requests[0].body, "x");
    EXPECT_EQ(parsed.requests[0].contentLength, -1);
}
