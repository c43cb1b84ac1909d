#include "platform/UpstreamClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/Text.h"
#include "platform/WorkerPool.h"

namespace Tarnwick::Platform {

namespace {

// curl_global_init has to finish before a handle is created; call_once makes concurrent
// constructors wait for the first one to complete it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 token characters.
bool IsTokenChar(char c) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The result is a view into the argument, so it lives no longer than the text behind it.
std::string_view TrimOws(std::string_view s) { return TrimAscii(s, " \t"); }

// Where the authority of "scheme://authority..." ends.
std::size_t AuthorityEnd(std::string_view url, std::size_t start) {
    std::size_t end = url.find_first_of("/?#\\", start);
    return end == std::string_view::npos ? url.size() : end;
}

// Escapes, after the authority, the bytes that a URL cannot hold; a "%" that
// begins no escape is escaped too, so the text arrives as written. A "\\" in
// the path reads as "/", as Origin reads it: sent escaped right after the
// authority, curl would take it and what follows for part of the authority.
std::string EscapeUrl(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : AuthorityEnd(url, scheme + 3);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(url.substr(0, start));
    bool inPath = true;
    for (std::size_t i = start; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == '?' || c == '#') inPath = false;
        if (c == '\\' && inPath) {
            out += '/';
            continue;
        }
        bool escape = c <= 0x20 || c >= 0x7F ||
                      std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
        if (c == '%') escape = !(i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2]));
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Headers whose value is a comma-separated list.
bool IsListHeader(std::string_view name) {
    return name == "Allow" || name == "Content-Encoding" || name == "Content-Language";
}

// "HTTP/1.1 200 OK" gives 200; 0 when the line holds no three-digit status.
int StatusOfLine(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return 0;
    std::size_t i = line.find(' ');
    if (i == std::string_view::npos) return 0;
    while (i < line.size() && line[i] == ' ') ++i;
    int status = 0;
    std::size_t digits = 0;
    for (; i < line.size() && IsAsciiDigit(line[i]); ++i, ++digits) status = status * 10 + (line[i] - '0');
    return digits == 3 ? status : 0;
}

// CR, LF and NUL break the answer's framing; the other controls (but tab)
// make strict clients refuse the whole answer.
bool HoldsControl(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

}  // namespace

bool UpstreamAnswerReader::Refuse(std::string reason) {
    if (!refused_) refusal_ = std::move(reason);
    refused_ = true;
    return false;
}

void UpstreamAnswerReader::RefuseForMemory() noexcept {
    std::string().swap(response_.body);
    response_.contentHeaders.clear();
    if (!refused_) {
        refused_ = true;
        try {
            refusal_ = "The target's answer does not fit in memory.";
        } catch (...) {
        }
    }
}

void UpstreamAnswerReader::RefuseLargeHeader() {
    Refuse("The target's answer header is larger than " + std::to_string(limits_.header) + " bytes.");
}

// Empty values are dropped: an empty header says nothing.
void UpstreamAnswerReader::AddField(std::string_view name, std::string_view value) {
    std::vector<std::string_view> values;
    if (IsListHeader(name)) {
        for (std::string_view part : Split(value, ',')) {
            if (!TrimOws(part).empty()) values.push_back(TrimOws(part));
        }
    } else if (!TrimOws(value).empty()) {
        values.push_back(TrimOws(value));
    }
    if (values.empty()) return;
    UpstreamHeader* header = nullptr;
    for (auto& h : response_.contentHeaders) {
        if (h.name == name) header = &h;
    }
    if (!header) header = &response_.contentHeaders.emplace_back(UpstreamHeader{std::string(name), {}});
    header->values.insert(header->values.end(), values.begin(), values.end());
}

bool UpstreamAnswerReader::OnHeaderLine(std::string_view line) {
    if (refused_) return false;
    // Lines after the final answer's header block are trailers: they never
    // change what the answer says of itself.
    if (state_ == State::Done) return true;
    headerBytes_ += line.size();
    if (headerBytes_ > limits_.header) {
        RefuseLargeHeader();
        return false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (state_ == State::StatusLine) {
        if (line.empty()) return true;
        lineStatus_ = StatusOfLine(line);
        state_ = State::Fields;
        return true;
    }
    if (line.empty()) {
        // An interim answer (100 Continue, 103 Early Hints) is followed by
        // another; 101 ends the headers, but what follows is another protocol.
        if (lineStatus_ == 101) return Refuse(NoFinalAnswer(101));
        if (lineStatus_ >= 100 && lineStatus_ < 200) {
            response_.contentHeaders.clear();
            response_.contentLength.reset();
            connectionOptions_.clear();
            lastName_.clear();
            transferCoded_ = false;
            contentLengthInvalid_ = false;
            state_ = State::StatusLine;
            return true;
        }
        state_ = State::Done;
        // A chunked (or otherwise coded) body says its own length.
        if (transferCoded_) response_.contentLength.reset();
        bool bodyFollows = !head_ && lineStatus_ != 204 && lineStatus_ != 304;
        if (!bodyFollows || transferCoded_) return true;
        // Lengths that disagree leave the body's end open to a guess.
        if (contentLengthInvalid_) return Refuse("The target's answer has an invalid Content-Length.");
        // A body announced over the limit is refused before it is read.
        auto length = response_.contentLength;
        if (length && static_cast<std::uint64_t>(*length) > limits_.body) return Refuse(BodyTooLarge());
        return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the previous field's value.
        std::string_view more = TrimOws(line);
        if (lastName_ == "Connection") {
            for (std::string_view option : Split(more, ',')) {
                connectionOptions_.push_back(ToLowerAscii(TrimOws(option)));
            }
        } else if (!lastName_.empty() && IsListHeader(lastName_)) {
            AddField(lastName_, more);
        } else if (!lastName_.empty()) {
            bool continued = false;
            for (auto& h : response_.contentHeaders) {
                if (h.name == lastName_ && !h.values.empty() && !more.empty()) {
                    h.values.back() += ' ';
                    h.values.back() += more;
                    continued = true;
                }
            }
            if (!continued) AddField(lastName_, more);
        }
        return true;
    }
    std::size_t colon = line.find(':');
    lastName_.clear();
    if (colon == std::string_view::npos) return true;
    std::string_view name = TrimOws(line.substr(0, colon));
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) transferCoded_ = true;
    if (EqualsIgnoreAsciiCase(name, "Connection")) {
        lastName_ = "Connection";
        for (std::string_view option : Split(value, ',')) {
            connectionOptions_.push_back(ToLowerAscii(TrimOws(option)));
        }
        return true;
    }
    for (std::string_view known : kContentHeaders) {
        if (!EqualsIgnoreAsciiCase(known, name)) continue;
        if (known == "Content-Length") {
            // One length, perhaps repeated ("5, 5"); anything else is invalid.
            for (std::string_view part : Split(value, ',')) {
                part = TrimOws(part);
                bool digits = !part.empty() && std::all_of(part.begin(), part.end(), IsAsciiDigit);
                auto length = digits ? ParseUnsigned(part, INT64_MAX) : std::nullopt;
                auto known = response_.contentLength;
                if (!length || (known && *known != static_cast<std::int64_t>(*length))) {
                    contentLengthInvalid_ = true;
                } else {
                    response_.contentLength = static_cast<std::int64_t>(*length);
                }
            }
        } else {
            lastName_ = known;
            AddField(known, value);
        }
        break;
    }
    return true;
}

std::string UpstreamAnswerReader::BodyTooLarge() const {
    return "The target's answer body is larger than " + std::to_string(limits_.body) + " bytes.";
}

std::string UpstreamAnswerReader::NoFinalAnswer(long status) {
    return "The target answered " + std::to_string(status) + ", which is no final answer.";
}

bool UpstreamAnswerReader::OnBody(std::string_view piece) {
    if (refused_) return false;
    state_ = State::Done;
    if (piece.size() > limits_.body - response_.body.size()) return Refuse(BodyTooLarge());
    response_.body.append(piece);
    return true;
}

UpstreamResponse UpstreamAnswerReader::Finish(long status) {
    if (refused_) throw UpstreamAnswerError(refusal_.empty() ? "The target's answer was refused." : refusal_);
    if (status >= 100 && status < 200) throw UpstreamAnswerError(NoFinalAnswer(status));
    if (status < 200 || status > 999) {
        throw UpstreamAnswerError("The target answered " + std::to_string(status) + ", which is no HTTP status.");
    }
    auto& headers = response_.contentHeaders;
    // Fields that the Connection header names are for the target's own hop.
    std::erase_if(headers, [&](const UpstreamHeader& h) {
        return std::find(connectionOptions_.begin(), connectionOptions_.end(), ToLowerAscii(h.name)) !=
               connectionOptions_.end();
    });
    for (const auto& h : headers) {
        for (const auto& value : h.values) {
            if (HoldsControl(value)) {
                throw UpstreamAnswerError("The target's " + h.name + " header holds a control character.");
            }
        }
    }
    response_.status = static_cast<int>(status);
    return std::move(response_);
}

namespace {

// The client's callbacks: a count other than the one handed over stops the
// transfer. Nothing may be thrown through the client.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& reader = *static_cast<UpstreamAnswerReader*>(user);
    try {
        return reader.OnBody(std::string_view(data, size * count)) ? size * count : 0;
    } catch (const std::bad_alloc&) {
        reader.RefuseForMemory();
        return 0;
    }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& reader = *static_cast<UpstreamAnswerReader*>(user);
    try {
        return reader.OnHeaderLine(std::string_view(data, size * count)) ? size * count : 0;
    } catch (const std::bad_alloc&) {
        reader.RefuseForMemory();
        return 0;
    }
}

bool HasHeader(const UpstreamRequest& request, std::string_view name) {
    for (const auto& [n, v] : request.headers) {
        if (EqualsIgnoreAsciiCase(n, name)) return true;
    }
    return false;
}

// Owns the list. curl stores just the pointer, so the object must outlive curl_easy_perform.
class HeaderSList {
public:
    ~HeaderSList() { curl_slist_free_all(list_); }
    void Add(const std::string& line) {
        // curl copies the line. On failure it returns null and leaves the old list intact, so
        // list_ is replaced only after the check and the destructor can still free it.
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (!next) throw UpstreamError("Out of memory while building the request headers.");
        list_ = next;
    }
    curl_slist* Get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace

namespace {

// Each thread keeps one curl handle, its options reset after every exchange,
// so that its open connections and DNS cache serve the thread's next calls.
struct ThreadHandle {
    CURL* curl = nullptr;
    // Runs when the thread ends and closes its kept connections; a null handle is accepted.
    ~ThreadHandle() { curl_easy_cleanup(curl); }
};

// Creates the handle on the thread's first call. If that fails the member stays null, so a later
// call tries again.
CURL* HandleOfThisThread() {
    thread_local ThreadHandle handle;
    if (!handle.curl) handle.curl = curl_easy_init();
    if (!handle.curl) throw UpstreamError("The HTTP client could not be created.");
    return handle.curl;
}

// Resets a curl handle's options (its connections and caches stay) when it goes.
struct OptionsReset {
    CURL* curl;
    ~OptionsReset() { curl_easy_reset(curl); }
};

}  // namespace

UpstreamClient::UpstreamClient() {
    GlobalInit();
    handle_ = HandleOfThisThread();
}

// The handle is not freed here: it belongs to the thread, and other clients on that thread use the
// same one.
UpstreamClient::~UpstreamClient() = default;

namespace {

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
    std::string method;
    std::string url;
    // The body itself stays in the request; a hop only records whether to send it.
    bool withBody = false;
    bool withCredentials = true;
};

bool IsCredentialHeader(std::string_view name) {
    return EqualsIgnoreAsciiCase(name, "Authorization") || EqualsIgnoreAsciiCase(name, "Cookie");
}

}  // namespace

std::optional<UpstreamResponse> UpstreamClient::Send(const UpstreamRequest& request) {
    if (request.body && request.contentType && !IsMediaType(*request.contentType)) {
        throw UpstreamError("The format of value '" + *request.contentType + "' is invalid.");
    }
    // The call waits on another server: the pool keeps others at work meanwhile.
    WorkerPool::Blocking blocking;
    CURL* curl = static_cast<CURL*>(handle_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    const auto firstOrigin = Origin(request.url);

    // Redirects are followed here rather than by curl, which keeps a method it
    // did not choose itself but drops the body: a PUT answered 302 would go on
    // as a PUT without its body.
    Hop hop{request.method, EscapeUrl(request.url), request.body.has_value(), true};
    for (long redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;

        char error[CURL_ERROR_SIZE] = {};
        bool head = EqualsIgnoreAsciiCase(hop.method, "HEAD");
        UpstreamAnswerReader reader(head);
        HeaderSList headers;
        // The handle outlives this exchange: on every way out it forgets the
        // pointers to the buffers above, the caller's body and the header list.
        OptionsReset reset{curl};

        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // The answer of an outgoing proxy's tunnel is no part of the target's.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reader);

        const std::string& method = hop.method;
        const std::string_view* body = hop.withBody ? &*request.body : nullptr;
        if (head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        // A POST, PUT or PATCH without a body still says so with Content-Length: 0.
        bool emptyBody = !body && (EqualsIgnoreAsciiCase(method, "POST") || EqualsIgnoreAsciiCase(method, "PUT") ||
                                   EqualsIgnoreAsciiCase(method, "PATCH"));
        if (body || emptyBody) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
        } else if (!head) {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        // curl's own method choice matches only these exact spellings.
        bool ownMethod = (method == "GET" && !body) || (method == "POST" && (body || emptyBody)) || method == "HEAD";
        if (!ownMethod) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());

        for (const auto& [name, value] : request.headers) {
            // Credentials are not handed to another server that a redirect names.
            if (!hop.withCredentials && IsCredentialHeader(name)) continue;
            // "Name;" is curl's way to send a header with an empty value.
            headers.Add(value.empty() ? name + ";" : name + ": " + value);
        }
        // Switch off curl's default headers so that only the caller's go out.
        if (!HasHeader(request, "Accept")) headers.Add("Accept:");
        if (!HasHeader(request, "Expect")) headers.Add("Expect:");
        if (body && request.contentType) {
            headers.Add("Content-Type: " + *request.contentType);
        } else {
            headers.Add("Content-Type:");
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get());

        CURLcode code = curl_easy_perform(curl);
        // The client refuses a header line over its own limit (100 KB) as out of memory.
        if (code == CURLE_OUT_OF_MEMORY && !reader.HeadersDone()) reader.RefuseLargeHeader();
        if (reader.Refused()) reader.Finish(0);  // throws the refusal
        if (code == CURLE_OPERATION_TIMEDOUT) return std::nullopt;
        std::string message = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
        // An answer that the client refuses (a NUL in a header) came from the
        // target all the same.
        if (code == CURLE_WEIRD_SERVER_REPLY) throw UpstreamAnswerError(message);
        if (code != CURLE_OK) throw UpstreamError(message);

        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || !location) return reader.Finish(status);
        if (redirects == kMaxRedirects) {
            throw UpstreamError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
        }

        // 303 asks for a GET; a POST answered 301 or 302 goes on as a GET too.
        // Any other method goes on as it was, with its body.
        if ((status == 303 && !head) || ((status == 301 || status == 302) && EqualsIgnoreAsciiCase(method, "POST"))) {
            hop.method = "GET";
            hop.withBody = false;
        }
        hop.url = EscapeUrl(location);
        auto nextOrigin = Origin(hop.url);
        hop.withCredentials = firstOrigin && nextOrigin && nextOrigin->scheme == firstOrigin->scheme &&
                              nextOrigin->host == firstOrigin->host && nextOrigin->port == firstOrigin->port;
    }
}

std::optional<UrlOrigin> UpstreamClient::Origin(std::string_view url) {
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0 || !IsAsciiAlpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, sep)) {
        if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    UrlOrigin origin;
    origin.scheme = ToLowerAscii(url.substr(0, sep));
    std::size_t start = sep + 3;
    std::string_view authority = url.substr(start, AuthorityEnd(url, start) - start);

    // The last "@" counts: "a@b@c" has the user info "a@b" and the host "c".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        origin.userInfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is sought after the bracket: "[::1]:8080"
    // gives the host "[::1]", brackets kept, and port 8080.
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        host = host.substr(0, close + 1);
    } else {
        std::size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        // Unsigned, so that the bytes of non-ASCII host names compare as 0x80 and above where char
        // is signed.
        unsigned char u = static_cast<unsigned char>(c);
        bool ok = u >= 0x80 || IsAsciiAlpha(c) || IsAsciiDigit(c) ||
                  std::string_view("-._~!$&'()*+,;=%[]:").find(c) != std::string_view::npos;
        if (!ok) return std::nullopt;
    }
    origin.host = ToLowerAscii(host);
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (!IsAsciiDigit(c)) return std::nullopt;
        }
        int value = std::stoi(std::string(port));
        if (value > 65535) return std::nullopt;
        origin.port = value;
    } else if (origin.scheme == "http") {
        origin.port = 80;
    } else if (origin.scheme == "https") {
        origin.port = 443;
    }
    return origin;
}

bool UpstreamClient::IsMediaType(std::string_view text) {
    // The helpers below share this cursor. A failed token() leaves it in place, so quoted() can be
    // tried at the same spot.
    std::size_t i = 0;
    auto skipOws = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    auto token = [&] {
        std::size_t start = i;
        while (i < text.size() && IsTokenChar(text[i])) ++i;
        return i > start;
    };
    auto quoted = [&] {
        if (i >= text.size() || text[i] != '"') return false;
        for (++i; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            // Steps over the escaped character, so that \" does not end the string.
            if (c == '\\' && ++i >= text.size()) return false;
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        }
        return false;
    };
    skipOws();
    // No blanks are skipped around the slash: "text /plain" fails, as does "text/".
    if (!token() || i >= text.size() || text[i++] != '/' || !token()) return false;
    for (skipOws(); i < text.size(); skipOws()) {
        if (text[i++] != ';') return false;
        skipOws();
        // The ";" is not consumed here; the next pass takes it, so "a/b;;c=d" is accepted.
        if (i == text.size() || text[i] == ';') continue;  // an empty parameter is allowed
        if (!token()) return false;
        skipOws();
        if (i < text.size() && text[i] == '=') {
            ++i;
            skipOws();
            // After "=" a value is required: "a/b; c" passes, "a/b; c=" does not.
            if (!token() && !quoted()) return false;
        }
    }
    return true;
}

}  // namespace Tarnwick::Platform
