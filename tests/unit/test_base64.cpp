/*
 * Checks the strict Base64 decoder from several sides: fixed texts with known bytes, texts it must
 * refuse, and generated data that is encoded here and decoded again. The decoder gives an empty
 * optional for invalid text, so the tests assert a result before they read it. Two helpers are
 * held against it as well: the length of the leading run of alphabet characters, and decoding in
 * pieces, which must add up to the bytes of the whole decoding.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/Base64.h"

using Tarnwick::Platform::DecodeBase64;

TEST(Base64Decode, AcceptsStrictStandardText) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // In "Zg==", Z is 25 and g is 32, so the byte is 25 << 2 | 32 >> 4 = 102, the letter f. The
    // last case gives its length of 6 explicitly, because its bytes start with a NUL and would
    // otherwise read as an empty string.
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

// No character is skipped or mended: line breaks, blanks and the URL-safe alphabet make the whole
// text invalid, and padding may stand only at the very end, as one or two characters.
TEST(Base64Decode, RejectsAnythingElse) {
    const char* cases[] = {
        "Zg",              // length not a multiple of four
        "Zm9",             //
        "Zm9vY",           //
        "Zg=",             // padding that leaves the length short
        "Z===",            // three padding characters
        "====",            // padding alone
        "Zg==Zm9v",        // padding before the end
        "Zm=v",            // padding inside the last quad
        "Zm9v\nYmFy",      // a line break
        "Zm9 ",            // a blank
        "Zm9-",            // the URL-safe alphabet is not standard
        "Zm9_",            //
        "Zm\\/",           // an escaped slash
        "Zm9v\xC3\xA9Zg",  // a character outside ASCII
    };
    for (const char* text : cases) EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
}

TEST(Base64Decode, RoundTripsEveryByteValue) {
    std::string bytes;
    // 7 and 256 share no factor, so every 256 steps produce each byte value once. Since 256 leaves
    // 1 when divided by 3, the three rounds put each value at a different place within its group
    // of three bytes.
    for (int i = 0; i < 256 * 3; ++i) bytes += static_cast<char>(i * 7 % 256);
    // Encoded here by the textbook rule, to check the decoder against it.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Lengths 768, 767 and 766 end in no, one and two padding characters.
    for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::string text;
        for (std::size_t i = 0; i < len; i += 3) {
            // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which
            // would set the higher bits of v.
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

TEST(Base64Decode, EveryOtherByteAtAnyPlaceStopsTheAlphabetAndTheDecoder) {
    // Texts longer than the 32 characters read at once, every byte value at
    // every place.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Two full blocks of 32 and a rest of 16, so a wrong character is tried in the block reads and
    // in what remains after them.
    const std::string text = alphabet + alphabet.substr(0, 16);  // 80 characters, 20 quads
    for (int value = 0; value < 256; ++value) {
        char c = static_cast<char>(value);
        if (alphabet.find(c) != std::string::npos) continue;
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::string changed = text;
            changed[at] = c;
            // The prefix must stop exactly at the changed character, since everything before it is
            // still in the alphabet.
            ASSERT_EQ(Tarnwick::Platform::Base64AlphabetPrefix(changed), at) << value << " at " << at;
            // Only a "=" at the end is padding.
            if (c == '=' && at == text.size() - 1) continue;
            ASSERT_EQ(DecodeBase64(changed), std::nullopt) << value << " at " << at;
        }
    }
    EXPECT_EQ(Tarnwick::Platform::Base64AlphabetPrefix(text), text.size());
}

TEST(Base64Decode, InPiecesGivesTheSameBytes) {
    // Lengths around the size of a piece, each padding.
    std::string bytes;
    // 300,000 is a multiple of three, so the encoding loop below never reads past the end and
    // needs no padding. It yields 400,000 characters, the 100,000 quads of the longest case.
    for (std::size_t i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 131 % 251);
    std::string text;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) text += alphabet[v >> shift & 63];
    }
    for (std::size_t quads : {1u, 2u, 32767u, 32768u, 32769u, 65536u, 100000u}) {
        for (const char* tail : {"", "QQ==", "QUI="}) {
            // A tail takes the place of the last quad, so the total stays at quads: one quad with
            // "QQ==" is just the tail, and decodes to "A".
            std::string input = text.substr(0, (quads - (*tail ? 1 : 0)) * 4) + tail;
            auto whole = DecodeBase64(input);
            ASSERT_TRUE(whole) << quads;
            EXPECT_EQ(Tarnwick::Platform::DecodedBase64Size(input), whole->size());
            std::string pieces;
            Tarnwick::Platform::DecodeBase64InPieces(input, [&](std::string_view piece) {
                EXPECT_LE(piece.size(), 128u * 1024);
                pieces += piece;
            });
            // Compares with == inside EXPECT_TRUE, so a failure does not print hundreds of
            // thousands of bytes.
            EXPECT_TRUE(pieces == *whole) << quads << tail;
        }
    }
}
