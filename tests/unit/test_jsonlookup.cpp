#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/ModuleBase.h"

using Tarnwick::Modules::ModuleBase;

namespace {

struct Case {
    std::string json;
    std::string name;
    std::optional<std::string> expected;
};

TEST(FindJsonPropertyValue, Cases) {
    const Case cases[] = {
        {R"({"a":{"type":"inner"},"type":"outer"})", "type", "inner"},  // first occurrence, any depth
        {R"({"note":"say "type":"x" here","type":"y"})", "type", "x"},  // even inside a string value
        {R"({"type":5,"o":{"type":null},"type":[1],"type":"s"})", "type", "s"},
        {R"({"type":true,"type":{"a":1}})", "type", std::nullopt},
        {R"({"type":"a\"b"})", "type", "a\\"},                    // an escaped quote ends the value
        {R"({"type":"a\nb\u0041"})", "type", "a\\nb\\u0041"},     // escapes stay undecoded
        {"{\"type\" \t\n:\n \"v\"}", "type", "v"},                // white space around the colon
        {"{\"type\" \xE3\x80\x80:\xC2\xA0\"v\"}", "type", "v"},   // Unicode White_Space too
        {"{\"type\" \xE1\xA0\x8E:\"v\"}", "type", std::nullopt},  // U+180E is not white space
        {"{\"type\":\"a\nb\",\"type\":\"c\"}", "type", "c"},      // a line feed fails that occurrence
        {"{\"type\":\"a\rb\"}", "type", "a\rb"},                  // a carriage return does not
        {R"({"Type":"a","subtype":"b","types":"c"})", "type", std::nullopt},
        {R"({"":"empty"})", "", "empty"},
        {R"({"type":""})", "type", ""},
        {R"({"tyXe":"dot"})", "ty.e", "dot"},  // pattern characters keep their meaning
        {R"({"$a":"b"})", "$a", std::nullopt},
        {R"({"ab":"v"})", "(a)b", "a"},  // the name's group comes first
        {" \t\n", "type", std::nullopt},
        {"", "type", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModuleBase::FindJsonPropertyValue(c.json, c.name), c.expected) << c.json << " / " << c.name;
    }
}

TEST(FindJsonBase64Value, Cases) {
    const Case cases[] = {
        {R"({"d":"QUJD","d":"x"})", "d", "QUJD"},
        {R"({"d":"QU JD","d":"QUI="})", "d", "QUI="},
        {"{\"d\":\"QU\nJD\",\"d\":\"QQ==\"}", "d", "QQ=="},
        {R"({"d":"a\/b","d":"a-b","d":"a_b","d":"QQ==="})", "d", std::nullopt},
        {R"({"d":"a+/9"})", "d", "a+/9"},
        {R"({"d":""})", "d", ""},
        {R"({"d":"="})", "d", "="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModuleBase::FindJsonBase64Value(c.json, c.name), c.expected) << c.json;
    }
}

TEST(FindJsonLookups, InvalidNameThrows) {
    // An unmatched parenthesis or bracket in the name, whatever the pattern's own pieces hold.
    const char* names[] = {"a(b", "a)", "[", "a[b", "a[", "[^", "a[b]c[", "a[:alpha:"};
    const std::string json = R"({"a":"b","a[b":"c","[":"QQ==","a[b"  :"d"})";
    for (const char* name : names) {
        EXPECT_THROW(ModuleBase::FindJsonPropertyValue(json, name), std::runtime_error) << name;
        EXPECT_THROW(ModuleBase::FindJsonBase64Value(json, name), std::runtime_error) << name;
    }
    // A class that closes inside the name is valid pattern syntax.
    EXPECT_EQ(ModuleBase::FindJsonPropertyValue(R"({"ab":"v"})", "a[bc]"), "v");
    EXPECT_EQ(ModuleBase::FindJsonBase64Value(R"({"a]":"QQ=="})", "a]"), "QQ==");
}

TEST(FindJsonLookups, InvalidUtf8AnywhereThrows) {
    // Before the property, inside its value and after it; literal and pattern names alike.
    for (std::string json : {"{\"x\":\"\xFF\",\"type\":\"v\"}", "{\"type\":\"v\xC3\"}", "{\"type\":\"v\"}\xE2\x82"}) {
        EXPECT_THROW(ModuleBase::FindJsonPropertyValue(json, "type"), std::runtime_error) << json;
        EXPECT_THROW(ModuleBase::FindJsonPropertyValue(json, "ty.e"), std::runtime_error) << json;
        EXPECT_THROW(ModuleBase::FindJsonBase64Value(json, "type"), std::runtime_error) << json;
    }
    EXPECT_EQ(ModuleBase::FindJsonPropertyValue("{\"\xC3\xA9\":\"\xE2\x82\xAC\"}", "\xC3\xA9"), "\xE2\x82\xAC");
}

TEST(FindJsonLookups, MultiMegabyteValues) {
    const std::size_t size = 16u << 20;  // beyond the default limit of match steps
    std::string json = R"({"name":"a.bin","data":")";
    json.append(size, 'A');
    json += "==\"}";
    auto data = ModuleBase::FindJsonBase64Value(json, "data");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), size + 2);
    auto any = ModuleBase::FindJsonPropertyValue(json, "data");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->size(), size + 2);
    EXPECT_EQ(ModuleBase::FindJsonPropertyValue(json, "name"), "a.bin");

    // A value that never closes is searched to its end without failing.
    std::string open = R"({"data":")" + std::string(size, 'B');
    EXPECT_EQ(ModuleBase::FindJsonPropertyValue(open, "data"), std::nullopt);
    EXPECT_EQ(ModuleBase::FindJsonBase64Value(open, "data"), std::nullopt);
}

}  // namespace

TEST(FindJsonLookups, LiteralNamesMatchAsThePatternDoes) {
    // A name without pattern syntax is found without the regex engine; the
    // same name in a non-capturing group goes through it. Both must agree on
    // texts made of the pieces that matter.
    const std::vector<std::string> pieces = {
        "\"", "\"k\"", "\"k\"", ":",  " ",  "\t", "\n", "\r",       "\xC2\xA0", "\xE3\x80\x80", "\xE1\xA0\x8E", "x",
        "QQ", "==",    "=",     "+/", "\\", "{",  "}",  "\xC3\xA9", "\"k\":\"", "\"k\" : \"",   "\"\"k\"",
    };
    std::mt19937 random(17);
    for (int round = 0; round < 20000; ++round) {
        std::string json;
        for (int i = 1 + static_cast<int>(random() % 12); i > 0; --i) json += pieces[random() % pieces.size()];
        for (const std::string name : {"k", "\"k", "k\"", ""}) {
            EXPECT_EQ(ModuleBase::FindJsonPropertyValue(json, name),
                      ModuleBase::FindJsonPropertyValue(json, "(?:" + name + ")"))
                << json << " / " << name;
            EXPECT_EQ(ModuleBase::FindJsonBase64Value(json, name),
                      ModuleBase::FindJsonBase64Value(json, "(?:" + name + ")"))
                << json << " / " << name;
        }
    }
}

TEST(FindJsonLookups, InPlaceLookupsViewTheText) {
    const std::string json = R"({"name":"a.png","data":"QUJD","n":"(x"})";
    auto data = ModuleBase::FindJsonBase64ValueIn(json, "data");
    auto name = ModuleBase::FindJsonPropertyValueIn(json, "name");
    ASSERT_TRUE(data && name);
    EXPECT_EQ(*data, "QUJD");
    EXPECT_EQ(data->data(), json.data() + json.find("QUJD"));
    EXPECT_EQ(*name, "a.png");
    EXPECT_EQ(ModuleBase::FindJsonPropertyValueIn(json, "n"), "(x");
    EXPECT_THROW(ModuleBase::FindJsonBase64ValueIn(json, "a["), std::runtime_error);
}

namespace {

// JSON allows any amount of white space around the colon; the pattern's
// white-space pieces must not keep a backtracking frame per character.
TEST(FindJsonLookups, LongWhiteSpaceAroundTheColon) {
    for (std::size_t n : {10'000u, 1'000'000u}) {
        for (std::string name : {"type", "ty.e"}) {
            std::string before = "{\"type\"" + std::string(n, ' ') + ":\"QQ==\"}";
            std::string after = "{\"type\":" + std::string(n, '\n') + "\"QQ==\"}";
            std::string both = "{\"type\"" + std::string(n, '\t') + ":" + std::string(n, ' ') + "\"QQ==\"}";
            for (const auto& json : {before, after, both}) {
                EXPECT_EQ(ModuleBase::FindJsonPropertyValue(json, name), "QQ==") << n << " " << name;
                EXPECT_EQ(ModuleBase::FindJsonBase64Value(json, name), "QQ==") << n << " " << name;
            }
        }
    }
}

}  // namespace
