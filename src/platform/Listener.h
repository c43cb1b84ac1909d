#pragma once
// HTTP/1.1 listener on every IPv4 interface. I/O threads read whole requests
// (headers and body); GetContext() hands them out one at a time, and closing a
// context's response writes it back on its connection.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Http.h"

namespace Tarnwick::Platform {

// Raised by Start when the port cannot be bound.
class ListenerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RequestListener {
public:
    RequestListener();
    ~RequestListener();
    RequestListener(const RequestListener&) = delete;
    RequestListener& operator=(const RequestListener&) = delete;

    // A prefix of the form "http://*:PORT/".
    void AddPrefix(const std::string& prefix);
    void SetRealm(std::string realm) { realm_ = std::move(realm); }
    // Binds and starts the I/O threads; throws ListenerException when the port
    // cannot be bound.
    void Start();
    void Stop();
    bool IsListening() const;
    // Blocks until the next request; throws std::runtime_error once stopped.
    std::shared_ptr<RequestContext> GetContext();
    // The same for every request waiting by then (at least one), appended to `out`.
    void GetContexts(std::vector<std::shared_ptr<RequestContext>>& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string realm_;
};

struct ParsedRequests {
    std::vector<IncomingRequest::Data> requests;
    // The status of the error answer that ends the connection after them; 0
    // when none does (the bytes end, or a request closes the connection).
    unsigned refusal = 0;
};

// Reads requests from raw bytes the way a connection does, pipelined requests
// in order, up to the first one that is incomplete or refused or that closes
// the connection. Lets tests and fuzzing drive the parser without a socket.
ParsedRequests ParseRequests(std::string_view bytes, const std::string& remote);

}  // namespace Tarnwick::Platform
