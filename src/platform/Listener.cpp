#include "platform/Listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace Tarnwick::Platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024ull * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(30);   // waiting for the next request's header
constexpr auto kBodyTimeout = std::chrono::seconds(300);  // reading one request's body
// Beast reads as much as the buffer's spare capacity (at least 512 bytes), so a
// body is read in pieces of this size instead of one small read per 512 bytes.
constexpr std::size_t kBodyReadSize = 64 * 1024;

std::string HttpDate() {
    static thread_local std::time_t cachedSecond = 0;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm {};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cachedSecond = now;
    }
    return cached;
}

using RequestParser = http::request_parser<http::string_body>;

// The request that a parser has read, as the program sees it; `local` stands
// for a missing Host header.
IncomingRequest::Data TakeRequestData(RequestParser& parser, const std::string& local) {
    auto& req = parser.get();
    IncomingRequest::Data data;
    data.method = std::string(req.method_string());
    data.target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        bool replaced = false;
        for (auto& [n, v] : data.headers) {
            if (beast::iequals(n, name)) {
                v = std::string(field.value());
                replaced = true;
                break;
            }
        }
        if (!replaced) data.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    auto host = req[http::field::host];
    data.host = host.empty() ? local : std::string(host);
    data.body = std::move(req.body());
    if (parser.chunked()) {
        data.hasBody = true;
        data.contentLength = -1;
    } else if (auto length = parser.content_length()) {
        data.hasBody = *length > 0;
        data.contentLength = static_cast<std::int64_t>(*length);
    }
    return data;
}

void ConfigureParser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

// Requests that the I/O threads have read, waiting for GetContext. The
// consumer looks for a short while before it sleeps, and producers wake it
// only when it sleeps: under load requests come microseconds apart.
class ContextQueue {
public:
    void Push(std::shared_ptr<RequestContext> context) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(context));
            size_.store(items_.size(), std::memory_order_release);
            wake = sleepers_ > 0;
        }
        if (wake) ready_.notify_one();
    }
    std::shared_ptr<RequestContext> Pop() {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(250);
        while (size_.load(std::memory_order_acquire) == 0 && !closed_flag_.load(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (std::chrono::steady_clock::now() >= until) break;
        }
        std::unique_lock lock(mutex_);
        ++sleepers_;
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        --sleepers_;
        if (closed_) throw std::runtime_error("The listener has been stopped.");
        auto context = std::move(items_.front());
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        return context;
    }
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            closed_flag_.store(true, std::memory_order_release);
            items_.clear();
            size_.store(0, std::memory_order_relaxed);
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<RequestContext>> items_;
    std::atomic<std::size_t> size_{0};
    std::atomic<bool> closed_flag_{false};
    unsigned sleepers_ = 0;
    bool closed_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ContextQueue& queue) : stream_(std::move(socket)), queue_(queue) {
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = remote.address().to_string();
        auto local = stream_.socket().local_endpoint(ec);
        if (!ec) local_ = local.address().to_string() + ":" + std::to_string(local.port());
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    void Run() { ReadHeader(); }

private:
    void ReadHeader() {
        parser_.emplace();
        ConfigureParser(*parser_);
        stream_.expires_after(kIdleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->OnHeader(ec);
                                });
    }

    void OnHeader(beast::error_code ec) {
        if (ec) return Fail(ec);
        auto& req = parser_->get();
        if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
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
        IncomingRequest::Data data = TakeRequestData(*parser_, local_);
        data.remoteAddress = remote_;
        keepAlive_ = req.keep_alive();
        version_ = req.version();
        head_ = req.method() == http::verb::head;

        auto context = std::make_shared<RequestContext>(
            std::move(data), [self = shared_from_this()](OutgoingResponse& response) { self->Send(response); });
        queue_.Push(std::move(context));
    }

    // An answer on its way out: the serialized header and the body.
    struct Outgoing {
        http::response<http::string_body> res;
        std::string head;
        bool keepAlive = true;
    };

    // Called on a worker thread when the response is closed. Nothing else
    // touches the connection until its answer is out (the next read starts
    // after it), so the worker writes the answer itself when the socket takes
    // it at once, instead of waking an I/O thread for it; what does not fit
    // goes out asynchronously on the connection's event loop.
    void Send(OutgoingResponse& response) {
        auto out = std::make_shared<Outgoing>();
        auto& res = out->res;
        res.version(version_);
        res.result(static_cast<unsigned>(response.StatusCode()));
        auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.StatusCode())));
        res.reason(reason == "<unknown-status>" ? beast::string_view("Unknown") : reason);
        res.set(http::field::date, HttpDate());
        if (response.ContentType()) res.set(http::field::content_type, *response.ContentType());
        for (const auto& [name, value] : response.Headers()) res.set(name, value);
        res.body() = response.TakeBody();
        // These answers have no body in HTTP; sending one would break the framing.
        unsigned status = res.result_int();
        bool bodiless = status < 200 || status == 204 || status == 304;
        if (bodiless) res.body().clear();
        res.keep_alive(keepAlive_);
        // Nor a Content-Length: 1xx and 204 must not carry one, and for a 304
        // it would have to be the length of a body that is not there.
        if (!bodiless) res.prepare_payload();
        out->keepAlive = res.keep_alive();

        http::response_serializer<http::string_body> sr(res);
        sr.split(true);
        beast::error_code ec;
        while (!ec && !sr.is_header_done()) {
            sr.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (auto b : beast::buffers_range_ref(buffers)) {
                    out->head.append(static_cast<const char*>(b.data()), b.size());
                }
                sr.consume(beast::buffer_bytes(buffers));
            });
        }
        if (ec) {
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
            return;
        }
        // A HEAD answer carries the headers of the full answer and no body.
        std::string_view body = head_ ? std::string_view() : std::string_view(res.body());

        std::size_t sent = 0, total = out->head.size() + body.size();
        while (sent < total) {
            iovec parts[2];
            int count = 0;
            if (sent < out->head.size()) {
                parts[count++] = {out->head.data() + sent, out->head.size() - sent};
                if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
            } else {
                std::size_t offset = sent - out->head.size();
                parts[count++] = {const_cast<char*>(body.data()) + offset, body.size() - offset};
            }
            msghdr message {};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t n = ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                net::post(stream_.get_executor(),
                          [self = shared_from_this(), out, body, sent] { self->WriteRest(out, body, sent); });
                return;
            } else {
                net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
                return;
            }
        }
        Written(out->keepAlive);
    }

    // The part of an answer that the socket did not take at once.
    void WriteRest(std::shared_ptr<Outgoing> out, std::string_view body, std::size_t sent) {
        std::array<net::const_buffer, 2> parts{net::buffer(out->head), net::buffer(body.data(), body.size())};
        if (sent < out->head.size()) {
            parts[0] += sent;
        } else {
            parts[0] = net::const_buffer();
            parts[1] += sent - out->head.size();
        }
        stream_.expires_after(kBodyTimeout);
        net::async_write(stream_, parts, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->Written(out->keepAlive);
        });
    }

    // The answer is out: read the next request, or close.
    void Written(bool keepAlive) {
        if (!keepAlive) {
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
            return;
        }
        ReadHeader();
    }

    void Fail(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted ||
            ec == http::error::partial_message) {
            return Close();
        }
        // Anything else is a request the parser refused: answer it and close.
        unsigned status = 400;
        const char* text = "Bad Request";
        if (ec == http::error::header_limit) {
            status = 431;
            text = "Request Header Fields Too Large";
        } else if (ec == http::error::body_limit) {
            status = 413;
            text = "Payload Too Large";
        }
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
        res->set(http::field::date, HttpDate());
        res->set(http::field::content_type, "text/plain");
        res->body() = std::string(text) + "\n";
        res->keep_alive(false);
        res->prepare_payload();
        stream_.expires_after(std::chrono::seconds(10));
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
            self->Close();
        });
    }

    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    ContextQueue& queue_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::string remote_;
    std::string local_;
    bool keepAlive_ = true;
    bool head_ = false;
    unsigned version_ = 11;
};

}  // namespace

// One event loop per I/O thread: each connection lives on one loop, so its
// reads and writes never wake another thread.
struct RequestListener::Impl {
    using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

    int port = 8080;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<WorkGuard> guards;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::size_t next = 0;
    ContextQueue queue;
    std::atomic<bool> listening{false};

    void Accept() {
        auto& loop = *loops[next++ % loops.size()];
        acceptor->async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) std::make_shared<Session>(std::move(socket), queue)->Run();
            Accept();
        });
    }
};

RequestListener::RequestListener() : impl_(std::make_unique<Impl>()) {}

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
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    if (impl_->loops.empty()) {
        for (unsigned i = 0; i < n; ++i) impl_->loops.push_back(std::make_unique<net::io_context>(1));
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
    impl_->listening = true;
    impl_->Accept();
    for (auto& loop : impl_->loops) {
        loop->restart();
        impl_->guards.push_back(net::make_work_guard(*loop));
        impl_->threads.emplace_back([&loop] {
            pthread_setname_np(pthread_self(), "io");
            loop->run();
        });
    }
}

void RequestListener::Stop() {
    if (!impl_->listening.exchange(false)) return;
    impl_->queue.Close();
    net::post(*impl_->loops[0], [this] {
        beast::error_code ec;
        impl_->acceptor->close(ec);
    });
    impl_->guards.clear();
    for (auto& loop : impl_->loops) loop->stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
}

bool RequestListener::IsListening() const { return impl_->listening; }

std::shared_ptr<RequestContext> RequestListener::GetContext() { return impl_->queue.Pop(); }

std::vector<IncomingRequest::Data> ParseRequests(std::string_view bytes, const std::string& remote) {
    std::vector<IncomingRequest::Data> requests;
    beast::flat_buffer buffer;
    auto space = buffer.prepare(bytes.size());
    net::buffer_copy(space, net::buffer(bytes.data(), bytes.size()));
    buffer.commit(bytes.size());
    while (buffer.size() > 0) {
        RequestParser parser;
        ConfigureParser(parser);
        parser.eager(true);
        beast::error_code ec;
        while (!ec && !parser.is_done() && buffer.size() > 0) {
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) break;
            if (used == 0 && !ec) break;
        }
        if (!parser.is_done()) break;
        IncomingRequest::Data data = TakeRequestData(parser, "127.0.0.1:8080");
        data.remoteAddress = remote;
        bool keepAlive = parser.get().keep_alive();
        requests.push_back(std::move(data));
        if (!keepAlive) break;
    }
    return requests;
}

}  // namespace Tarnwick::Platform
