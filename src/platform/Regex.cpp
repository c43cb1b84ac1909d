#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Regex.h"

#include <pcre2.h>

#include <list>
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
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, cc);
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

}  // namespace

std::optional<std::string> Regex::FirstGroup(const std::string& pattern, std::string_view subject) {
    Code code = Cached(pattern);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code.get(), nullptr);
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_NO_UTF_CHECK, md, nullptr);
    std::optional<std::string> result;
    if (rc >= 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        std::uint32_t pairs = pcre2_get_ovector_count(md);
        std::uint32_t group = pairs > 1 && rc > 1 ? 1 : 0;
        if (pairs > 1 && rc <= 1) {
            // The group took no part in the match.
            result = std::string();
        } else if (ov[2 * group] != PCRE2_UNSET) {
            result = std::string(subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
        } else {
            result = std::string();
        }
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        pcre2_match_data_free(md);
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw std::runtime_error(std::string("Pattern matching failed: ") + reinterpret_cast<const char*>(message));
    }
    pcre2_match_data_free(md);
    return result;
}

}  // namespace Tarnwick::Platform
