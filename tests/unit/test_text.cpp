#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/Http.h"
#include "platform/Text.h"

using namespace Tarnwick::Platform;

TEST(UrlDecode, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a+b%2Fc", "a b/c"},
        {"%41%62", "Ab"},
        {"%e2%82%ac", "\xE2\x82\xAC"},         // escapes as UTF-8 bytes, either case
        {"%u20AC", "\xE2\x82\xAC"},            // %u is one UTF-16 unit
        {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},  // a pair of units
        {"%uD83Dx", "\xEF\xBF\xBDx"},          // an unpaired surrogate
        {"%uDE00", "\xEF\xBF\xBD"},
        {"%", "%"},  // no escape: stands for itself
        {"%zz%4", "%zz%4"},
        {"%U20AC", "%U20AC"},  // only a lower-case u
        {"%u12", "%u12"},
        {"%C3", "\xEF\xBF\xBD"},  // cut off by the end of the run
        {"%C3x", "\xEF\xBF\xBDx"},
        {"%C3%A9", "\xC3\xA9"},
        {"%E2%82", "\xEF\xBF\xBD"},  // one maximal subpart, one U+FFFD
        {"%FF%FE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%C3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},  // a non-ASCII character ends the run
        {"\xC3\xA9%A9", "\xC3\xA9\xEF\xBF\xBD"},
        {"%C3%u00e9", "\xEF\xBF\xBD\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST(EscapeControls, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"/plain path/%41", "/plain path/%41"},  // a "%" stays as it is
        {std::string("a\0b", 3), "a%00b"},
        {"\t\n\r\x1B[2J\x1F", "%09%0A%0D%1B[2J%1F"},
        {"~\x7F", "~%7F"},
        {"\xC2\x80\xC2\x9B\xC2\x9F", "%C2%80%C2%9B%C2%9F"},                                // U+0080..U+009F
        {"\xC2\xA0\xC2\xBF\xC3\x80\xE2\x80\xA8", "\xC2\xA0\xC2\xBF\xC3\x80\xE2\x80\xA8"},  // no controls
        {"\xF0\x9F\x98\x80\n", "\xF0\x9F\x98\x80%0A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

TEST(UrlDecode, CharsetOfTheRequest) {
    // E9 is a whole character in ISO-8859-1. With an unknown charset the bytes are read as UTF-8,
    // where a lone E9 is a cut-off sequence.
    EXPECT_EQ(UrlDecode("%E9t%E9", "iso-8859-1"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(UrlDecode("%E9", "no-such-charset"), "\xEF\xBF\xBD");
}

TEST(NumberRule, Integers) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view in;
        std::optional<std::int64_t> out;
    } cases[] = {
        {"8081", 8081},
        {" +8081 ", 8081},
        {"\t-5\n", -5},
        {"-0", 0},
        {"007", 7},
        {"12\0"sv, 12},
        {"12\0\0"sv, 12},
        {"12\0x"sv, std::nullopt},  // only NULs may follow
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"1.5", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", -2147483648LL},
        {"\xC2\xA0"
         "1",
         std::nullopt},  // only the ASCII blanks count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInteger(c.in, INT32_MIN, INT32_MAX), c.out) << c.in;
    }
}

TEST(NumberRule, Unsigned) {
    // The second argument is the largest value accepted; without it the limit is UINT64_MAX. A
    // minus sign is allowed only in front of zero.
    EXPECT_EQ(ParseUnsigned("65535", 65535), 65535u);
    EXPECT_EQ(ParseUnsigned("65536", 65535), std::nullopt);
    EXPECT_EQ(ParseUnsigned("-0", 65535), 0u);
    EXPECT_EQ(ParseUnsigned("-1", 65535), std::nullopt);
    EXPECT_EQ(ParseUnsigned("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ParseUnsigned("18446744073709551616"), std::nullopt);
}

TEST(Text, Utf16LengthCountsSurrogatePairs) {
    EXPECT_EQ(Utf16Length(""), 0u);
    EXPECT_EQ(Utf16Length("abc"), 3u);
    EXPECT_EQ(Utf16Length("\xC3\xA9\xE2\x82\xAC"), 2u);
    EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);
    // Long texts, where runs of ASCII are counted by words: other characters
    // inside, across and after a word.
    const std::string a(13, 'a'), b(9, 'b');
    EXPECT_EQ(Utf16Length(a + "\xF0\x9F\x98\x80" + b + "\xC3\xA9"), 13u + 2 + 9 + 1);
    EXPECT_EQ(Utf16Length(std::string(16, 'x') + "\xE2\x82\xAC"), 17u);
    EXPECT_EQ(Utf16Length("\xE2\x82\xAC" + std::string(24, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 1u + 24 + 4);
    // Decoding copies such runs whole and still replaces what follows them.
    EXPECT_EQ(DecodeUtf8(a + "\xFF" + b + "\xC3"), a + "\xEF\xBF\xBD" + b + "\xEF\xBF\xBD");
    EXPECT_EQ(DecodeUtf8(std::string(16, 'c') + "\xC3\xA9" + a), std::string(16, 'c') + "\xC3\xA9" + a);
}

TEST(Text, WhiteSpaceTrimAndCase) {
    EXPECT_EQ(Trim("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
    EXPECT_EQ(Trim("\xE1\xA0\x8E"
                   "a"),
              "\xE1\xA0\x8E"
              "a");  // U+180E is not white space
    EXPECT_TRUE(IsBlank("\xE2\x80\xA8 \r\n"));
    EXPECT_FALSE(IsBlank("\xE2\x80\x8B"));  // U+200B is not white space either
    EXPECT_EQ(ToUpper("get \xC3\xA9"), "GET \xC3\x89");
    EXPECT_EQ(ToLower("JSON\xC3\x89"), "json\xC3\xA9");
    // Raw header bytes: a byte that begins no character, or a cut sequence,
    // reads as one U+FFFD and leaves the letters after it alone.
    EXPECT_EQ(ToLower("X\xFFJSON"), "x\xEF\xBF\xBDjson");
    EXPECT_EQ(ToLower("A\xF0"
                      "BCD"),
              "a\xEF\xBF\xBD"
              "bcd");
    EXPECT_EQ(ToUpper("a\xE2\x82"), "A\xEF\xBF\xBD");
    EXPECT_TRUE(EqualsIgnoreCase("Options", "OPTIONS"));
    EXPECT_FALSE(EqualsIgnoreCase("Option", "OPTIONS"));
    EXPECT_TRUE(StartsWithIgnoreCase("API/Users/7", "api/users/"));
    // Protocol names fold A-Z only.
    EXPECT_EQ(ToLowerAscii("HTTP\xC3\x89["), "http\xC3\x89[");
    EXPECT_TRUE(EqualsIgnoreAsciiCase("content-TYPE", "Content-Type"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC3\xA9", "\xC3\x89"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));  // 0x40 and 0x60 differ by 32 but are no letters
}

TEST(Text, LinesEndAtLfCrAndCrLf) {
    EXPECT_EQ(SplitLines("a\nb\rc\r\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // A line end closes a line and opens no further one, so the last "\n" adds nothing, while two
    // in a row enclose an empty line.
    EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitLines("\r\n"), (std::vector<std::string>{""}));
    EXPECT_TRUE(SplitLines("").empty());
}

TEST(Text, SplitKeepsEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    const std::tuple<std::string_view, std::string_view, Pieces> cases[] = {
        {"a=b;c;d", "=;", {"a", "b", "c", "d"}},
        {";a==b;", "=;", {"", "a", "", "b", ""}},
        {"", "=;", {""}},
        {"a,b", "=;", {"a,b"}},
        {"a,b;c", ",", {"a", "b;c"}},
    };
    for (const auto& [text, separators, pieces] : cases) {
        EXPECT_EQ(Split(text, separators), pieces) << text << " at " << separators;
        if (separators.size() == 1) {
            EXPECT_EQ(Split(text, separators[0]), pieces) << text;
        }
    }
}

TEST(Text, FileDecodingHonoursByteOrderMarks) {
    using namespace std::string_literals;
    EXPECT_EQ(DecodeTextFile("\xEF\xBB\xBF'x"), "'x");
    EXPECT_EQ(DecodeTextFile("\xFF\xFE"
                             "a\0\xE9\0"s),
              "a\xC3\xA9");
    EXPECT_EQ(DecodeTextFile("\xFE\xFF\0a\xD8\x3D\xDE\x00"s), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(DecodeTextFile("\xFF\xFE\0\0a\0\0\0"s), "a");
    EXPECT_EQ(DecodeTextFile("\0\0\xFE\xFF\0\0\0a"s), "a");
    EXPECT_EQ(DecodeTextFile("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Text, ConfinementRule) {
    EXPECT_TRUE(LeavesWorkingDirectory("/etc/passwd"));
    // The rule looks at the text only: any ".." segment is refused, even where the path would end
    // up inside again. "..b" is an ordinary name.
    EXPECT_TRUE(LeavesWorkingDirectory("a/../b"));
    EXPECT_TRUE(LeavesWorkingDirectory(".."));
    EXPECT_FALSE(LeavesWorkingDirectory("a/..b/c"));
    EXPECT_FALSE(LeavesWorkingDirectory("a/b/"));
    using namespace std::string_literals;
    // C file functions stop at the NUL and would open "a.txt", while a check of the whole string
    // sees the ending ".json".
    EXPECT_TRUE(LeavesWorkingDirectoryOrHoldsNul("a.txt\0.json"s));
    EXPECT_TRUE(LeavesWorkingDirectoryOrHoldsNul("../a"));
    EXPECT_FALSE(LeavesWorkingDirectoryOrHoldsNul("a/b.txt"));
}

TEST(Charsets, InvalidUnitsGiveOneReplacementEach) {
    using namespace std::string_literals;
    // A lone surrogate in UTF-16 must not shift the rest of the text.
    EXPECT_EQ(DecodeCharset("<\0\0\xD8"
                            "a\0b\0"s,
                            "utf-16le"),
              "<\xEF\xBF\xBD"
              "ab");
    EXPECT_EQ(DecodeCharset("\0\0\xD8\0\0\0\0a"s, "utf-32be"),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(DecodeCharset("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_FALSE(DecodeCharset("x", "no-such-charset"));
}

TEST(RequestTarget, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    Tarnwick::Platform::IncomingRequest::Data d;
    d.method = "GET";
    d.host = "h\xFF";
    // An overlong form of "." must not decode to a dot, and a cut-off sequence
    // must not swallow the ASCII character after it.
    d.target = "/\xC0\xAE\xC0\xAE/x\xC3(y\xC3\xA9?q=\xE9";
    IncomingRequest request(d);
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(UrlDecode(request.AbsolutePath()), "/" + fffd + fffd + fffd + fffd + "/x" + fffd + "(y\xC3\xA9");
    EXPECT_EQ(request.Url(),
              "http://h" + fffd + "/" + fffd + fffd + fffd + fffd + "/x" + fffd + "(y\xC3\xA9?q=" + fffd);
    ASSERT_EQ(request.QueryParameters().size(), 1u);
    EXPECT_EQ(request.QueryParameters()[0].second, fffd);
}

TEST(RequestTarget, PathAndQueryOfEveryForm) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    } cases[] = {
        {"/a/b?x=1", "/a/b", "x=1"},
        {"/", "/", ""},
        {"http://other:81/a?x=1", "/a", "x=1"},
        {"http://other:81", "/", ""},
        {"http://other:81?x=1", "/", "x=1"},  // no path before the query
    };
    for (const auto& c : cases) {
        Tarnwick::Platform::IncomingRequest::Data d;
        d.method = "GET";
        d.host = "h";
        d.target = c.target;
        IncomingRequest request(d);
        // For a target with scheme and authority only what follows the authority counts, and an
        // empty path is reported as "/". The query comes without its question mark.
        EXPECT_EQ(request.AbsolutePath(), c.path) << c.target;
        EXPECT_EQ(request.Query(), c.query) << c.target;
    }
}
