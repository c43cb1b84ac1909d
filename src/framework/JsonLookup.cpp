// JSON property lookups of ModuleBase: pattern matching, no JSON parsing.
#include "framework/ModuleBase.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

namespace {

// The pattern's own white-space pieces, as the White_Space set exactly: the
// Unicode \s but U+180E. Written without a character class, so that a "[" the
// name leaves open is not closed by these pieces and stays a pattern error.
constexpr const char* kSpaces = "(?:(?!\\x{180E})\\s)*";

std::optional<std::string> Find(std::string_view json, std::string_view name, const char* valueGroup) {
    if (Platform::IsBlank(json)) return std::nullopt;
    std::string pattern;
    pattern.reserve(name.size() + 128);
    pattern += '"';
    pattern += name;
    pattern += '"';
    pattern += kSpaces;
    pattern += ':';
    pattern += kSpaces;
    pattern += '"';
    pattern += valueGroup;
    pattern += '"';
    // Every match starts with the quoted name; when the name holds no pattern
    // syntax that text is literal, and the search can jump between its places.
    std::string_view prefix;
    if (name.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos) {
        prefix = std::string_view(pattern).substr(0, name.size() + 2);
    }
    return Platform::Regex::FirstGroup(pattern, json, prefix);
}

}  // namespace

std::optional<std::string> ModuleBase::FindJsonPropertyValue(std::string_view json, std::string_view name) {
    return Find(json, name, "(.*?)");
}

std::optional<std::string> ModuleBase::FindJsonBase64Value(std::string_view json, std::string_view name) {
    return Find(json, name, "([A-Za-z0-9+/]*={0,2})");
}

}  // namespace Tarnwick::Modules
