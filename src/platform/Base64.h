#pragma once
// Standard base64 (letters, digits, "+" and "/", "=" padding), strictly: the
// length is a multiple of four, padding only at the end, nothing else allowed.
#include <optional>
#include <string>
#include <string_view>

namespace Tarnwick::Platform {

// The decoded bytes; nullopt when the text is not strict standard base64.
// An empty text gives no bytes.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace Tarnwick::Platform
