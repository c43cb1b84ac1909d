#pragma once
// One HTTP exchange as the listener hands it to the program: the request, read
// whole with its body, and the response that the program fills and closes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tarnwick::Platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class IncomingRequest {
public:
    struct Data {
        std::string method;              // as sent
        std::string target;              // request target as sent
        std::string host;                // Host header, or the local endpoint
        HeaderList headers;              // first appearance order, last value kept
        std::string body;                // whole body bytes
        bool hasBody = false;            // a body was announced (length > 0 or chunked)
        std::int64_t contentLength = 0;  // announced length, -1 when chunked
        std::string remoteAddress;       // dotted IPv4
    };

    explicit IncomingRequest(Data data);

    const std::string& HttpMethod() const { return data_.method; }
    // Full URL text: scheme, host, path and query.
    const std::string& Url() const { return url_; }
    // Path of the URL with its percent escapes, without the query.
    const std::string& AbsolutePath() const { return path_; }
    // Query text after "?", without the "?"; empty when there is none.
    const std::string& Query() const { return query_; }
    // Query parameters: split at "&" and the first "=", URL-decoded in the
    // request's character set, names equal ignoring case joined by ",".
    // A piece without "=" has no name (nullopt).
    const std::vector<std::pair<std::optional<std::string>, std::string>>& QueryParameters() const;

    const HeaderList& Headers() const { return data_.headers; }
    // Value of a header by name, ignoring case.
    std::optional<std::string_view> Header(std::string_view name) const;
    // The Accept header split at commas; nullopt when there is no Accept header.
    std::optional<std::vector<std::string>> AcceptTypes() const;

    bool HasEntityBody() const { return data_.hasBody; }
    // Announced body length; -1 for a chunked body, 0 when none is announced.
    std::int64_t ContentLength64() const { return data_.contentLength; }
    // Content-Type header's whole value, nullopt when absent.
    std::optional<std::string_view> ContentType() const;
    // The request's character set, for its query and its body: when it has a
    // body, the x-up-devcap-post-charset header's (User-Agent beginning "UP"),
    // else the content type's charset parameter, the first that is supported;
    // else "utf-8".
    const std::string& Charset() const { return charset_; }
    // The body bytes as sent; they stay whole for every reader.
    const std::string& Body() const { return data_.body; }
    const std::string& RemoteAddress() const { return data_.remoteAddress; }

private:
    Data data_;
    std::string url_;
    std::string path_;
    std::string query_;
    std::string charset_;
    mutable std::once_flag queryOnce_;
    mutable std::vector<std::pair<std::optional<std::string>, std::string>> queryParams_;
};

class OutgoingResponse {
public:
    // Called once with the finished response; the listener writes it out,
    // or throws when it cannot.
    using Sender = std::function<void(OutgoingResponse&)>;
    explicit OutgoingResponse(Sender sender) : sender_(std::move(sender)) {}

    // Throws std::invalid_argument for a status outside 100..999.
    void SetStatusCode(int status);
    int StatusCode() const { return status_; }
    void SetContentType(std::string type);
    const std::optional<std::string>& ContentType() const { return contentType_; }
    // Adds a header; a Content-Type given here replaces the content type.
    void AddHeader(std::string name, std::string value);
    const HeaderList& Headers() const { return headers_; }
    // Appends body bytes; throws std::logic_error once the response is closed.
    void Write(std::string_view bytes);
    // Takes these bytes as the whole body, without a copy; throws like Write.
    void SetBody(std::string bytes);
    const std::string& Body() const { return body_; }
    std::string TakeBody() { return std::move(body_); }
    // Sends the response and returns once the connection has taken all of it;
    // throws when it cannot be delivered (the client went away, or did not
    // take it in time). Later calls do nothing.
    void Close();
    bool IsClosed() const { return closed_; }

private:
    Sender sender_;
    int status_ = 200;
    std::optional<std::string> contentType_;
    HeaderList headers_;
    std::string body_;
    bool closed_ = false;
};

class RequestContext {
public:
    RequestContext(IncomingRequest::Data data, OutgoingResponse::Sender sender)
        : request_(std::move(data)), response_(std::move(sender)) {}
    IncomingRequest& Request() { return request_; }
    OutgoingResponse& Response() { return response_; }

private:
    IncomingRequest request_;
    OutgoingResponse response_;
};

}  // namespace Tarnwick::Platform
