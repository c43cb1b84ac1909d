#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tarnwick {

class StringExtension {
public:
    // Cuts the suffix off the end for as long as the text ends with it.
    static std::optional<std::string> TrimEnd(std::optional<std::string> s, std::string_view suffix);
    // The object number of the last "/"-separated segment, by the index-number rule.
    static std::optional<std::uint64_t> GetObjectIndex(std::string_view text);
    // The media type of a content type: before ";", trimmed, lower-cased.
    static std::string GetAcceptType(std::string_view contentType);
};

}  // namespace Tarnwick
