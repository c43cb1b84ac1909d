/*
 * Decodes base64 through a 256-entry table, built at compile time, that maps a byte to its 6-bit
 * value or to an invalid marker. Length and padding are settled first so that the output is sized
 * once; the full quads then go through a loop, and the last one, which alone may hold padding, is
 * decoded separately.
 */
#include "platform/Base64.h"

#include <array>
#include <cstdint>

namespace Tarnwick::Platform {

namespace {

// Has bit 7 set, while real values end at 63, so a test against 0x80 tells them apart.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return std::string();

    std::size_t padding = 0;
    // n is at least 4 here, so both indexes are in range.
    if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;

    std::string out;
    // Eight characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes.
    out.resize(n / 4 * 3 - padding);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());

    // Every quad but the last is free of padding; the loop checks all four
    // characters at once by OR-ing their table values.
    const std::size_t full = n - 4;
    for (std::size_t i = 0; i < full; i += 4) {
        std::uint32_t a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]], d = kTable[src[i + 3]];
        if ((a | b | c | d) & 0x80) return std::nullopt;
        std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        *dst++ = static_cast<unsigned char>(v >> 16);
        *dst++ = static_cast<unsigned char>(v >> 8);
        *dst++ = static_cast<unsigned char>(v);
    }

    const unsigned char* q = src + full;
    std::uint32_t a = kTable[q[0]], b = kTable[q[1]];
    // "=" is invalid in the table, so padding places count as 0 without a lookup. "TQ==" gives a =
    // 19, b = 16, v = 0x4D0000 and the single byte "M".
    std::uint32_t c = padding >= 2 ? 0 : kTable[q[2]];
    std::uint32_t d = padding >= 1 ? 0 : kTable[q[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *dst++ = static_cast<unsigned char>(v >> 16);
    if (padding < 2) *dst++ = static_cast<unsigned char>(v >> 8);
    if (padding < 1) *dst++ = static_cast<unsigned char>(v);
    return out;
}

}  // namespace Tarnwick::Platform
