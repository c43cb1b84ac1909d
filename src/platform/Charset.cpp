#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/Text.h"

namespace Tarnwick::Platform {

namespace {

bool IsUtf8Name(std::string_view name) { return EqualsIgnoreCase(name, "utf-8") || EqualsIgnoreCase(name, "utf8"); }

// Bytes to skip after an invalid sequence: one code unit of the charset.
std::size_t UnitWidth(std::string_view name) {
    std::string upper = ToUpper(name);
    if (upper.find("32") != std::string::npos || upper.find("UCS-4") != std::string::npos) return 4;
    if (upper.find("16") != std::string::npos || upper.find("UCS-2") != std::string::npos) return 2;
    return 1;
}

}  // namespace

bool IsCharsetSupported(std::string_view charset) {
    if (charset.empty()) return false;
    if (IsUtf8Name(charset)) return true;
    iconv_t cd = iconv_open("UTF-8", std::string(charset).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

std::optional<std::string> DecodeCharset(std::string_view bytes, std::string_view charset) {
    if (IsUtf8Name(charset)) return DecodeUtf8(bytes);
    iconv_t cd = iconv_open("UTF-8", std::string(charset).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    const std::size_t width = UnitWidth(charset);
    char buffer[4096];
    while (inLeft > 0) {
        char* o = buffer;
        std::size_t oLeft = sizeof buffer;
        std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (r == static_cast<std::size_t>(-1)) {
            // The buffer is full, but in and inLeft have moved on, so the next round converts the
            // rest into the emptied buffer.
            if (errno == E2BIG) continue;
            // An invalid or cut-off sequence: one U+FFFD, then go on after it.
            out += "\xEF\xBF\xBD";
            // EINVAL marks a sequence cut off by the end of the input, so nothing follows it.
            if (errno == EINVAL) break;
            // For UTF-16 this goes on two bytes later; a step of one would pair halves of
            // neighbouring units.
            std::size_t skip = std::min(width, inLeft);
            in += skip;
            inLeft -= skip;
        }
    }
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    // A call without input writes out what a stateful conversion still holds back.
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    iconv_close(cd);
    // iconv's output is UTF-8, but make sure of it for the text model.
    return DecodeUtf8(out);
}

}  // namespace Tarnwick::Platform
