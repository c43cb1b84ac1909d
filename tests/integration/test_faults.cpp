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
    // A failed connect leaves fd_ at -1, so IsOpen() tells the caller; the constructor itself does
    // not throw.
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
    // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
    // connection into a false result; without it SIGPIPE would end the whole test process. Tests
    // that expect the server to hang up early ignore the result.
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
        // received_ is kept between calls, so a text that came with an earlier answer satisfies
        // the next call at once. To wait for a second answer, look for something the first one
        // does not hold.
        while (received_.find(until) == std::string::npos) {
            // The remaining time is worked out anew each round, so a peer that sends a little at a
            // time cannot stretch the wait beyond the deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means an orderly close and a negative value an error such as a reset; both
            // count as closed by the peer. A time-out leaves through the breaks above and does not
            // set the flag.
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
        // A text that no answer is expected to hold keeps Receive reading until the close or the
        // time-out. The zero byte is built separately because a literal "\0never" would convert to
        // an empty string, which is found at once.
        Receive(std::string(1, '\0') + "never", timeout);
        return closedByPeer_;
    }
    // Resetting fd_ makes a second call harmless, which the destructor relies on after an explicit
    // Close or Abort.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly shutdown.
    void Abort() {
        // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

private:
    int fd_ = -1;
    std::string received_;
    bool closedByPeer_ = false;
};

// Builds the request text only; sending is left to Connection. Each header in `extra` must end
// with its own line break, since the blank line that closes the headers follows directly.
std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The server is still there and answers a canned file.
void ExpectAlive(const Simulator& sim) {
    // Needs data.json among the simulator's files. The file is served with a newline added, hence
    // the "\n" that its content lacks.
    auto r = sim.Get("/data");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "{\"ok\":1}\n");
}

const std::map<std::string, std::string> kData = {{"data.json", "{\"ok\":1}"}};

}  // namespace

// A header value that ends inside a UTF-8 sequence once stopped the process.
TEST(Faults, BrokenUtf8InHeadersIsAnsweredAndServerStays) {
    Simulator sim({.files = kData});
    // Each value breaks off early: F0 announces four bytes but three are there, E2 announces three
    // but has two, and C2 stands alone although it needs one more.
    for (std::string value : {"text/plain;\xF0\x82\x85", "\xE2\x80", "text/plain; charset=\xF0\x82\x85",
                              "\xFF\xFE\xC2"}) {
        Connection c(sim.Port());
        ASSERT_TRUE(c.IsOpen());
        // Any status will do here; what counts is that an HTTP answer comes back at all.
        c.Send("POST /note HTTP/1.1\r\nHost: a\r\nContent-Type: " + value + "\r\nContent-Length: 1\r\n\r\nx");
        EXPECT_NE(c.Receive("\r\n\r\n").find("HTTP/1.1 "), std::string::npos) << value;
    }
    // GET /data does not depend on these headers, so the broken bytes must not change its result
    // and 200 is demanded.
    for (std::string header : {"Accept: \xF0\x82\x85\r\n", "X-Name: \xE2\r\n"}) {
        Connection c(sim.Port());
        c.Send(Get("/data", header));
        EXPECT_NE(c.Receive("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos) << header;
    }
    ExpectAlive(sim);
}

TEST(Faults, ClientsThatLeaveEarlyCostOnlyTheirRequest) {
    std::string big(4 * 1024 * 1024, 'x');
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}, {"big.json", big}}});
    {
        // Gone in the middle of the body: nothing is stored.
        Connection c(sim.Port());
        // Announces 100000 bytes but sends 1000, so the server is still waiting for 99000 when the
        // reset arrives.
        c.Send("POST /half HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
        c.Abort();
    }
    {
        // Gone before reading a large answer.
        Connection c(sim.Port());
        c.Send(Get("/big"));
        c.Abort();
    }
    {
        Connection c(sim.Port());
        // Two large answers are owed on one connection when the client closes it, this time in the
        // orderly way.
        c.Send(Get("/big") + Get("/big"));
        c.Close();
    }
    EXPECT_TRUE(sim.WaitForLog("GET /big returns 200"));
    ExpectAlive(sim);
    // half.post.txt is the name under which a completed POST to /half would have been stored.
    EXPECT_FALSE(sim.Files().Exists("half.post.txt"));
}

TEST(Faults, SlowHeadersDoNotHoldUpOtherClients) {
    Simulator sim({.files = kData});
    const std::string request = Get("/data");
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Connection>(sim.Port()));
        ASSERT_TRUE(slow.back()->IsOpen());
    }
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sentBytes{0};
    std::thread dribbler([&] {
        // One byte a second on every slow connection, never a whole header.
        for (std::size_t i = 0; i + 4 < request.size() && !stop; ++i) {
            // The loop bound keeps back the last four bytes, which are the line break of the Host
            // header and the closing blank line. However long the thread runs, no slow request
            // becomes complete.
            for (auto& c : slow) c->Send(request.substr(i, 1));
            // Set after the byte has gone to every connection, so it is the offset at which any of
            // them can be continued.
            sentBytes = i + 1;
            // Ten short sleeps instead of one long one let the thread notice `stop` within about
            // 100 ms.
            for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(100ms);
        }
    });
    while (sentBytes < 2) std::this_thread::sleep_for(10ms);
    // By now each slow connection has at least two bytes of an unfinished request pending, so
    // these requests really compete with them.
    for (int i = 0; i < 20; ++i) {
        auto r = sim.Get("/data");
        ASSERT_EQ(r.status, 200) << r.error;
    }
    stop = true;
    // The join must come before the lines below: afterwards sentBytes no longer changes and no
    // other thread writes to the connections.
    dribbler.join();
    // The slow clients are still waited for, and can finish their request.
    Connection& last = *slow.back();
    // Sends exactly the rest: with sentBytes at 3 the server already has "GET" and now gets "
    // /data HTTP/1.1" and what follows.
    last.Send(request.substr(sentBytes));
    EXPECT_NE(last.Receive("{\"ok\":1}").find("HTTP/1.1 200"), std::string::npos);
}

TEST(Faults, IdleKeepAliveConnectionIsClosed) {
    Simulator sim({.files = kData});
    Connection c(sim.Port());
    c.Send(Get("/data"));
    ASSERT_NE(c.Receive("{\"ok\":1}\n").find("HTTP/1.1 200"), std::string::npos);
    // The answer did not ask for a close, so the connection stays open until the server's idle
    // limit ends it; 90 seconds is just the upper bound of the wait.
    EXPECT_TRUE(c.WaitClosedByPeer(90s));
}

TEST(Faults, OversizedRequestLineOrHeadersAreRefused) {
    Simulator sim({.files = kData});
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"request line", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"one header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n"},
        {"many headers", [] {
             std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
             // No header is large by itself, from 8 bytes for "X-0: v" to 12 for "X-19999: v" with
             // line breaks, but together they come to about 229 KB.
             for (int i = 0; i < 20000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }()},
    };
    for (const auto& row : cases) {
        // The answer comes before the whole request was read; the rest is refused.
        Connection c(sim.Port());
        // The result is ignored because the server may refuse and close while the request is still
        // being sent.
        c.Send(row.bytes);
        std::string answer = c.Receive("\r\n\r\n");
        // rfind with position 0 tests for a prefix without searching the rest. Either status
        // counts as a refusal.
        EXPECT_TRUE(answer.rfind("HTTP/1.1 431", 0) == 0 || answer.rfind("HTTP/1.1 400", 0) == 0)
            << row.name << ": " << answer.substr(0, 60);
    }
    ExpectAlive(sim);
}

TEST(Faults, HundredMegabyteBodyIsStoredWhole) {
    Simulator sim({.files = kData});
    // Valid UTF-8, so it is stored byte for byte.
    std::string body(100 * 1024 * 1024, '-');
    // A fixed seed gives the same body on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // A letter at every 4096th byte, 25600 in all, makes it possible to notice blocks that are
    // lost, swapped or repeated, which a body of nothing but dashes could hide.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + random() % 26);
    auto r = sim.Post("/store/big", body, "text/plain", {.timeoutMs = 120000});
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(fs::file_size(sim.Dir() + "/store/big.post.txt"), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 100 MB each, as
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(sim.Files().Read("store/big.post.txt") == body);
}

TEST(Faults, GarbageBytesAreRefused) {
    Simulator sim({.files = kData});
    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round) {
        // Lengths run from 1 to 3000, so the string is never empty.
        std::string bytes(1 + random() % 3000, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        if (round % 2) bytes = "GET /" + bytes;  // garbage after a plausible start
        Connection c(sim.Port());
        c.Send(bytes + "\r\n\r\n");
        std::string answer = c.Receive("\r\n\r\n", 3000ms);
        // Two outcomes are accepted: no answer at all within three seconds, or a 400. Any other
        // answer would mean the noise was taken for a request.
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 400", 0) == 0) << answer.substr(0, 60);
    }
    static const char kNul[] = "GET /data HTTP/1.1\r\nHost: a\0b\r\n\r\n";
    // sizeof counts past the zero byte inside the Host value, and the 1 taken off is the array's
    // own terminator. Built from a plain pointer, the string would stop after "Host: a".
    std::string nul(kNul, sizeof kNul - 1);
    EXPECT_EQ(RawExchange(sim.Port(), nul).rfind("HTTP/1.1 400", 0), 0u);
    ExpectAlive(sim);
}

TEST(Faults, FailedWriteKeepsWhatWasThereAndLeavesNoTemporaryFile) {
    // The "keep" entries turn notes/a.post.txt and uploads/pic.png into folders, the very names
    // the POSTs below want to write as files. "docs" is the reverse: a file where /docs/b needs a
    // folder.
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}, {"docs", "a file, not a folder"},
                             {"notes/a.post.txt/keep", "inside"}, {"base64.key", "uploads=image;fileName;png\n"},
                             {"uploads/pic.png/keep", "inside"}}});
    // A folder where the file should be, and a file where a folder should be.
    auto onFolder = sim.Post("/notes/a", "new text", "text/plain");
    auto underFile = sim.Post("/docs/b", "new text", "text/plain");
    auto upload = sim.Post("/uploads", R"({"image":"aGVsbG8=","fileName":"pic"})", "application/json");
    EXPECT_EQ(onFolder.status, 500) << onFolder.body;
    EXPECT_EQ(underFile.status, 500) << underFile.body;
    EXPECT_EQ(upload.status, 500) << upload.body;
    EXPECT_EQ(sim.Files().Read("notes/a.post.txt/keep"), "inside");
    EXPECT_EQ(sim.Files().Read("uploads/pic.png/keep"), "inside");
    EXPECT_EQ(sim.Files().Read("docs"), "a file, not a folder");
    // Walks the whole tree, because a leftover could lie in any of the folders the three writes
    // aimed at.
    for (const auto& entry : fs::recursive_directory_iterator(sim.Dir())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".tmp", 0), std::string::npos) << entry.path();
    }
    ExpectAlive(sim);
}

// Every log line is whole: time, level, thread, address, module, method, text.
void ExpectWholeLines(const std::string& log) {
    // Static, so the expression is built once and not for each log that is checked.
    static const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO\t\[\d+\] 127\.0\.0\.1 \w+ [A-Z]+ .*\.)");
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // ASSERT needs a function returning void and leaves only this helper; the calling test
        // goes on.
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        std::string text = log.substr(start, end - start);
        // Lines may end in CR LF. The CR must go first, because the expression wants the full stop
        // as the last character.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        start = end + 1;
    }
}

TEST(Faults, LogClearWhileFiftyClientsLog) {
    Simulator sim({.files = kData});
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                if (sim.Get("/data").status != 200) ++failures;
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(sim.Get("/@log.clear").status, 200);
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    // The threads use sim, stop and failures by reference, so they must be finished before the
    // count is read and before these locals are destroyed.
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, 0);
    // Lines after the clearing land in a fresh day file, each one whole.
    auto marker = sim.Get("/data?after=clear");
    EXPECT_EQ(marker.status, 200);
    // The marker's own request line proves that logging still works after the last clear; a log
    // that stayed empty would pass the check below without testing anything.
    ASSERT_TRUE(sim.WaitForLog("/data?after=clear"));
    ExpectWholeLines(sim.Log());
}

TEST(Faults, ReloadWhileRequestsRun) {
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}, {"rest.key", "api/items\n"}}});
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs; it
        // decides for good whether this client reads or posts.
        clients.emplace_back([&, i] {
            while (!stop) {
                auto r = i % 2 ? sim.Get("/data") : sim.Post("/api/items/", "{}", "application/json");
                // Both 200 and 201 count as success. Any other status during a reload means that a
                // request met a half-changed state.
                if (r.status != 200 && r.status != 201) ++failures;
            }
        });
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sim.Get("/@reload").status, 200);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, 0);
    ExpectAlive(sim);
    ExpectWholeLines(sim.Log());
}
