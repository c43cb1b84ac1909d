#pragma once
// A loopback HTTP server for the proxy tests: one thread per connection, one
// request per connection, every request recorded as it arrived.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"

namespace Testing {

struct ReceivedRequest {
    std::string method;
    std::string target;  // as on the request line
    Headers headers;     // every line, in order, names as sent
    std::string body;
    std::vector<std::string> HeaderValues(const std::string& name) const;  // ignoring case
};

struct TargetReply {
    std::string raw;                     // the bytes written back
    std::chrono::milliseconds delay{0};  // waited before writing
    std::uint64_t filler = 0;            // "x" bytes written after raw, made as they go out
};

class TargetServer {
public:
    using Handler = std::function<TargetReply(const ReceivedRequest&)>;
    explicit TargetServer(Handler handler);
    ~TargetServer();
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path = "") const;  // "http://127.0.0.1:port" + path
    std::vector<ReceivedRequest> Requests() const;
    // True once at least `count` requests have arrived.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = 10000ms) const;
    // Replies written so far.
    std::size_t Answered() const { return answered_; }
    // Bytes of the last reply that the peer took before it closed.
    std::uint64_t LastSent() const { return lastSent_; }

    // A complete answer with Content-Length and Connection: close; `headers`
    // go out as given, a Content-Type among them.
    static std::string Reply(int status, const std::string& body, const Headers& headers = {});

private:
    void Accept();
    void Serve(int fd);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::uint64_t> lastSent_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace Testing
