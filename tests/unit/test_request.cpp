// The request as the program sees it: query parameters and character set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Http.h"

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
        EXPECT_EQ(MakeRequest(std::string("/p?") + c.query, {}, false).QueryString(), c.params) << c.query;
    }
}

TEST(RequestCharacterSet, OneRuleForQueryAndBody) {
    const HeaderList device = {{"User-Agent", "UP.Browser/6"}, {"x-up-devcap-post-charset", "iso-8859-1"},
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
         true, "latin1"},
        {{{"Content-Type", "text/plain; charset=no-such-set"}}, true, "utf-8"},
    };
    for (const auto& c : cases) {
        IncomingRequest request = MakeRequest("/p?q=%E9", c.headers, c.hasBody);
        EXPECT_EQ(request.ContentEncoding(), c.charset);
        std::string expected = std::string(c.charset) == "utf-8" ? "\xEF\xBF\xBD" : "\xC3\xA9";
        ASSERT_EQ(request.QueryString().size(), 1u);
        EXPECT_EQ(request.QueryString()[0].second, expected) << c.charset;
    }
}
