#include "TargetServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "AsciiCase.h"

namespace Testing {

namespace {

// Reads until `done` holds; false when the peer closes or falls silent.
bool ReadUntil(int fd, std::string& data, const std::function<bool()>& done) {
    char buffer[16384];
    // The condition is tested before reading, so bytes already in `data` can satisfy it without
    // touching the socket. The 10 second limit applies to each wait and starts again with every
    // piece received.
    while (!done()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::vector<std::string> ReceivedRequest::HeaderValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoreAsciiCase(n, name)) values.push_back(v);
    }
    return values;
}

TargetServer::TargetServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ListenLoopback(port_);
    acceptor_ = std::thread([this] { Accept(); });
}

TargetServer::~TargetServer() {
    // Set before the listener is shut down, so the acceptor finds it when accept4 fails and
    // returns. Joining the acceptor first means connections_ no longer grows while the last loop
    // walks it.
    stopping_ = true;
    changed_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    for (auto& t : connections_) t.join();
}

std::string TargetServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> TargetServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TargetServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::string TargetServer::Reply(int status, const std::string& body, const Headers& headers) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return raw;
}

void TargetServer::Accept() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_ || errno != EINTR) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

void TargetServer::Serve(int fd) {
    std::string data;
    std::size_t end = std::string::npos;
    if (!ReadUntil(fd, data, [&] { return (end = data.find("\r\n\r\n")) != std::string::npos; })) {
        ::close(fd);
        return;
    }
    ReceivedRequest request;
    std::string head = data.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    for (std::size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
        if (EqualsIgnoreAsciiCase(line.substr(0, colon), "Content-Length")) length = std::stoul(value);
    }
    std::size_t bodyStart = end + 4;
    ReadUntil(fd, data, [&] { return data.size() >= bodyStart + length; });
    request.body = data.substr(bodyStart, length);

    TargetReply reply = handler_(request);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, reply.delay, [&] { return stopping_.load(); });
    }
    auto sendAll = [fd](const char* data, std::size_t size) {
        std::size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    };
    std::uint64_t sent = sendAll(reply.raw.data(), reply.raw.size());
    if (sent == reply.raw.size()) {
        const std::string piece(1 << 20, 'x');
        for (std::uint64_t left = reply.filler; left > 0;) {
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            std::size_t n = sendAll(piece.data(), size);
            sent += n;
            left -= n;
            if (n < size) break;
        }
    }
    lastSent_ = sent;
    ++answered_;
    ::shutdown(fd, SHUT_WR);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
}

}  // namespace Testing
