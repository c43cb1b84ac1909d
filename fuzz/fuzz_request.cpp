// Raw bytes through the connection's request parsing into the dispatch, with
// the full module set in a scratch working directory.
//
// Framing oracle: a small reference framer, written from the message syntax
// and not from the parser, says where each request of the input begins and
// ends. Every request that the listener delivers must be the reference's
// request at the same place (method, target, header fields, body), so a body
// is never read as a request and no request is made up. Where the syntax lets
// conforming parsers differ (obs-fold, stray control characters, leniency in
// the request line), the reference stops judging.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FuzzSupport.h"
#include "host/Tarnhost.h"
#include "platform/Listener.h"
#include "platform/Text.h"

using namespace Tarnwick;

namespace {

Tarnhost& Host() {
    static Tarnhost* host = [] {
        FuzzSupport::EnterScratchDirectory(FuzzSupport::ModuleDataSet());
        return new Tarnhost("Tarnhost", 8080);
    }();
    return *host;
}

constexpr std::uint64_t kBodyLimit = 1024ull * 1024 * 1024;

struct Expected {
    std::string method, target, body;
    Platform::HeaderList headers;  // first appearance order, last value kept
    std::int64_t contentLength = 0;
};

struct Reference {
    std::vector<Expected> requests;
    // After the last request: true when the listener must deliver nothing more
    // (a refusal, a close, the end of the input), false when the reference
    // cannot judge what comes next.
    bool judged = true;
};

bool IsTchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!IsTchar(c)) return false;
    }
    return true;
}

bool EqualsAscii(std::string_view a, std::string_view b) { return Platform::EqualsIgnoreAsciiCase(a, b); }

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Elements of a comma-separated list, empty ones dropped.
std::vector<std::string_view> Elements(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ',') {
            std::string_view e = TrimOws(list.substr(start, i - start));
            if (!e.empty()) out.push_back(e);
            start = i + 1;
        }
    }
    return out;
}

bool HasControl(std::string_view s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
    }
    return false;
}

enum class Step { Request, Refused, Incomplete, Unknown };

// Frames one request at `pos`; on Step::Request `pos` moves past it.
Step FrameOne(std::string_view in, std::size_t& pos, Expected& out, bool& close) {
    while (in.compare(pos, 2, "\r\n") == 0) pos += 2;
    if (pos >= in.size()) return Step::Incomplete;
    std::size_t end = in.find("\r\n\r\n", pos);
    std::size_t lineEnd = in.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return Step::Incomplete;
    // The request line: method SP target SP version, nothing else.
    std::string_view line = in.substr(pos, lineEnd - pos);
    std::size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Step::Unknown;
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!IsToken(method) || target.empty() || HasControl(target)) return Step::Unknown;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Step::Unknown;
    if (end == std::string_view::npos) return Step::Incomplete;
    bool http11 = version == "HTTP/1.1";

    out = Expected{std::string(method), std::string(target), {}, {}, 0};
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t hosts = 0;
    bool hostInvalid = false, hasLength = false, hasCoding = false, lengthInvalid = false;
    std::optional<std::uint64_t> length;
    std::vector<std::string_view> codings, options;
    for (std::size_t at = lineEnd + 2; at < end + 2;) {
        std::size_t next = in.find("\r\n", at);
        std::string_view field = in.substr(at, next - at);
        at = next + 2;
        if (field.empty()) break;
        if (field.front() == ' ' || field.front() == '\t') return Step::Unknown;  // obs-fold
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) return Step::Unknown;
        std::string_view name = field.substr(0, colon);
        if (!name.empty() && (name.back() == ' ' || name.back() == '\t') && IsToken(TrimOws(name))) {
            return Step::Refused;  // white space before the colon
        }
        std::string_view value = TrimOws(field.substr(colon + 1));
        if (!IsToken(name) || HasControl(value)) return Step::Unknown;
        auto [slot, added] = seen.try_emplace(Platform::ToLowerAscii(name), out.headers.size());
        if (added) {
            out.headers.emplace_back(std::string(name), std::string(value));
        } else {
            out.headers[slot->second].second = std::string(value);
        }
        if (EqualsAscii(name, "Host")) {
            ++hosts;
            for (char c : value) {
                if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("-._~%!$&'()*+,;=:[]", c)) {
                    hostInvalid = true;
                }
            }
        } else if (EqualsAscii(name, "Transfer-Encoding")) {
            hasCoding = true;
            for (auto e : Elements(value)) codings.push_back(e);
            if (Elements(value).empty()) codings.push_back("");
        } else if (EqualsAscii(name, "Content-Length")) {
            hasLength = true;
            auto elements = Elements(value);
            if (elements.empty()) lengthInvalid = true;
            for (auto e : elements) {
                std::uint64_t v = 0;
                bool ok = true;
                for (char c : e) {
                    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                        ok = false;
                        break;
                    }
                    v = v * 10 + static_cast<std::uint64_t>(c - '0');
                }
                if (!ok || (length && *length != v)) lengthInvalid = true;
                length = v;
            }
        } else if (EqualsAscii(name, "Connection")) {
            for (auto e : Elements(value)) options.push_back(e);
        }
    }
    if (hostInvalid || hosts > 1 || (http11 && hosts == 0)) return Step::Refused;
    bool asterisk = target == "*" && EqualsAscii(method, "OPTIONS");
    bool absolute = false;
    if (std::isalpha(static_cast<unsigned char>(target[0]))) {
        std::size_t i = 0;
        while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                                     target[i] == '-' || target[i] == '.')) {
            ++i;
        }
        absolute = target.substr(i).starts_with("://");
    }
    if (target[0] != '/' && !absolute && !asterisk && !EqualsAscii(method, "CONNECT")) return Step::Refused;

    bool keepAlive = http11;
    for (auto o : options) {
        if (EqualsAscii(o, "keep-alive")) keepAlive = true;
    }
    for (auto o : options) {
        if (EqualsAscii(o, "close")) keepAlive = false;
    }
    close = !keepAlive;

    pos = end + 4;
    if (hasCoding) {
        // Only a single chunked, last, frames the body; anything else is refused.
        if (!http11 || hasLength || codings.size() != 1 || !EqualsAscii(codings.back(), "chunked"))
            return Step::Refused;
        out.contentLength = -1;
        std::uint64_t total = 0;
        for (;;) {
            std::size_t eol = in.find("\r\n", pos);
            if (eol == std::string_view::npos) return Step::Incomplete;
            std::string_view sizeLine = in.substr(pos, eol - pos);
            std::size_t digits = 0;
            std::uint64_t size = 0;
            while (digits < sizeLine.size() && std::isxdigit(static_cast<unsigned char>(sizeLine[digits]))) {
                if (size > (UINT64_MAX >> 4)) return Step::Refused;  // overflows
                char c = static_cast<char>(std::tolower(static_cast<unsigned char>(sizeLine[digits++])));
                size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            }
            if (digits == 0) return Step::Refused;
            // A chunk extension is not judged beyond where its line ends.
            std::string_view ext = sizeLine.substr(digits);
            if (!ext.empty() && ext.front() != ';' && ext.front() != ' ' && ext.front() != '\t') return Step::Unknown;
            if (HasControl(ext)) return Step::Unknown;
            pos = eol + 2;
            total += size;
            if (size > kBodyLimit || total > kBodyLimit) return Step::Refused;
            if (size == 0) break;
            if (in.size() - pos < size + 2) return Step::Incomplete;
            out.body.append(in.substr(pos, size));
            pos += size;
            if (in.compare(pos, 2, "\r\n") != 0) return Step::Refused;
            pos += 2;
        }
        // Trailer fields up to an empty line; they belong to no header.
        for (;;) {
            std::size_t eol = in.find("\r\n", pos);
            if (eol == std::string_view::npos) return Step::Incomplete;
            std::string_view trailer = in.substr(pos, eol - pos);
            pos = eol + 2;
            if (trailer.empty()) break;
            std::size_t colon = trailer.find(':');
            if (colon == std::string_view::npos || !IsToken(trailer.substr(0, colon)) || HasControl(trailer)) {
                return Step::Unknown;
            }
            std::string_view name = trailer.substr(0, colon);
            // A framing field as a trailer is a parser's own choice to refuse.
            if (EqualsAscii(name, "Transfer-Encoding") || EqualsAscii(name, "Content-Length") ||
                EqualsAscii(name, "Connection")) {
                return Step::Unknown;
            }
        }
        return Step::Request;
    }
    if (hasLength) {
        if (lengthInvalid) return Step::Refused;
        if (*length > kBodyLimit) return Step::Refused;
        out.contentLength = static_cast<std::int64_t>(*length);
        if (in.size() - pos < *length) return Step::Incomplete;
        out.body = std::string(in.substr(pos, *length));
        pos += *length;
    }
    return Step::Request;
}

Reference FrameAll(std::string_view in) {
    Reference ref;
    std::size_t pos = 0;
    for (;;) {
        Expected request;
        bool close = false;
        Step step = FrameOne(in, pos, request, close);
        if (step != Step::Request) {
            ref.judged = step != Step::Unknown;
            return ref;
        }
        ref.requests.push_back(std::move(request));
        if (close) return ref;
    }
}

void CheckFraming(std::string_view bytes, const Platform::ParsedRequests& parsed) {
    Reference ref = FrameAll(bytes);
    for (std::size_t i = 0; i < parsed.requests.size(); ++i) {
        if (i >= ref.requests.size()) {
            // The listener read a request where a conforming parser sees none.
            if (ref.judged) std::abort();
            return;
        }
        const auto& got = parsed.requests[i];
        const auto& want = ref.requests[i];
        if (got.method != want.method || got.target != want.target || got.body != want.body ||
            got.headers != want.headers || got.contentLength != want.contentLength) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tarnhost& host = Host();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = Platform::ParseRequests(bytes, "127.0.0.1");
    CheckFraming(bytes, parsed);
    for (auto& request : parsed.requests) {
        // The delayed exit would end the fuzzing run itself.
        if (Platform::ContainsIgnoreCase(Platform::UrlDecode(request.target), "shutdown")) continue;
        int answers = 0;
        Platform::RequestContext context(std::move(request), [&](Platform::OutgoingResponse&) { ++answers; });
        host.Process(context, std::string());
        // Every request gets exactly one answer, whatever it held.
        if (answers != 1) std::abort();
    }
    return 0;
}
