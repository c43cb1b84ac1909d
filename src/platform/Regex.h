#pragma once
// Regular-expression matching on PCRE2 (UTF and Unicode properties, JIT).
#include <optional>
#include <string>
#include <string_view>

namespace Tarnwick::Platform {

class Regex {
public:
    // The text of the first capturing group at the first match of `pattern`
    // in `subject` (the whole match when the pattern has no group); nullopt
    // without a match. Throws std::runtime_error for an invalid pattern.
    // `prefix`, when given, is literal text that every match of the pattern
    // starts with: the search starts at its first place.
    static std::optional<std::string> FirstGroup(const std::string& pattern, std::string_view subject,
                                                 std::string_view prefix = {});
};

}  // namespace Tarnwick::Platform
