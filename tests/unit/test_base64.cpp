#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Base64.h"

using Tarnwick::Platform::DecodeBase64;

TEST(Base64Decode, AcceptsStrictStandardText) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAECAwT/", std::string("\x00\x01\x02\x03\x04\xFF", 6)},
    };
    for (const auto& c : cases) {
        auto decoded = DecodeBase64(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64Decode, RejectsAnythingElse) {
    const char* cases[] = {
        "Zg",         // length not a multiple of four
        "Zm9",        //
        "Zm9vY",      //
        "Zg=",        // padding that leaves the length short
        "Z===",       // three padding characters
        "====",       // padding alone
        "Zg==Zm9v",   // padding before the end
        "Zm=v",       // padding inside the last quad
        "Zm9v\nYmFy", // a line break
        "Zm9 ",       // a blank
        "Zm9-",       // the URL-safe alphabet is not standard
        "Zm9_",       //
        "Zm\\/",      // an escaped slash
        "Zm9v\xC3\xA9Zg", // a character outside ASCII
    };
    for (const char* text : cases) EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
}

TEST(Base64Decode, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256 * 3; ++i) bytes += static_cast<char>(i * 7 % 256);
    // Encoded here by the textbook rule, to check the decoder against it.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::string text;
        for (std::size_t i = 0; i < len; i += 3) {
            unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < len) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < len) v |= static_cast<unsigned char>(bytes[i + 2]);
            text += alphabet[v >> 18 & 63];
            text += alphabet[v >> 12 & 63];
            text += i + 1 < len ? alphabet[v >> 6 & 63] : '=';
            text += i + 2 < len ? alphabet[v & 63] : '=';
        }
        auto decoded = DecodeBase64(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes.substr(0, len));
    }
}
