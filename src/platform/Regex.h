#pragma once
// Regular-expression matching on PCRE2 (UTF and Unicode properties, JIT).
#include <optional>
#include <string>
#include <string_view>

namespace Tarnwick::Platform {

class Regex {
public:
    // The text of the first capturing group at the first match of `pattern`
    // in `subject` (the whole match when the pattern has no group), as a view
    // into `subject`; nullopt without a match. Throws std::runtime_error for
    // an invalid pattern and for a subject that is not valid UTF-8.
    static std::optional<std::string_view> FirstGroup(const std::string& pattern, std::string_view subject);
    // Throws std::runtime_error, as FirstGroup would, when the text is not
    // valid UTF-8.
    static void CheckUtf8(std::string_view text);
};

}  // namespace Tarnwick::Platform
