/*
 * Checks the bodies, statuses and content types that a module's response methods produce, and the
 * words printed for status codes. A test builds a context whose outgoing response ends in a
 * callback, calls a response method on the fixture's module, and reads what the callback copied
 * out. A context carries one response, so a case that calls two methods builds two. The
 * status-name test at the end needs neither fixture nor context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ScratchFolder.h"
#include "framework/HttpStatusName.h"
#include "framework/ModuleBase.h"
#include "platform/Text.h"
#include "util/HttpListenerRequestExtension.h"

using namespace Tarnwick;
using namespace Tarnwick::Modules;

namespace {

// Gives the tests an object to call the response methods on. They are called directly, so the
// empty method list and the refusing Process play no part.
class Probe : public ModuleBase {
public:
    Probe() : ModuleBase("Probe") {}
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    bool Process(RequestContext&, const std::string&) override { return false; }

private:
    std::vector<std::string> methods_;
};

struct Sent {
    int status = 0;
    std::string contentType;
    std::string body;
};

// A context whose response is captured instead of sent.
struct Exchange {
    // The callback keeps a pointer to this object, so an Exchange must stay where it was built: a
    // copied or moved context would still write into the old one.
    explicit Exchange(Platform::HeaderList headers = {}, std::string target = "/x")
        : context(Data(std::move(headers), std::move(target)), [this](Platform::OutgoingResponse& r) {
              sent.status = r.StatusCode();
              sent.contentType = r.ContentType().value_or("");
              sent.body = r.Body();
          }) {}
    static Platform::IncomingRequest::Data Data(Platform::HeaderList headers, std::string target) {
        Platform::IncomingRequest::Data d;
        d.method = "GET";
        d.target = std::move(target);
        d.host = "localhost";
        d.headers = std::move(headers);
        d.remoteAddress = "127.0.0.1";
        return d;
    }
    // Stands before context because members are built in this order and destroyed in reverse, so
    // the callback has a live target for as long as context exists.
    Sent sent;
    RequestContext context;
};

// The envelope tests write log lines: keep them out of the build folder.
class Envelopes : public ::testing::Test {
protected:
    Testing::ScratchFolder folder{Testing::ScratchFolder::Mode::Enter};
    Probe probe;
};

}  // namespace

// HTML and XML write a character beyond ASCII as one decimal reference per code point: the bytes
// F0 9F 98 80 are U+1F600, hence 128512 and not two surrogates. JSON keeps such characters as
// UTF-8 but escapes angle brackets, ampersand and apostrophe. Plain text changes nothing.
TEST_F(Envelopes, MessageInEveryFormat) {
    struct Case {
        const char* media;
        const char* contentType;
        const char* body;
    } cases[] = {
        {"text/html", "text/html",
         "<html><head><title>NotFound</title></head><body><h1>404 NotFound</h1><hr />"
         "a&lt;b&gt; &amp; &#39;c&#39; &quot;d&quot; &#233; &#128512; \v\t</body></html>\n"},
        {"text/xml", "text/xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>404</status><message>"
         "a&lt;b&gt; &amp; &#39;c&#39; &quot;d&quot; &#233; &#128512; \v\t</message></response>\n"},
        {"application/json", "application/json",
         "{ \"status\": 404, \"message\": \"a\\u003cb\\u003e \\u0026 \\u0027c\\u0027 \\\"d\\\" \xC3\xA9 "
         "\xF0\x9F\x98\x80 \\u000b\\t\" }\n"},
        {"text/plain", "text/plain", "404 NotFound - a<b> & 'c' \"d\" \xC3\xA9 \xF0\x9F\x98\x80 \v\t\n"},
        {"*/*", "text/plain", "404 NotFound - a<b> & 'c' \"d\" \xC3\xA9 \xF0\x9F\x98\x80 \v\t\n"},
    };
    for (const auto& c : cases) {
        Exchange ex;
        probe.Response(ex.context, 404, "a<b> & 'c' \"d\" \xC3\xA9 \xF0\x9F\x98\x80 \v\t", c.media);
        EXPECT_EQ(ex.sent.status, 404);
        EXPECT_EQ(ex.sent.contentType, c.contentType) << c.media;
        EXPECT_EQ(ex.sent.body, c.body) << c.media;
    }
}

TEST_F(Envelopes, ListAndMapInEveryFormat) {
    // The second item is b, a backslash and a line feed. JSON must escape both; in plain text the
    // item's own line feed precedes the closing one, so that body ends in two.
    std::vector<std::string> list{"a<", "b\\\n"};
    StringMap map{{"@k&", "v\""}, {"x", "y"}};
    struct Case {
        const char* media;
        const char* listBody;
        const char* mapBody;
    } cases[] = {
        {"text/html",
         "<html><head><title>OK</title></head><body><h1>200 OK</h1><hr /><p>a&lt;</p><p>b\\\n</p></body></html>\n",
         "<html><head><title>OK</title></head><body><h1>200 OK</h1><hr /><p><strong>@k&amp;</strong>: v&quot;</p>"
         "<p><strong>x</strong>: y</p></body></html>\n"},
        {"text/xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>200</status><list><item>a&lt;</item>"
         "<item>b\\\n</item></list></response>\n",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>200</status><list><item key=\"@k&amp;\">"
         "v&quot;</item><item key=\"x\">y</item></list></response>\n"},
        {"application/json", "{ \"status\": 200, \"list\": [\"a\\u003c\", \"b\\\\\\n\"] }\n",
         "{ \"status\": 200, \"list\": {\"@k\\u0026\":\"v\\\"\", \"x\":\"y\"} }\n"},
        {"text/plain", "200 OK\na<\nb\\\n\n", "200 OK\n@k& : v\"\nx : y\n"},
    };
    for (const auto& c : cases) {
        Exchange a, b;
        probe.ResponseList(a.context, 200, list, c.media);
        probe.ResponseMap(b.context, 200, map, c.media);
        EXPECT_EQ(a.sent.body, c.listBody) << c.media;
        EXPECT_EQ(b.sent.body, c.mapBody) << c.media;
    }
}

// Without items the frame stays whole: XML keeps an empty list element, and JSON still tells a
// list from a map by [] and {}. Plain text is left with a blank second line.
TEST_F(Envelopes, EmptyListAndMap) {
    struct Case {
        const char* media;
        const char* listBody;
        const char* mapBody;
    } cases[] = {
        {"text/html", "<html><head><title>OK</title></head><body><h1>200 OK</h1><hr /></body></html>\n",
         "<html><head><title>OK</title></head><body><h1>200 OK</h1><hr /></body></html>\n"},
        {"text/xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>200</status><list></list></response>\n",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>200</status><list></list></response>\n"},
        {"application/json", "{ \"status\": 200, \"list\": [] }\n", "{ \"status\": 200, \"list\": {} }\n"},
        {"text/plain", "200 OK\n\n", "200 OK\n\n"},
    };
    for (const auto& c : cases) {
        Exchange a, b;
        probe.ResponseList(a.context, 200, {}, c.media);
        probe.ResponseMap(b.context, 200, StringMap{}, c.media);
        EXPECT_EQ(a.sent.body, c.listBody) << c.media;
        EXPECT_EQ(b.sent.body, c.mapBody) << c.media;
    }
}

// Without a type from the caller, the first Accept entry decides, with case, outer blanks and
// parameters ignored. TEXT/HTML;q=0.9 therefore beats application/json, although an omitted weight
// counts as 1. An unsupported type, or a missing or empty header, gives plain text.
TEST_F(Envelopes, FormatChoice) {
    struct Case {
        Platform::HeaderList headers;
        std::optional<std::string> media;
        std::string contentType;
    } cases[] = {
        {{}, std::nullopt, "text/plain"},
        {{{"Accept", "*/*"}}, std::nullopt, "text/plain"},
        {{{"Accept", "TEXT/HTML;q=0.9, application/json"}}, std::nullopt, "text/html"},
        {{{"Accept", "text/plain, application/json"}}, std::nullopt, "text/plain"},
        {{{"Accept", " text/xml "}}, std::nullopt, "text/xml"},
        {{{"Accept", "application/xml"}}, std::nullopt, "text/plain"},
        {{{"Accept", ""}}, std::nullopt, "text/plain"},
        {{{"Accept", "text/html"}}, "application/json", "application/json"},
        {{}, "Application/JSON", "Application/JSON"},           // sent exactly as passed
        {{}, "application/json; charset=utf-8", "text/plain"},  // a parameter selects plain text
        {{{"Accept", "text/html"}}, "", "text/plain"},          // an empty type is the caller's own
    };
    for (const auto& c : cases) {
        Exchange ex(c.headers);
        // Leaving the argument out differs from passing an empty type: the first consults Accept,
        // the second does not, so the last row gets text/plain despite its header.
        if (c.media) probe.Response(ex.context, 200, "m", std::string_view(*c.media));
        else probe.Response(ex.context, 200, "m");
        EXPECT_EQ(ex.sent.contentType, c.contentType);
    }
}

// The exception's text becomes the message, its line feed escaped to keep the JSON valid. The bad
// request has neither a media type nor an Accept header, so it comes out as plain text.
TEST_F(Envelopes, ExceptionAndBadRequest) {
    Exchange a, b;
    probe.ResponseException(a.context, std::runtime_error("line one\nline two"), "application/json");
    EXPECT_EQ(a.sent.status, 500);
    EXPECT_EQ(a.sent.body, "{ \"status\": 500, \"message\": \"line one\\nline two\" }\n");
    probe.ResponseBadRequest(b.context, "bad");
    EXPECT_EQ(b.sent.status, 400);
    EXPECT_EQ(b.sent.body, "400 BadRequest - bad\n");
}

// The line feed is added whatever the text ends with: no text gives one, and a text that already
// ends in one gives two. Binary content gets nothing added, as an extra byte would alter it.
TEST_F(Envelopes, RawTextAddsOneLineFeed) {
    Exchange a, b, c;
    probe.ResponseRawText(a.context, 200, std::nullopt, "text/plain");
    EXPECT_EQ(a.sent.body, "\n");
    probe.ResponseRawText(b.context, 200, "x\n", "Application/Json; Charset=UTF-8");
    EXPECT_EQ(b.sent.body, "x\n\n");
    EXPECT_EQ(b.sent.contentType, "Application/Json; Charset=UTF-8");
    probe.ResponseRawBinary(c.context, 200, "", "image/x-icon");
    EXPECT_EQ(c.sent.body, "");
}

TEST_F(Envelopes, RefusedStatusWritesNothing) {
    Exchange ex;
    EXPECT_THROW(probe.Response(ex.context, 99, "m"), std::invalid_argument);
    EXPECT_THROW(probe.Response(ex.context, 1000, "m"), std::invalid_argument);
    // Two refused calls leave the response open: a bad status is rejected before the response is
    // closed.
    EXPECT_FALSE(ex.context.Response().IsClosed());
}

// Sixty-one codes have a name, a single word as a log line prints it; any
// other code prints as its number. Six codes are known by two names: the
// one printed is fixed.
TEST(StatusNames, OneWordForEachNamedCodeAndTheNumberForTheRest) {
    int named = 0;
    for (int code = -1; code < 1000; ++code) {
        const std::string name = HttpStatusName(code);
        // A result equal to the decimal number marks a code without a name. Whatever gets past
        // this line must be a name and is counted.
        if (name == std::to_string(code)) continue;
        ++named;
        EXPECT_TRUE(code >= 100 && code <= 599) << code << " " << name;
        // Letters only means no space or hyphen, which keeps the name one word. The character
        // functions are undefined for a negative char, hence the unsigned type.
        EXPECT_TRUE(!name.empty() && std::isupper(static_cast<unsigned char>(name[0])) &&
                    std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalpha(c); }))
            << code << " " << name;
    }
    // The exact count makes an added or lost name fail here, even a well-formed one.
    EXPECT_EQ(named, 61);
    const std::pair<int, const char*> twoNames[] = {
        {300, "MultipleChoices"},    {301, "Moved"}, {302, "Found"}, {303, "SeeOther"}, {307, "RedirectKeepVerb"},
        {422, "UnprocessableEntity"}};
    for (const auto& [code, name] : twoNames) EXPECT_EQ(HttpStatusName(code), name) << code;
}
