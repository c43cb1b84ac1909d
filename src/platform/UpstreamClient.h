#pragma once
// The HTTP client that forwards requests to other servers. One Send is one
// exchange: redirects followed (at most 50), no automatic decompression, the
// outgoing proxy that the environment names, certificate validation for https,
// and 5 seconds for the whole exchange, the answer's body included.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tarnwick::Platform {

struct UpstreamRequest {
    std::string method;  // sent as given
    std::string url;     // absolute; what a URL cannot hold is escaped on sending
    // Sent as given, in this order. Host, Content-Length and the framing are
    // the client's own; nothing else goes out.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // The body's Content-Type, sent as given when it parses as a media type.
    std::optional<std::string> contentType;
};

struct UpstreamHeader {
    std::string name;
    std::vector<std::string> values;
};

struct UpstreamResponse {
    int status = 0;
    // The content headers of the final answer, in the order received, each
    // with its values as parsed (list headers split at commas).
    std::vector<UpstreamHeader> contentHeaders;
    std::optional<std::int64_t> contentLength;  // the answer's Content-Length
    std::string body;                           // as received
};

// Any failure of an exchange but the time-out; the message is the client's own.
class UpstreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parts of an absolute URL that name where a request goes.
struct UrlOrigin {
    std::string scheme;    // lower case
    std::string userInfo;  // as written
    std::string host;      // lower case (ASCII)
    int port = -1;         // explicit, else the scheme's default (-1 when none)
    bool operator==(const UrlOrigin&) const = default;
};

// A client for the calls of one thread; its settings start afresh with each
// Send, while connections to the same server may be kept open between calls.
class UpstreamClient {
public:
    UpstreamClient();
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    static constexpr long kTimeoutMs = 5000;
    static constexpr long kMaxRedirects = 50;

    // Sends the request and waits for the whole answer. nullopt when the
    // exchange timed out; throws UpstreamError for every other failure.
    std::optional<UpstreamResponse> Send(const UpstreamRequest& request);

    // The origin of "scheme://[userinfo@]host[:port]..." by the client's own
    // reading; nullopt when the text is no such URL.
    static std::optional<UrlOrigin> Origin(std::string_view url);

    // True for "type/subtype" followed by optional "; name[=value]" parameters.
    static bool IsMediaType(std::string_view text);

private:
    void* handle_;  // the thread's curl handle
};

}  // namespace Tarnwick::Platform
