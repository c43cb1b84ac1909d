// The strict base64 decoder: what it accepts has the length it should, and every
// encoding of any bytes decodes back to them, whole and in pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Base64.h"

namespace {

std::string Encode(const std::string& bytes) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto decoded = Tarnwick::Platform::DecodeBase64(text);
    if (decoded) {
        // Three bytes for every four characters, less one for each "=".
        std::size_t pads = 0;
        while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        if (text.size() % 4 != 0 || decoded->size() != text.size() / 4 * 3 - pads) std::abort();
    }
    // Every encoding of the input bytes is accepted and decodes back, whole
    // and in pieces.
    std::string encoded = Encode(text);
    auto back = Tarnwick::Platform::DecodeBase64(encoded);
    if (!back || *back != text) std::abort();
    if (Tarnwick::Platform::DecodedBase64Size(encoded) != text.size()) std::abort();
    std::string pieces;
    Tarnwick::Platform::DecodeBase64InPieces(encoded, [&](std::string_view piece) { pieces += piece; });
    if (pieces != text) std::abort();
    return 0;
}
