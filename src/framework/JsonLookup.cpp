// JSON property lookups of ModuleBase: pattern matching, no JSON parsing.
#include <cstring>

#include "framework/ModuleBase.h"
#include "platform/Base64.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

namespace {

// The pattern's own white-space pieces, as the White_Space set exactly: the
// Unicode \s but U+180E. Written without a character class, so that a "[" the
// name leaves open is not closed by these pieces and stays a pattern error.
// Possessive: they stand between a quote and a colon, which white space never
// matches, so nothing is ever given back and a long run keeps no backtracking
// frame per character.
constexpr const char* kSpaces = "(?:(?!\\x{180E})\\s)*+";

enum class Value { Any, Base64 };

// A name without pattern syntax matches itself only.
bool IsLiteral(std::string_view name) { return name.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos; }

std::size_t SkipWhiteSpace(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        std::size_t next = at;
        if (!Platform::IsWhiteSpace(Platform::NextCodePoint(text, next))) break;
        at = next;
    }
    return at;
}

// The end of the value that starts at `at` (after its opening quote), just
// before its closing quote; npos when this place does not match. Any value
// ends at the first double quote, unless a line feed comes first; a base64
// value is a run of the alphabet, at most two "=" and then the quote.
std::size_t ValueEnd(std::string_view text, std::size_t at, Value kind) {
    const char* start = text.data() + at;
    std::size_t left = text.size() - at;
    if (kind == Value::Any) {
        const void* quote = std::memchr(start, '"', left);
        if (!quote) return std::string_view::npos;
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(quote) - start);
        if (std::memchr(start, '\n', length)) return std::string_view::npos;
        return at + length;
    }
    std::size_t end = at + Platform::Base64AlphabetPrefix(text.substr(at));
    for (int padding = 0; padding < 2 && end < text.size() && text[end] == '='; ++padding) ++end;
    return end < text.size() && text[end] == '"' ? end : std::string_view::npos;
}

// The pattern's first pieces: the name between double quotes.
std::string Quoted(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 64);
    quoted += '"';
    quoted += name;
    quoted += '"';
    return quoted;
}

// The pattern's match for a literal name, found without the regex engine:
// the pieces are literal or deterministic, so the first place where the
// quoted name stands and the rest matches is the match.
std::optional<std::string_view> FindLiteral(std::string_view json, std::string_view name, Value kind) {
    const std::string quoted = Quoted(name);
    for (std::size_t from = 0;;) {
        std::size_t at = json.find(quoted, from);
        if (at == std::string_view::npos) return std::nullopt;
        from = at + 1;
        std::size_t p = SkipWhiteSpace(json, at + quoted.size());
        if (p >= json.size() || json[p] != ':') continue;
        p = SkipWhiteSpace(json, p + 1);
        if (p >= json.size() || json[p] != '"') continue;
        std::size_t end = ValueEnd(json, p + 1, kind);
        if (end != std::string_view::npos) return json.substr(p + 1, end - p - 1);
    }
}

std::optional<std::string_view> FindPattern(std::string_view json, std::string_view name, Value kind) {
    std::string pattern = Quoted(name);
    pattern += kSpaces;
    pattern += ':';
    pattern += kSpaces;
    pattern += '"';
    pattern += kind == Value::Any ? "(.*?)" : "([A-Za-z0-9+/]*={0,2})";
    pattern += '"';
    return Platform::Regex::FirstGroup(pattern, json);
}

// With `checkUtf8`, text that is not valid UTF-8 is refused with an error,
// as the regex engine refuses it; the engine checks the text it matches.
std::optional<std::string_view> Find(std::string_view json, std::string_view name, Value kind, bool checkUtf8) {
    if (Platform::IsBlank(json)) return std::nullopt;
    if (!IsLiteral(name)) return FindPattern(json, name, kind);
    if (checkUtf8) Platform::Regex::CheckUtf8(json);
    return FindLiteral(json, name, kind);
}

std::optional<std::string> Copy(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return std::string(*value);
}

}  // namespace

std::optional<std::string> ModuleBase::FindJsonPropertyValue(std::string_view json, std::string_view name) {
    return Copy(Find(json, name, Value::Any, true));
}

std::optional<std::string> ModuleBase::FindJsonBase64Value(std::string_view json, std::string_view name) {
    return Copy(Find(json, name, Value::Base64, true));
}

std::optional<std::string_view> ModuleBase::FindJsonPropertyValueIn(std::string_view json, std::string_view name) {
    return Find(json, name, Value::Any, false);
}

std::optional<std::string_view> ModuleBase::FindJsonBase64ValueIn(std::string_view json, std::string_view name) {
    return Find(json, name, Value::Base64, false);
}

bool ModuleBase::IsPlainPropertyName(std::string_view name) { return IsLiteral(name); }

}  // namespace Tarnwick::Modules
