/*
 * Small text helpers for suffixes, object numbers in paths and media types.
 */
#include "util/StringExtension.h"

#include "platform/Text.h"

namespace Tarnwick {

std::optional<std::string> StringExtension::TrimEnd(std::optional<std::string> s, std::string_view suffix) {
    // An empty suffix must return here: it matches at every end and cuts nothing, so the loop
    // below would never finish. With suffix "/", "a//" becomes "a".
    if (!s || s->empty() || suffix.empty()) return s;
    while (s->size() >= suffix.size() && s->compare(s->size() - suffix.size(), suffix.size(), suffix) == 0) {
        s->resize(s->size() - suffix.size());
    }
    return s;
}

std::optional<std::uint64_t> StringExtension::GetObjectIndex(std::string_view text) {
    if (Platform::IsBlank(text)) return std::nullopt;
    std::string_view t = Platform::TrimAscii(text, "/");
    // Without a slash the whole text is the segment; "a/12" leaves "12".
    std::size_t slash = t.rfind('/');
    if (slash != std::string_view::npos) t = t.substr(slash + 1);
    return Platform::ParseUnsigned(t);
}

std::string StringExtension::GetAcceptType(std::string_view contentType) {
    std::string_view t = contentType.substr(0, contentType.find(';'));
    return Platform::ToLower(Platform::Trim(t));
}

}  // namespace Tarnwick
