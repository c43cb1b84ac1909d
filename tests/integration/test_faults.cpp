// The real binary under faults: clients that misbehave, oversized and broken
// requests, failing writes, and commands that race with traffic.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "Simulator.h"
#include "TargetServer.h"

using namespace Testing;
namespace fs = std::filesystem;

namespace {

// One raw TCP connection to the simulator on the loopback.
class Connection {
public:
    // `receiveBuffer`: the socket's receive buffer, when not the default.
    explicit Connection(int port, int receiveBuffer = 0) : fd_(ConnectLoopback(port, receiveBuffer)) {}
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
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    // Reads until `count` bytes have come in all, the peer closes or `timeout`
    // passes; returns how many came.
    std::size_t ReceiveBytes(std::size_t count, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<char> buf(1 << 16);
        while (received_.size() < count) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received_.append(buf.data(), static_cast<std::size_t>(n));
        }
        return received_.size();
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
    for (std::string value :
         {"text/plain;\xF0\x82\x85", "\xE2\x80", "text/plain; charset=\xF0\x82\x85", "\xFF\xFE\xC2"}) {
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

TEST(Faults, ClientsThatLeaveEarlyCostOnlyTheirRequest) {
    std::string big(4 * 1024 * 1024, 'x');
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}, {"big.json", big}}});
    {
        // Gone in the middle of the body: nothing is stored.
        Connection c(sim.Port());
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
        // Gone with two requests unread: closing with unread data resets.
        Connection c(sim.Port());
        c.Send(Get("/big") + Get("/big"));
        c.Close();
    }
    std::this_thread::sleep_for(500ms);
    ExpectAlive(sim);
    EXPECT_FALSE(sim.Files().Exists("half.post.txt"));
    // None of them got its answer, so none is logged as answered.
    ASSERT_TRUE(sim.WaitForLog("/data returns 200(OK)"));
    EXPECT_TRUE(sim.LogLines("/big returns").empty()) << sim.Log();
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
        const char* status;
        std::string first = {};  // sent a moment before the bytes
    } cases[] = {
        {"request line", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 414 "},
        {"request line in pieces", "?q HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 ", "GET /data"},
        {"one header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"many headers",
         [] {
             std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
             for (int i = 0; i < 20000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }(),
         "HTTP/1.1 431 "},
        // Once closed the connection without a word.
        {"one trailer field",
         "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " +
             std::string(70000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"many trailer fields",
         [] {
             std::string s = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
             for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
             return s + "\r\n";
         }(),
         "HTTP/1.1 431 "},
        {"trailer field over the read buffer",
         "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " +
             std::string(200000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"chunk line over the read buffer",
         "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(200000, 'e') +
             "\r\nx\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
    };
    for (const auto& row : cases) {
        // The answer comes before the whole request was read; the rest is refused.
        Connection c(sim.Port());
        if (!row.first.empty()) {
            c.Send(row.first);
            std::this_thread::sleep_for(100ms);
        }
        c.Send(row.bytes);
        std::string answer = c.Receive("\r\n\r\n");
        EXPECT_EQ(answer.rfind(row.status, 0), 0u) << row.name << ": " << answer.substr(0, 60);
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
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"},
                             {"docs", "a file, not a folder"},
                             {"notes/a.post.txt/keep", "inside"},
                             {"base64.key", "uploads=image;fileName;png\n"},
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

// Each "@reload" answers before it reloads, and reloads run one at a time.
// Clients that repeat it faster than the modules load once left a pool thread
// waiting per request, and the requests behind them waited too.
TEST(Faults, ReloadStormHoldsNoThreadPerRequest) {
    std::string proxyKey;
    for (int i = 0; i < 50000; ++i) proxyKey += "p" + std::to_string(i) + "=http://127.0.0.1:1/x\n";
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}, {"proxy.key", proxyKey}}});
    auto threads = [&] {
        return std::distance(fs::directory_iterator("/proc/" + std::to_string(sim.Pid()) + "/task"),
                             fs::directory_iterator());
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&] {
            while (!stop) sim.Get("/@reload");
        });
    }
    long peak = 0;
    std::this_thread::sleep_for(500ms);
    // Other requests are answered meanwhile.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.Get("/data").status, 200);
    auto waited = std::chrono::steady_clock::now() - before;
    for (int i = 0; i < 20; ++i) {
        peak = std::max<long>(peak, threads());
        std::this_thread::sleep_for(50ms);
    }
    // The last request still gets a reload that reads the key files after it.
    sim.Files().Write("proxy.key", "ver=http://127.0.0.1:" + std::to_string(sim.Port()) + "/@version\n");
    EXPECT_EQ(sim.Get("/@reload").status, 200);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_LT(peak, static_cast<long>(std::thread::hardware_concurrency()) + 64);
    EXPECT_LT(waited, 1s);
    HttpResponse proxied;
    for (int i = 0; i < 400 && proxied.body.find("Tarnwick v") == std::string::npos; ++i) {
        proxied = sim.Get("/ver");
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_NE(proxied.body.find("Tarnwick v"), std::string::npos) << proxied.body;
    ExpectAlive(sim);
}

// HTTP framing: requests that a careless parser frames differently from a
// conforming one, and clients that try to exhaust memory, descriptors or CPU.
namespace {

// Reads a field of /proc/PID/status ("VmSize:", in kB).
long StatusKilobytes(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

// User and system CPU time the process has used.
double CpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which stands in parentheses: state is the 3rd, utime the 14th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void LowerLimit(int pid, int resource, rlim_t soft) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &limit), 0);
    limit.rlim_cur = soft;
    ASSERT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr), 0);
}

const std::string kSmuggled = "POST /smuggled HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi";

}  // namespace

TEST(Faults, BodiesThatAParserCouldReadAsRequestsAreRefused) {
    Simulator sim({.files = kData});
    auto post = [](const std::string& headers, const std::string& body) {
        return "POST /front HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
    };
    struct Case {
        std::string bytes;
        const char* status;
    } cases[] = {
        {post("Transfer-Encoding: gzip\r\n", kSmuggled), "HTTP/1.1 400 "},
        {post("Transfer-Encoding: identity\r\n", kSmuggled), "HTTP/1.1 400 "},
        {post("Transfer-Encoding: chunked, gzip\r\n", kSmuggled), "HTTP/1.1 400 "},
        {post("Transfer-Encoding: xchunked\r\n", kSmuggled), "HTTP/1.1 400 "},
        {post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + kSmuggled), "HTTP/1.1 400 "},
        {post("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n" + kSmuggled), "HTTP/1.1 400 "},
        {post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + kSmuggled), "HTTP/1.1 400 "},
        {"POST /front HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, "HTTP/1.1 400 "},
        {post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + kSmuggled), "HTTP/1.1 501 "},
    };
    for (const auto& row : cases) {
        Connection c(sim.Port());
        c.Send(row.bytes);
        std::string answer = c.Receive("\r\n\r\n");
        EXPECT_EQ(answer.rfind(row.status, 0), 0u) << row.bytes << "\n" << answer;
        EXPECT_TRUE(c.WaitClosedByPeer(5s)) << row.bytes;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
    }
    ExpectAlive(sim);
    EXPECT_FALSE(sim.Files().Exists("smuggled.post.txt"));
    EXPECT_FALSE(sim.Files().Exists("front.post.txt"));
}

TEST(Faults, TrailerFieldsDoNotChangeTheHeader) {
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}, {"rest.key", "api/items/\n"}}});
    Connection c(sim.Port());
    c.Send(
        "POST /api/items/ HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nnote\r\n0\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_NE(c.Receive("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(sim.Files().Read("api/items/1.txt"), "note");
    EXPECT_FALSE(sim.Files().Exists("api/items/1.json"));
}

TEST(Faults, HostFieldsAndEmptyLinesBeforeTheRequestLine) {
    Simulator sim({.files = kData});
    struct Case {
        std::string bytes;
        const char* status;
    } cases[] = {
        {"GET /data HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /data HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
        {"\r\nGET /data HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 "},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
        {"GET data HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(RawExchange(sim.Port(), row.bytes, 2000ms).rfind(row.status, 0), 0u) << row.bytes;
    }
    // An empty line after a body, before the next pipelined request.
    Connection c(sim.Port());
    c.Send("POST /note HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n" + Get("/data"));
    std::string answers = c.Receive("{\"ok\":1}\n");
    EXPECT_NE(answers.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(answers.find("{\"ok\":1}\n"), std::string::npos) << answers;
}

TEST(Faults, ContinueIsNotSentToHttp10Clients) {
    Simulator sim({.files = kData});
    Connection c(sim.Port());
    c.Send("POST /note HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Receive("\r\n\r\n", 500ms), "");
    c.Send("x");
    EXPECT_EQ(c.Receive("\r\n\r\n").rfind("HTTP/1.0 200 ", 0), 0u);
}

TEST(Faults, HugeAnnouncedBodiesUnderAMemoryLimitCostOnlyTheirConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process when memory runs out";
#endif
    // Few malloc arenas, so that threads starting later (each arena maps 64 MiB)
    // do not use up the room; the first answer starts the worker threads.
    Simulator sim({.files = kData, .env = {"MALLOC_ARENA_MAX=2"}});
    ExpectAlive(sim);
    // What the process has mapped now and 256 MiB more.
    long mapped = StatusKilobytes(sim.Pid(), "VmSize:");
    ASSERT_GT(mapped, 0);
    LowerLimit(sim.Pid(), RLIMIT_AS, static_cast<rlim_t>(mapped + 256 * 1024) * 1024);

    const std::string huge = "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741000\r\n\r\n";
    std::vector<std::unique_ptr<Connection>> announced;
    for (int i = 0; i < 50; ++i) {
        announced.push_back(std::make_unique<Connection>(sim.Port()));
        announced.back()->Send(huge + "some bytes");
    }
    ExpectAlive(sim);

    // One client really sends more than fits: it is refused, the others stay.
    Connection greedy(sim.Port());
    std::thread sender([&] {
        std::string block(1024 * 1024, 'x');
        if (!greedy.Send(huge)) return;
        for (int i = 0; i < 400 && greedy.Send(block); ++i) {
        }
    });
    std::string answer = greedy.Receive("\r\n\r\n", 60s);
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer.substr(0, 60);
    ExpectAlive(sim);
    auto r = sim.Post("/stored", std::string(100000, 'y'), "text/plain");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_FALSE(sim.Files().Exists("big.post.txt"));
}

TEST(Faults, AcceptWaitsInsteadOfSpinningWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own and end the process without them";
#endif
    Simulator sim({.files = kData});
    // A limit that leaves eight descriptor numbers free.
    std::vector<int> open;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(sim.Pid()) + "/fd")) {
        open.push_back(std::stoi(fd.path().filename().string()));
    }
    std::sort(open.begin(), open.end());
    int limit = 8;
    for (int fd : open) limit += fd < limit ? 1 : 0;
    LowerLimit(sim.Pid(), RLIMIT_NOFILE, static_cast<rlim_t>(limit));
    // The first few are accepted; the rest wait in the listen queue.
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 30; ++i) held.push_back(std::make_unique<Connection>(sim.Port()));
    std::this_thread::sleep_for(300ms);
    double before = CpuSeconds(sim.Pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuSeconds(sim.Pid()) - before, 0.3) << "the accept loop spins";
    held.clear();
    ExpectAlive(sim);
}

TEST(Faults, ManyDistinctNamesCostAboutWhatOneRepeatedNameCosts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers change what each step costs; the plain build compares the costs";
#endif
    // The same number of bytes with one name repeated or with every name new:
    // scanning the earlier names for each piece or field made the second cost
    // many times the first.
    Simulator sim({.files = kData});
    auto name = [](bool distinct, int i) { return std::to_string(distinct ? 100000 + i : 100000); };
    auto withQuery = [&](bool distinct) {
        std::string query;
        for (int i = 0; query.size() < 60000; ++i) query += "&p" + name(distinct, i) + "=v";
        return "GET /data?" + query + " HTTP/1.1\r\nHost: a\r\n\r\n";
    };
    auto withFields = [&](bool distinct) {
        std::string fields;
        for (int i = 0; fields.size() < 60000; ++i) fields += "X" + name(distinct, i) + ": v\r\n";
        return "GET /data HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
    };
    auto cost = [&](const std::string& request, int times) {
        double before = CpuSeconds(sim.Pid());
        for (int i = 0; i < times; ++i) {
            Connection c(sim.Port());
            c.Send(request);
            EXPECT_EQ(c.Receive("{\"ok\":1}\n").rfind("HTTP/1.1 200 ", 0), 0u);
        }
        return CpuSeconds(sim.Pid()) - before;
    };
    struct Case {
        const char* name;
        std::function<std::string(bool)> request;
        int times;
    } cases[] = {{"query parameters", withQuery, 4}, {"header fields", withFields, 20}};
    for (const auto& c : cases) {
        double repeated = cost(c.request(false), c.times);
        double distinct = cost(c.request(true), c.times);
        EXPECT_LT(distinct, 3 * repeated + 0.2) << c.name << ": " << distinct << " s against " << repeated << " s";
    }
}

// Trouble with the day's file costs only the lines written while it lasts: a
// deleted file is opened afresh at the next line, and a file that cannot be
// opened fails its requests until it can be opened again.
TEST(Faults, LogFileTroubleCostsOnlyTheLinesWrittenMeanwhile) {
    Simulator sim({.files = kData});
    ASSERT_EQ(sim.Get("/data?n=1").status, 200);
    ASSERT_TRUE(sim.WaitForLog("/data returns 200(OK)"));  // answer lines follow delivery

    fs::remove(sim.LogPath());
    std::this_thread::sleep_for(100ms);  // the system's notice reaches the log a moment later
    ASSERT_EQ(sim.Get("/data?n=2").status, 200);
    EXPECT_TRUE(sim.WaitForLog("/data?n=2"));
    ASSERT_TRUE(sim.WaitForLog("/data returns 200(OK)"));  // in the fresh file, before it is removed

    fs::remove(sim.LogPath());
    fs::create_directory(sim.LogPath());  // in the way of the file
    std::this_thread::sleep_for(100ms);
    auto failed = sim.Get("/data?n=3");
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("Cannot open the log file"), std::string::npos) << failed.body;
    // The answer line follows delivery: let it meet the folder too.
    ASSERT_TRUE(sim.WaitForOutput("/data returns 500(InternalServerError)"));
    fs::remove(sim.LogPath());

    ASSERT_EQ(sim.Get("/data?n=4").status, 200);
    ASSERT_TRUE(sim.WaitForLog("/data returns 200(OK)"));
    EXPECT_EQ(sim.LogLines("/data").size(), 2u) << sim.Log();
    EXPECT_EQ(sim.LogLines("n=4").size(), 1u) << sim.Log();
    EXPECT_TRUE(sim.WaitForOutput("/data?n=3"));  // the console has every line
}

// The answer line is written once the client holds the whole answer: not
// while an answer too big for the sockets' buffers waits for a client that
// does not read, and never for a client that goes away before it has it all.
TEST(Faults, AnswerLineFollowsDelivery) {
    constexpr std::size_t kSize = 16 << 20;
    const std::string answerLine = "/big returns 200(OK), 16777216 chars of application/json";
    auto files = kData;
    files["big.json"] = std::string(kSize, 'a');
    Simulator sim({.files = files});

    Connection reader(sim.Port(), 4096);
    ASSERT_TRUE(reader.Send(Get("/big?n=1", "Connection: close\r\n")));
    ASSERT_TRUE(sim.WaitForLog("/big?n=1."));  // the request line
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sim.LogLines(answerLine).empty()) << "logged before the client read anything";
    EXPECT_GT(reader.ReceiveBytes(SIZE_MAX, 60000ms), kSize + 1);  // all of it, then the close
    EXPECT_TRUE(sim.WaitForLog(answerLine));

    Connection quitter(sim.Port(), 4096);
    ASSERT_TRUE(quitter.Send(Get("/big?n=2")));
    ASSERT_TRUE(sim.WaitForLog("/big?n=2."));
    std::this_thread::sleep_for(200ms);
    quitter.Abort();
    std::this_thread::sleep_for(300ms);
    ExpectAlive(sim);
    ASSERT_TRUE(sim.WaitForLog("/data returns 200(OK)"));
    EXPECT_EQ(sim.LogLines(answerLine).size(), 1u) << sim.Log();
    EXPECT_TRUE(sim.LogLines("returns 500").empty()) << sim.Log();
}

// A client that resets while its proxied call waits gets no proxy log line
// once the target answers, and no 500 line either.
TEST(Faults, ClientThatResetsDuringAProxiedCallLogsNoAnswer) {
    TargetServer target([](const ReceivedRequest&) { return TargetReply{TargetServer::Reply(200, "late"), 500ms}; });
    auto files = kData;
    files["simulator.key"] = "MODULES=proxy, json\n";
    files["proxy.key"] = "api=" + target.Url();
    Simulator sim({.files = files});

    Connection client(sim.Port());
    ASSERT_TRUE(client.Send(Get("/api/slow")));
    ASSERT_TRUE(target.WaitForRequests(1));
    client.Abort();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (target.Answered() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(target.Answered(), 1u);
    std::this_thread::sleep_for(300ms);
    ExpectAlive(sim);
    ASSERT_TRUE(sim.WaitForLog("/data returns 200(OK)"));
    EXPECT_TRUE(sim.LogLines("/api/slow returns").empty()) << sim.Log();
    EXPECT_TRUE(sim.LogLines("returns 500").empty()) << sim.Log();
}

TEST(Faults, ProxiedFieldsCostTheSameHoweverManyConnectionNames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers change what each step costs; the plain build compares the costs";
#endif
    // A request whose Connection header names thousands of fields beside
    // thousands of other fields: comparing every field with every name made
    // it cost many times what the same bytes cost with one name.
    TargetServer target([](const ReceivedRequest&) { return TargetReply{TargetServer::Reply(200, "{\"ok\":1}")}; });
    Simulator sim({.files = {{"proxy.key", "p=" + target.Url()}}});
    std::string fields;
    for (int i = 0; fields.size() < 30000; ++i) fields += "X" + std::to_string(100000 + i) + ": v\r\n";
    auto request = [&](bool manyNames) {
        std::string names = "keep-alive";
        for (int i = 0; names.size() < 30000; ++i) names += (manyNames ? ",n" : "-n") + std::to_string(100000 + i);
        return "GET /p/a HTTP/1.1\r\nHost: a\r\nConnection: " + names + "\r\n" + fields + "\r\n";
    };
    auto cost = [&](const std::string& bytes) {
        double before = CpuSeconds(sim.Pid());
        for (int i = 0; i < 4; ++i) {
            Connection c(sim.Port());
            c.Send(bytes);
            EXPECT_EQ(c.Receive("{\"ok\":1}").rfind("HTTP/1.1 200 ", 0), 0u);
        }
        return CpuSeconds(sim.Pid()) - before;
    };
    double one = cost(request(false));
    double many = cost(request(true));
    EXPECT_LT(many, 3 * one + 0.2) << many << " s against " << one << " s";
}

// The request and answer lines show the URL and the decoded path: line breaks
// and terminal controls that a client puts there must not forge lines in the
// day's file or reach the operator's terminal. They show as percent escapes
// of their UTF-8 bytes; other text stays as it was.
TEST(Faults, RequestTextCannotForgeLogLinesOrDriveTheTerminal) {
    TargetServer target([](const ReceivedRequest&) { return TargetReply{TargetServer::Reply(200, "{}")}; });
    auto files = kData;
    files["proxy.key"] = "relay=" + target.Url();
    Simulator sim({.files = files});
    struct Case {
        std::string target;  // as on the request line
        std::string logged;  // the start of its answer line's message
    };
    const std::vector<Case> cases = {
        {"/x%0AFORGED", "/x%0AFORGED returns 404(NotFound)"},
        {"/x%0D%0A%5B00:00:00.000%5D%20INFO%09%5B1%5D%20127.0.0.1%20JsonFileModule%20GET%20/y.",
         "/x%0D%0A[00:00:00.000] INFO%09[1] 127.0.0.1 JsonFileModule GET /y. returns 404(NotFound)"},
        {"/x%1B%5B2J%1B%5D0;title%07%7F", "/x%1B[2J%1B]0;title%07%7F returns 404(NotFound)"},
        // C1 controls, escaped or raw in the target; U+00A0 is none.
        {"/x%C2%9B2J%C2%80%C2%A0", "/x%C2%9B2J%C2%80\xC2\xA0 returns 404(NotFound)"},
        {"/raw\xC2\x9B"
         "2J\xC2\x9F\xC2\xA0",
         "/raw%C2%9B2J%C2%9F\xC2\xA0 returns 404(NotFound)"},
        // A literal "%" and a "+" stay as the decoding gives them.
        {"/100%25+off", "/100% off returns 404(NotFound)"},
        {"/relay/%1B%5B2J%0A", "/relay/%1B[2J%0A returns 200(OK)"},
    };
    for (const auto& c : cases) {
        std::string raw = RawExchange(sim.Port(), Get(c.target, "Connection: close\r\n"));
        EXPECT_EQ(raw.substr(0, 12), c.logged.find("200(OK)") != std::string::npos ? "HTTP/1.1 200" : "HTTP/1.1 404")
            << c.target;
        EXPECT_TRUE(sim.WaitForLog(" GET " + c.logged)) << c.target << "\n" << sim.Log();
    }
    // The raw C1 control of the request line's URL is escaped there too.
    EXPECT_EQ(sim.LogLines("Tarnhost GET http://127.0.0.1/raw%C2%9B2J%C2%9F\xC2\xA0.").size(), 1u) << sim.Log();
    std::string log = sim.Log();
    ExpectWholeLines(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * static_cast<long>(cases.size())) << log;
    auto expectNoControls = [](const std::string& text, const char* where) {
        for (unsigned c = 0; c < 0x20; ++c) {
            // The line's own tab and line feed; the terminal shows each line feed as CR LF.
            if (c == '\t' || c == '\n' || (c == '\r' && std::string_view(where) == "terminal")) continue;
            EXPECT_EQ(text.find(static_cast<char>(c)), std::string::npos) << where << ": " << c;
        }
        EXPECT_EQ(text.find('\x7F'), std::string::npos) << where;
        for (unsigned c = 0x80; c <= 0x9F; ++c) {
            EXPECT_EQ(text.find(std::string{'\xC2', static_cast<char>(c)}), std::string::npos) << where << ": " << c;
        }
    };
    expectNoControls(log, "file");
    expectNoControls(sim.Output(), "terminal");
}

TEST(Faults, ThreadsThatCannotStartLeaveThePoolServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process when memory runs out";
#endif
    // With no room for one more thread's stack (a limit on address space, or
    // on tasks), a burst of requests asks the pool for threads it cannot
    // start. The failure ended the thread that hands requests to the pool:
    // nothing was answered again.
    TargetServer target([](const ReceivedRequest&) { return TargetReply{TargetServer::Reply(200, "late"), 200ms}; });
    Simulator sim(
        {.files = {{"data.json", "{\"ok\":1}"}, {"proxy.key", "slow=" + target.Url()}}, .env = {"MALLOC_ARENA_MAX=2"}});
    // The pool's one thread first makes what a proxied call keeps per thread:
    // memory for it may be short later, and glibc ends the process when it
    // cannot note a thread's destructors.
    ASSERT_EQ(sim.Get("/slow").status, 200);
    // Room for the requests' memory, not for one more thread's stack (8 MiB).
    long mapped = StatusKilobytes(sim.Pid(), "VmSize:");
    ASSERT_GT(mapped, 0);
    LowerLimit(sim.Pid(), RLIMIT_AS, static_cast<rlim_t>(mapped + 6 * 1024) * 1024);
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<Connection>(sim.Port()));
    for (auto& client : clients) client->Send(Get("/data", "Connection: close\r\n"));
    // The threads there are answer them all, one after another.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t answered = 0;
    std::string others;
    for (auto& client : clients) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::string answer = client->Receive("{\"ok\":1}", std::max(left, 1ms));
        if (answer.rfind("HTTP/1.1 200 ", 0) == 0) {
            ++answered;
        } else {
            others += "[" + answer.substr(0, 80) + "]";
        }
    }
    EXPECT_EQ(answered, clients.size()) << others;
    // Every thread there is waits on the target, each asking for a thread in
    // its stead that cannot start: the request queued behind them is answered
    // when they come back.
    clients.clear();
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Connection>(sim.Port()));
    for (auto& client : clients) client->Send(Get("/slow", "Connection: close\r\n"));
    ASSERT_TRUE(target.WaitForRequests(2))
        << sim.Output().substr(sim.Output().size() - std::min<std::size_t>(sim.Output().size(), 2000));
    ExpectAlive(sim);
    for (auto& client : clients) {
        std::string answer = client->Receive("late");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    }
}
