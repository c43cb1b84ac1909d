#pragma once
// The HTTP client that forwards requests to other servers. One Send is one
// exchange: redirects followed (at most 50), no automatic decompression, the
// outgoing proxy that the environment names, certificate validation for https,
// and 5 seconds for the whole exchange, the answer's body included. An answer
// is held in memory whole, within the limits of UpstreamAnswerReader.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tarnwick::Platform {

// The content headers: the only fields of an answer that are relayed, and
// fields that belong to a body, which a request's own header list leaves out.
inline constexpr std::array<std::string_view, 11> kContentHeaders = {
    "Allow",       "Content-Disposition", "Content-Encoding", "Content-Language", "Content-Length", "Content-Location",
    "Content-MD5", "Content-Range",       "Content-Type",     "Expires",          "Last-Modified"};

struct UpstreamRequest {
    std::string method;  // sent as given
    std::string url;     // absolute; what a URL cannot hold is escaped on sending
    // Sent as given, in this order. Host, Content-Length and the framing are
    // the client's own; nothing else goes out.
    std::vector<std::pair<std::string, std::string>> headers;
    // Not copied: the bytes must outlive the Send.
    std::optional<std::string_view> body;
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

// Any failure of an exchange but the time-out and an answer that cannot be
// relayed; the message is the client's own.
class UpstreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The target answered, but not with an answer that can be relayed as it came:
// a gateway's 502. The message says what was wrong.
class UpstreamAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns what one request of an exchange receives (the header lines as the
// client's header callback hands them over, line ends included, and the body
// in pieces) into the answer to relay. It needs no network, so it can be fed
// directly. Only the content headers of the final answer are kept: interim
// answers, trailers, fields that the answer's Connection header names and
// every other field are dropped.
class UpstreamAnswerReader {
public:
    struct Limits {
        std::size_t header = 64 * 1024;        // all header lines of the answer, interim ones included
        std::size_t body = 256 * 1024 * 1024;  // the body's bytes
    };

    explicit UpstreamAnswerReader(bool head = false) : UpstreamAnswerReader(head, Limits()) {}
    UpstreamAnswerReader(bool head, Limits limits) : head_(head), limits_(limits) {}

    // False: the answer is refused, stop reading from the target.
    bool OnHeaderLine(std::string_view line);
    bool OnBody(std::string_view piece);
    // Refuses the answer for headers over the limit, or a line too long for the
    // client to hand over.
    void RefuseLargeHeader();
    // Refuses the answer when memory for it ran out; never throws.
    void RefuseForMemory() noexcept;
    // True once the header block of the final answer has ended.
    bool HeadersDone() const { return state_ == State::Done; }
    bool Refused() const { return refused_; }
    // The answer with the final status as the client read it; throws
    // UpstreamAnswerError when it cannot be relayed.
    UpstreamResponse Finish(long status);

private:
    enum class State { StatusLine, Fields, Done };
    bool Refuse(std::string reason);
    std::string BodyTooLarge() const;
    static std::string NoFinalAnswer(long status);
    void AddField(std::string_view name, std::string_view value);

    bool head_;
    Limits limits_;
    State state_ = State::StatusLine;
    int lineStatus_ = 0;  // the status on the current answer's status line
    std::size_t headerBytes_ = 0;
    bool transferCoded_ = false;                  // the answer has a Transfer-Encoding
    bool contentLengthInvalid_ = false;           // unreadable or disagreeing lengths
    std::string lastName_;                        // the relayed field that a folded line continues
    std::vector<std::string> connectionOptions_;  // lower case
    bool refused_ = false;
    std::string refusal_;
    UpstreamResponse response_;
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
