// The real binary under faults: clients that misbehave, oversized and broken
// requests, failing writes, and commands that race with traffic.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "Simulator.h"

using namespace Testing;
namespace fs = std::filesystem;

namespace {

// One raw TCP connection to the simulator on the loopback.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the text holds `until` or the peer closes or `timeout` passes.
    std::string Receive(const std::string& until, std::chrono::milliseconds timeout = 10000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (received_.find(until) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // True when the peer closes the connection within `timeout`.
    bool WaitClosedByPeer(std::chrono::milliseconds timeout) {
        Receive(std::string(1, '\0') + "never", timeout);
        return closedByPeer_;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly shutdown.
    void Abort() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

private:
    int fd_ = -1;
    std::string received_;
    bool closedByPeer_ = false;
};

std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The server is still there and answers a canned file.
void ExpectAlive(const Simulator& sim) {
    auto r = sim.Get("/data");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "{\"ok\":1}\n");
}

const std::map<std::string, std::string> kData = {{"data.json", "{\"ok\":1}"}};

}  // namespace

// A header value that ends inside a UTF-8 sequence once stopped the process.
TEST(Faults, BrokenUtf8InHeadersIsAnsweredAndServerStays) {
    Simulator sim({.files = kData});
    for (std::string value : {"text/plain;\xF0\x82\x85", "\xE2\x80", "text/plain; charset=\xF0\x82\x85",
                              "\xFF\xFE\xC2"}) {
        Connection c(sim.Port());
        ASSERT_TRUE(c.IsOpen());
        c.Send("POST /note HTTP/1.1\r\nHost: a\r\nContent-Type: " + value + "\r\nContent-Length: 1\r\n\r\nx");
        EXPECT_NE(c.Receive("\r\n\r\n").find("HTTP/1.1 "), std::string::npos) << value;
    }
    for (std::string header : {"Accept: \xF0\x82\x85\r\n", "X-Name: \xE2\r\n"}) {
        Connection c(sim.Port());
        c.Send(Get("/data", header));
        EXPECT_NE(c.Receive("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos) << header;
    }
    ExpectAlive(sim);
}
