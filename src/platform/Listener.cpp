#include "platform/Listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/Text.h"

#include "platform/Threads.h"
#include "platform/WorkerPool.h"

namespace Tarnwick::Platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Beast's iequals reads a byte past its arguments when they differ in case at
// the last character: names and values are compared with EqualsIgnoreAsciiCase.

// The request line and the header fields together: 414 when the request line
// alone does not end within it, else 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024ull * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(30);    // waiting for the next request's header
constexpr auto kBodyTimeout = std::chrono::seconds(300);   // reading one request's body
constexpr auto kWriteTimeout = std::chrono::seconds(300);  // writing one answer
// Beast reads as much as the buffer's spare capacity (at least 512 bytes), so a
// body is read in pieces of this size instead of one small read per 512 bytes.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// A whole header and one read: a chunk line or trailer section that does not
// fit in this is refused instead of growing the buffer.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kBodyReadSize;
// How long a refused client may go on sending before its connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(5);
// Accepting again at once after running out of descriptors or memory would spin
// while the waiting connection stays queued.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

std::string HttpDate() {
    static thread_local std::time_t cachedSecond = 0;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cachedSecond = now;
    }
    return cached;
}

// A request body in one std::string that grows with the bytes that arrive,
// geometrically and never past the announced length, instead of reserving the
// announced length at once: a client that announces a gigabyte and sends
// nothing costs nothing. When memory runs out the request fails, not the thread.
struct GrowingBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            announced_ = length.value_or(0);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t extra = beast::buffer_bytes(buffers);
            try {
                std::size_t needed = body_.size() + extra;
                if (needed > body_.capacity()) {
                    std::size_t grown = std::max(needed, body_.capacity() * 4);
                    if (announced_ >= needed)
                        grown = static_cast<std::size_t>(std::min<std::uint64_t>(grown, announced_));
                    body_.reserve(grown);
                }
            } catch (const std::exception&) {
                ec = make_error_code(boost::system::errc::not_enough_memory);
                return 0;
            }
            for (auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
            ec = {};
            return extra;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        std::uint64_t announced_ = 0;
    };
};

// Beast's parser keeps every field, trailer fields too, and throws when one is
// longer than its fields can hold or memory runs out. Here those become parse
// errors that are answered. Trailer fields are only counted against the header
// limit: the request's header is taken before them and never changes.
class RequestParser : public http::request_parser<GrowingBody> {
private:
    void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                       beast::error_code& ec) override {
        if (is_header_done()) {
            trailerBytes_ += nameString.size() + value.size() + 4;  // ": " and the line end
            if (trailerBytes_ > kHeaderLimit) ec = http::error::header_limit;
            return;
        }
        try {
            get().insert(name, nameString, value);
        } catch (const std::length_error&) {
            ec = http::error::header_limit;
        } catch (const std::bad_alloc&) {
            ec = make_error_code(boost::system::errc::not_enough_memory);
        }
    }

    std::size_t trailerBytes_ = 0;
};

bool IsTokenSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// The elements of a comma-separated header list, blanks around them dropped.
std::vector<std::string_view> ListElements(std::string_view value) {
    std::vector<std::string_view> elements;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && IsTokenSeparator(value[i])) ++i;
        std::size_t start = i;
        while (i < value.size() && value[i] != ',') ++i;
        std::size_t end = i;
        while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
        if (end > start) elements.push_back(value.substr(start, end - start));
    }
    return elements;
}

// A Host value: a host name, IPv4 or bracketed IP literal with an optional port.
bool IsHostValue(std::string_view value) {
    static constexpr std::string_view kAllowed = "-._~%!$&'()*+,;=:[]";
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kAllowed.find(c) != std::string_view::npos;
    });
}

// origin-form ("/path"), or absolute-form ("scheme://...").
bool IsOriginOrAbsoluteForm(std::string_view target) {
    if (target.starts_with('/')) return true;
    std::size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (target.empty() || !alpha(target[0])) return false;
    while (i < target.size() && (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
        ++i;
    }
    return target.substr(i).starts_with("://");
}

// The status that refuses a request once its header (`headerBytes` long) is
// read, before any of its body; 0 when it can be read on. The parser has
// already refused a malformed or conflicting Content-Length, and
// Transfer-Encoding after Content-Length.
unsigned RefuseHeader(const RequestParser& parser, std::size_t headerBytes) {
    // The parser applies its limit to the request line and to the fields apart
    // when the request line comes whole in one read.
    if (headerBytes > kHeaderLimit) return 431;
    const auto& req = parser.get();
    std::size_t hosts = 0, chunkedCount = 0;
    bool transferEncoding = false, contentLength = false, otherCoding = false, chunkedLast = false;
    for (const auto& field : req) {
        switch (field.name()) {
            case http::field::host:
                ++hosts;
                if (!IsHostValue(field.value())) return 400;
                break;
            case http::field::content_length: contentLength = true; break;
            case http::field::transfer_encoding:
                transferEncoding = true;
                for (std::string_view coding : ListElements(field.value())) {
                    chunkedLast = EqualsIgnoreAsciiCase(coding, "chunked");
                    if (chunkedLast) {
                        ++chunkedCount;
                    } else {
                        otherCoding = true;
                    }
                }
                break;
            default: break;
        }
    }
    // An HTTP/1.1 request names its host exactly once; HTTP/1.0 at most once.
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;
    if (transferEncoding) {
        // Framing that cannot be read reliably: HTTP/1.0 knows no transfer codings,
        // a length beside them is a smuggling attempt, and without chunked as the
        // last and only chunked coding the body has no end.
        if (req.version() < 11 || contentLength || !chunkedLast || chunkedCount != 1 || !parser.chunked()) return 400;
        // Framed, but coded in a way that is not decoded here.
        if (otherCoding) return 501;
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view method(req.method_string().data(), req.method_string().size());
    // The asterisk form belongs to OPTIONS, the authority form to CONNECT (which is
    // refused later as a method like any other).
    if (!IsOriginOrAbsoluteForm(target) && !(target == "*" && EqualsIgnoreAsciiCase(method, "OPTIONS")) &&
        !EqualsIgnoreAsciiCase(method, "CONNECT")) {
        return 400;
    }
    return 0;
}

// Whether the connection stays open after this request: "close" in any
// Connection field ends it; HTTP/1.0 needs "keep-alive".
bool KeepsAlive(const RequestParser& parser) {
    const auto& req = parser.get();
    bool close = false, keepAlive = false;
    for (const auto& field : req) {
        if (field.name() != http::field::connection) continue;
        for (std::string_view option : ListElements(field.value())) {
            close |= EqualsIgnoreAsciiCase(option, "close");
            keepAlive |= EqualsIgnoreAsciiCase(option, "keep-alive");
        }
    }
    return !close && (req.version() >= 11 || keepAlive);
}

// Drops the empty lines that may come before a request line (some clients send
// one after a body); false while the buffer holds nothing else yet.
bool DropEmptyLines(beast::flat_buffer& buffer) {
    for (;;) {
        const char* bytes = static_cast<const char*>(buffer.data().data());
        std::size_t size = buffer.size();
        if (size >= 2 && bytes[0] == '\r' && bytes[1] == '\n') {
            buffer.consume(2);
            continue;
        }
        return !(size == 0 || (size == 1 && bytes[0] == '\r'));
    }
}

// The request's header as the program sees it, read once the header is
// complete: trailer fields that come after a chunked body never change it.
// `local` stands for a missing Host header.
IncomingRequest::Data TakeHeaderData(const RequestParser& parser, const std::string& local) {
    const auto& req = parser.get();
    IncomingRequest::Data data;
    data.method = std::string(req.method_string());
    data.target = std::string(req.target());
    // First appearance order, last value kept, names compared ignoring case.
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& field : req) {
        std::string name(field.name_string());
        auto [slot, added] = seen.try_emplace(ToLowerAscii(name), data.headers.size());
        if (added) {
            data.headers.emplace_back(std::move(name), std::string(field.value()));
        } else {
            data.headers[slot->second].second = std::string(field.value());
        }
    }
    auto host = req[http::field::host];
    data.host = host.empty() ? local : std::string(host);
    if (parser.chunked()) {
        data.hasBody = true;
        data.contentLength = -1;
    } else if (auto length = parser.content_length()) {
        data.hasBody = *length > 0;
        data.contentLength = static_cast<std::int64_t>(*length);
    }
    return data;
}

// Shared by the sessions and ParseRequests so that both refuse the same sizes. It has to run
// before the parser gets its first bytes.
void ConfigureParser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

// Whether `unread`, where a chunked body's parse stopped, holds a whole final
// chunk line: what did not fit after it is the trailer section.
bool EndsFinalChunkLine(std::string_view unread) {
    if (unread.starts_with("\r\n")) unread.remove_prefix(2);  // the end of the chunk before
    std::size_t digits = unread.find_first_not_of('0');
    if (digits == 0 || digits == std::string_view::npos) return false;
    if (unread[digits] != ';' && unread[digits] != '\r') return false;
    return unread.find("\r\n", digits) != std::string_view::npos;
}

// The status that answers a parse error, or 0 when the connection just ends
// (the client left, went quiet or stopped in the middle).
// `unread` is what the parser left in the buffer.
unsigned StatusForError(beast::error_code ec, const RequestParser* parser, std::string_view unread) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == http::error::partial_message) {
        return 0;
    }
    if (ec == http::error::header_limit) {
        // The method is known once the request line has been read; a request
        // line that has ended may still be in the buffer.
        bool lineEnded = (parser && !parser->get().method_string().empty()) ||
                         unread.substr(0, kHeaderLimit).find("\r\n") != std::string_view::npos;
        return lineEnded ? 431 : 414;
    }
    if (ec == http::error::body_limit) return 413;
    // The read buffer holds a header and one read: trailer fields that overflow
    // it are over their limit too.
    if (ec == http::error::buffer_overflow && parser && parser->is_header_done() && EndsFinalChunkLine(unread)) {
        return 431;
    }
    if (ec == boost::system::errc::not_enough_memory) return 503;
    // Anything else is a request the parser refused.
    return 400;
}

// The whole answer that refuses a request and closes the connection.
std::string RefusalText(unsigned status) {
    const char* reason = "Bad Request";
    switch (status) {
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 501: reason = "Not Implemented"; break;
        case 503: reason = "Service Unavailable"; break;
        default: break;
    }
    std::string body = std::string(reason) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nDate: " + HttpDate() +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Requests that the I/O threads have read, waiting for GetContext. The
// consumer takes every request queued by then at once, and producers wake it
// only when it sleeps.
class ContextQueue {
public:
    void Push(std::shared_ptr<RequestContext> context) {
        std::unique_lock lock(mutex_);
        if (closed_) return;
        items_.push_back(std::move(context));
        if (sleeping_) {
            sleeping_ = false;
            lock.unlock();
            ready_.notify_one();
        }
    }
    std::shared_ptr<RequestContext> Pop() {
        std::unique_lock lock(mutex_);
        Wait(lock);
        auto context = std::move(items_.front());
        items_.pop_front();
        return context;
    }
    // Moves every queued request to `out`, waiting for one when there is none.
    void PopAll(std::vector<std::shared_ptr<RequestContext>>& out) {
        std::unique_lock lock(mutex_);
        Wait(lock);
        // Room first: when memory runs out, the requests stay queued.
        out.reserve(out.size() + items_.size());
        for (auto& context : items_) out.push_back(std::move(context));
        items_.clear();
    }
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
        }
        ready_.notify_all();
    }

private:
    void Wait(std::unique_lock<std::mutex>& lock) {
        while (!closed_ && items_.empty()) {
            sleeping_ = true;
            ready_.wait(lock);
        }
        if (closed_) throw std::runtime_error("The listener has been stopped.");
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<RequestContext>> items_;
    bool sleeping_ = false;
    bool closed_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ContextQueue& queue) : stream_(std::move(socket)), queue_(queue) {
        // The peer may be gone already. With an error code these calls do not throw, and the
        // address concerned just stays empty.
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = remote.address().to_string();
        auto local = stream_.socket().local_endpoint(ec);
        if (!ec) local_ = local.address().to_string() + ":" + std::to_string(local.port());
        // Turns off the delay that TCP puts on small packets while earlier data is unacknowledged,
        // which would hold back short answers.
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    void Run() { ReadHeader(); }

private:
    void ReadHeader() {
        stream_.expires_after(kIdleTimeout);
        SkipEmptyLines();
    }

    void SkipEmptyLines() {
        if (!DropEmptyLines(buffer_)) {
            stream_.async_read_some(buffer_.prepare(kBodyReadSize),
                                    [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                        if (ec) return self->Fail(ec);
                                        self->buffer_.commit(n);
                                        self->SkipEmptyLines();
                                    });
            return;
        }
        parser_.emplace();
        ConfigureParser(*parser_);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) { self->OnHeader(ec, bytes); });
    }

    void OnHeader(beast::error_code ec, std::size_t headerBytes) {
        if (ec) return Fail(ec);
        unsigned status = 0;
        try {
            status = RefuseHeader(*parser_, headerBytes);
            if (status == 0) {
                header_ = TakeHeaderData(*parser_, local_);
                headerKeepAlive_ = KeepsAlive(*parser_);
            }
        } catch (const std::exception&) {
            status = 503;  // out of memory
        }
        if (status) return Refuse(status);
        auto& req = parser_->get();
        // An HTTP/1.0 client knows no interim answers.
        auto expect = req[http::field::expect];
        if (req.version() >= 11 &&
            EqualsIgnoreAsciiCase(std::string_view(expect.data(), expect.size()), "100-continue") &&
            !parser_->is_done()) {
            auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            net::async_write(stream_, net::buffer(*cont),
                             [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
                                 if (e) return self->Close();
                                 self->ReadBody();
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        // A request without a body is complete once its header is read, and there is nothing more
        // to wait for.
        if (parser_->is_done()) return OnRequest();
        if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
        stream_.expires_after(kBodyTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->Fail(ec);
            self->OnRequest();
        });
    }

    void OnRequest() {
        stream_.expires_never();
        auto& req = parser_->get();
        IncomingRequest::Data data = std::move(header_);
        data.body = std::move(req.body());
        data.remoteAddress = remote_;
        keepAlive_ = headerKeepAlive_;
        version_ = req.version();
        head_ = req.method() == http::verb::head;
        parser_.reset();

        std::shared_ptr<RequestContext> context;
        try {
            context = std::make_shared<RequestContext>(
                std::move(data), [self = shared_from_this()](OutgoingResponse& response) { self->Send(response); });
        } catch (const std::exception&) {
            return Refuse(503);
        }
        queue_.Push(std::move(context));
    }

    // Called on the pool thread that closes the response; returns once the
    // whole answer is in the socket, or throws when it cannot be delivered.
    // Nothing else touches the connection until its answer is out (the next
    // read starts after it), so the thread writes the answer itself: at once
    // when the socket takes it, else waiting for room, as a thread blocked
    // outside the process, up to the write time-out.
    void Send(OutgoingResponse& response) {
        const unsigned status = static_cast<unsigned>(response.StatusCode());
        std::string bodyText = response.TakeBody();
        // These answers have no body in HTTP; sending one would break the framing.
        const bool bodiless = status < 200 || status == 204 || status == 304;
        if (bodiless) bodyText.clear();

        // The fields in the order they are set; setting one replaces every
        // earlier field of that name (ignoring case), and values lose their
        // surrounding blanks.
        std::vector<std::pair<std::string_view, std::string_view>> fields;
        auto set = [&](std::string_view name, std::string_view value) {
            std::erase_if(fields, [&](const auto& f) { return EqualsIgnoreAsciiCase(f.first, name); });
            fields.emplace_back(name, TrimAscii(value, " \t"));
        };
        const std::string date = HttpDate();
        set("Date", date);
        if (response.ContentType()) set("Content-Type", *response.ContentType());
        for (const auto& [name, value] : response.Headers()) set(name, value);
        // HTTP/1.1 keeps the connection unless told, HTTP/1.0 closes it unless told.
        if (version_ >= 11 && !keepAlive_) set("Connection", "close");
        if (version_ < 11 && keepAlive_) set("Connection", "keep-alive");
        // Nor a Content-Length: 1xx and 204 must not carry one, and for a 304
        // it would have to be the length of a body that is not there.
        const std::string length = std::to_string(bodyText.size());
        if (!bodiless) set("Content-Length", length);
        const bool keepAlive = keepAlive_;

        auto reason = http::obsolete_reason(http::int_to_status(status));
        std::string head;
        head.reserve(128 + 64 * fields.size());
        head += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        head += std::to_string(status);
        head += ' ';
        head.append(reason == "<unknown-status>" ? std::string_view("Unknown")
                                                 : std::string_view(reason.data(), reason.size()));
        head += "\r\n";
        for (const auto& [name, value] : fields) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        head += "\r\n";
        // A HEAD answer carries the headers of the full answer and no body.
        std::string_view body = head_ ? std::string_view() : std::string_view(bodyText);

        const int fd = stream_.socket().native_handle();
        std::optional<WorkerPool::Blocking> blocked;
        std::chrono::steady_clock::time_point deadline;
        std::size_t sent = 0, total = head.size() + body.size();
        while (sent < total) {
            iovec parts[2];
            int count = 0;
            if (sent < head.size()) {
                parts[count++] = {head.data() + sent, head.size() - sent};
                if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
            } else {
                std::size_t offset = sent - head.size();
                parts[count++] = {const_cast<char*>(body.data()) + offset, body.size() - offset};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!blocked) {
                    blocked.emplace();
                    deadline = std::chrono::steady_clock::now() + kWriteTimeout;
                }
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p{fd, POLLOUT, 0};
                int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) Abandon("The client did not take the answer in time.");
                if (ready < 0) Abandon(std::string("Cannot write the answer: ") + std::strerror(errno));
                continue;
            }
            Abandon(std::string("Cannot write the answer: ") + std::strerror(n < 0 ? errno : EPIPE));
        }
        Written(keepAlive);
    }

    // The answer cannot be delivered: the connection is closed on its event
    // loop, and the closing thread learns why.
    [[noreturn]] void Abandon(const std::string& why) {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
        throw std::runtime_error(why);
    }

    // The answer is out: read the next request, or close.
    void Written(bool keepAlive) {
        if (!keepAlive) {
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
            return;
        }
        // Under load, the connection's loop sets up its next read, and this
        // thread goes on to the requests that wait; by then the next request
        // has often arrived and is read at once.
        if (WorkerPool::WorkWaits()) {
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
            return;
        }
        ReadHeader();
    }

    void Fail(beast::error_code ec) {
        std::string_view unread(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        unsigned status = StatusForError(ec, parser_ ? &*parser_ : nullptr, unread);
        if (status == 0) return Close();
        Refuse(status);
    }

    // Answers with an error and closes the connection.
    void Refuse(unsigned status) {
        parser_.reset();  // frees what the body held
        std::shared_ptr<std::string> answer;
        try {
            answer = std::make_shared<std::string>(RefusalText(status));
        } catch (const std::exception&) {
            return Close();
        }
        stream_.expires_after(std::chrono::seconds(10));
        net::async_write(stream_, net::buffer(*answer),
                         [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
                             if (ec) return self->Close();
                             self->Linger();
                         });
    }

    // Closing with unread bytes would reset the connection, and the client could
    // lose the answer before reading it: stop sending and read what still comes
    // for a while first.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        buffer_.clear();
        stream_.expires_after(kLingerTime);
        DiscardInput();
    }

    void DiscardInput() {
        stream_.async_read_some(buffer_.prepare(kBodyReadSize),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->Close();
                                    self->DiscardInput();
                                });
    }

    // Errors go into ec and are dropped, so closing a socket that is already closed or
    // disconnected does not throw.
    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    ContextQueue& queue_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::optional<RequestParser> parser_;
    IncomingRequest::Data header_;
    bool headerKeepAlive_ = true;
    std::string remote_;
    std::string local_;
    bool keepAlive_ = true;
    bool head_ = false;
    // Beast's form of the version, major times ten plus minor: 11 is HTTP/1.1.
    unsigned version_ = 11;
};

}  // namespace

// One event loop per I/O thread: each connection lives on one loop, so its
// reads and writes never wake another thread.
struct RequestListener::Impl {
    using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

    // Stays at this value unless AddPrefix reads a port.
    int port = 8080;
    // Held by pointer because an io_context can be neither moved nor copied.
    std::vector<std::unique_ptr<net::io_context>> loops;
    // Keep run() from returning while a loop has no connection to serve.
    std::vector<WorkGuard> guards;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::size_t next = 0;
    ContextQueue queue;
    std::atomic<bool> listening{false};

    std::optional<net::steady_timer> acceptRetry;

    void Accept() {
        auto& loop = *loops[next++ % loops.size()];
        try {
            acceptor->async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
                if (ec) return RetryAccept();
                try {
                    std::make_shared<Session>(std::move(socket), queue)->Run();
                } catch (const std::exception&) {
                    // No memory for the connection: it is closed, the others go on.
                }
                Accept();
            });
        } catch (const std::exception&) {
            RetryAccept();
        }
    }

    // Out of descriptors or memory: the connection waits in the listen queue.
    void RetryAccept() {
        acceptRetry->expires_after(kAcceptRetryDelay);
        acceptRetry->async_wait([this](beast::error_code ec) {
            if (!ec && acceptor->is_open()) Accept();
        });
    }
};

RequestListener::RequestListener() : impl_(std::make_unique<Impl>()) {}

// A std::thread destroyed while joinable ends the process, so the threads have to be joined first.
// After an explicit Stop this call does nothing.
RequestListener::~RequestListener() { Stop(); }

void RequestListener::AddPrefix(const std::string& prefix) {
    // "http://*:PORT/": the port is all this listener needs from the prefix.
    std::size_t colon = prefix.rfind(':');
    if (colon != std::string::npos) {
        try {
            impl_->port = std::stoi(prefix.substr(colon + 1));
        } catch (const std::exception&) {
        }
    }
}

void RequestListener::Start() {
    if (impl_->listening) return;
    unsigned n = std::clamp(AvailableCores() / 2, 2u, 8u);
    if (impl_->loops.empty()) {
        for (unsigned i = 0; i < n; ++i) {
            impl_->loops.push_back(std::make_unique<net::io_context>(1));
            // A loop makes its descriptors for sockets at the first one; made
            // later, they could be wanted just when descriptors have run out.
            tcp::socket warm(*impl_->loops.back());
        }
    }
    try {
        tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(impl_->port));
        impl_->acceptor.emplace(*impl_->loops[0]);
        impl_->acceptor->open(endpoint.protocol());
        impl_->acceptor->set_option(net::socket_base::reuse_address(true));
        impl_->acceptor->bind(endpoint);
        impl_->acceptor->listen(net::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        impl_->acceptor.reset();
        throw ListenerException(e.what());
    }
    impl_->acceptRetry.emplace(*impl_->loops[0]);
    impl_->listening = true;
    impl_->Accept();
    for (auto& loop : impl_->loops) {
        loop->restart();
        impl_->guards.push_back(net::make_work_guard(*loop));
        impl_->threads.emplace_back([&loop] {
            pthread_setname_np(pthread_self(), "io");
            // A handler that fails (out of memory) costs its connection, not the loop.
            for (;;) {
                try {
                    loop->run();
                    return;
                } catch (const std::exception&) {
                }
            }
        });
    }
}

void RequestListener::Stop() {
    if (!impl_->listening.exchange(false)) return;
    impl_->queue.Close();
    net::post(*impl_->loops[0], [this] {
        beast::error_code ec;
        impl_->acceptor->close(ec);
        impl_->acceptRetry->cancel();
    });
    impl_->guards.clear();
    for (auto& loop : impl_->loops) loop->stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
}

bool RequestListener::IsListening() const { return impl_->listening; }

// Blocks until a request is there; throws std::runtime_error once the queue is closed.
std::shared_ptr<RequestContext> RequestListener::GetContext() { return impl_->queue.Pop(); }

void RequestListener::GetContexts(std::vector<std::shared_ptr<RequestContext>>& out) { impl_->queue.PopAll(out); }

ParsedRequests ParseRequests(std::string_view bytes, const std::string& remote) {
    ParsedRequests result;
    beast::flat_buffer buffer;
    auto space = buffer.prepare(bytes.size());
    net::buffer_copy(space, net::buffer(bytes.data(), bytes.size()));
    buffer.commit(bytes.size());
    // Feeds the parser what the buffer holds, counting what it takes; false
    // when it needs more than that.
    auto feed = [&](RequestParser& parser, auto done, std::size_t& taken) {
        beast::error_code ec;
        while (!done()) {
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            taken += used;
            if (ec == http::error::need_more || (used == 0 && !ec)) return false;
            if (ec) {
                std::string_view unread(static_cast<const char*>(buffer.data().data()), buffer.size());
                result.refusal = StatusForError(ec, &parser, unread);
                return false;
            }
        }
        return true;
    };
    while (DropEmptyLines(buffer)) {
        RequestParser parser;
        ConfigureParser(parser);
        std::size_t headerBytes = 0, bodyBytes = 0;
        if (!feed(
                parser, [&] { return parser.is_header_done(); }, headerBytes))
            break;
        if (unsigned status = RefuseHeader(parser, headerBytes)) {
            result.refusal = status;
            break;
        }
        IncomingRequest::Data data = TakeHeaderData(parser, "127.0.0.1:8080");
        parser.eager(true);
        if (!feed(
                parser, [&] { return parser.is_done(); }, bodyBytes))
            break;
        data.body = std::move(parser.get().body());
        data.remoteAddress = remote;
        result.requests.push_back(std::move(data));
        if (!KeepsAlive(parser)) break;
    }
    return result;
}

}  // namespace Tarnwick::Platform
