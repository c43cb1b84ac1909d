#pragma once
// Standard base64 (letters, digits, "+" and "/", "=" padding), strictly: the
// length is a multiple of four, padding only at the end, nothing else allowed.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Tarnwick::Platform {

// How many characters at the start of the text are of the alphabet (letters,
// digits, "+" and "/"; not "=").
std::size_t Base64AlphabetPrefix(std::string_view text);

// How many bytes the text decodes to; nullopt when it is not strict standard
// base64. Reads the text once and decodes nothing.
std::optional<std::size_t> DecodedBase64Size(std::string_view text);

// The decoded bytes; nullopt when the text is not strict standard base64.
// An empty text gives no bytes.
std::optional<std::string> DecodeBase64(std::string_view text);

// Decodes a text that DecodedBase64Size accepts in pieces of a few dozen
// kilobytes, handing each to `sink` in order, so that a large text needs no
// buffer of its decoded size.
void DecodeBase64InPieces(std::string_view text, const std::function<void(std::string_view)>& sink);

}  // namespace Tarnwick::Platform
