#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Regex.h"
#include "platform/Text.h"

#include <pcre2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace Tarnwick::Platform {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::shared_ptr<pcre2_code>;

Code Compile(const std::string& pattern) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::runtime_error("Invalid pattern '" + pattern + "' at offset " + std::to_string(offset) + ": " +
                                 reinterpret_cast<const char*>(message) + ".");
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    return Code(code, CodeDeleter());
}

// Compiled patterns by text; the lookups use few distinct names.
Code Cached(const std::string& pattern) {
    static std::mutex mutex;
    static std::unordered_map<std::string, Code> cache;
    {
        std::lock_guard lock(mutex);
        auto it = cache.find(pattern);
        if (it != cache.end()) return it->second;
    }
    Code code = Compile(pattern);
    std::lock_guard lock(mutex);
    if (cache.size() > 256) cache.clear();
    cache.emplace(pattern, code);
    return code;
}

// Bodies of many megabytes are searched whole: the patterns that the lookups
// build scan linearly, so the default limit on match steps (ten million) would
// only cut such searches short.
pcre2_match_context* MatchContext() {
    static pcre2_match_context* const context = [] {
        pcre2_match_context* mc = pcre2_match_context_create(nullptr);
        if (!mc) throw std::bad_alloc();
        pcre2_set_match_limit(mc, UINT32_MAX);
        return mc;
    }();
    return context;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

[[noreturn]] void ThrowPcre2(const char* what, int code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    throw std::runtime_error(std::string(what) + reinterpret_cast<const char*>(message) + ".");
}

// A pattern that matches the empty text at once: matching it checks a subject's UTF-8.
pcre2_code* EmptyPattern() {
    static const Code code = Compile("");
    return code.get();
}

}  // namespace

std::optional<std::string_view> Regex::FirstGroup(const std::string& pattern, std::string_view subject) {
    Code code = Cached(pattern);
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!md) throw std::bad_alloc();
    // PCRE2 checks the subject's UTF-8: a caller's invalid text gives an
    // error, not undefined behaviour.
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(),
                         MatchContext());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) ThrowPcre2("Pattern matching failed: ", rc);
    // The first capturing group, or the whole match for a pattern without one;
    // a group that took no part in the match gives the empty text.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::uint32_t group = pcre2_get_ovector_count(md.get()) > 1 ? 1 : 0;
    if (group >= static_cast<std::uint32_t>(rc) || ov[2 * group] == PCRE2_UNSET) return std::string_view();
    return subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
}

void Regex::CheckUtf8(std::string_view text) {
    if (IsAscii(text)) return;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create(1, nullptr));
    if (!md) throw std::bad_alloc();
    int rc = pcre2_match(EmptyPattern(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_ANCHORED,
                         md.get(), nullptr);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) ThrowPcre2("Pattern matching failed: ", rc);
}

}  // namespace Tarnwick::Platform
