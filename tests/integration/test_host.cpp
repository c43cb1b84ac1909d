// Start-up, exit codes, the log and the HTTP behaviour of the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include "Simulator.h"

using namespace Testing;

namespace {

// A listening socket on every interface, to make a port taken.
class PortHolder {
public:
    PortHolder() {
        // Another test may bind the free port first: take the next one then.
        for (;;) {
            // FreePort only names a port and does not reserve it, so it can be gone by the time of
            // the bind.
            port_ = FreePort();
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            // The constructor returns only once both calls have succeeded, so an existing
            // PortHolder always owns a listening socket. After a failure the socket is closed and
            // a new port is tried.
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0) return;
            ::close(fd_);
        }
    }
    ~PortHolder() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int port_;
    int fd_;
};

}  // namespace

TEST(Startup, LinesInOrderAndLogFileCreated) {
    Simulator sim;
    std::string out = sim.Output();
    auto loaded =
        out.find("Loaded module(s): Command, Proxy, Restful, WebService, JsonBase64Upload, JsonFile, PostFile");
    auto allowed = out.find("Allowed http method(s): DELETE, GET, OPTIONS, PATCH, POST, PUT");
    auto runs = out.find("\r\n\r\nTarnhost runs on http://*:" + std::to_string(sim.Port()) + "\r\n");
    auto press = out.find("Press [Ctrl-C] to stop...");
    ASSERT_NE(loaded, std::string::npos) << out;
    ASSERT_NE(allowed, std::string::npos) << out;
    ASSERT_NE(runs, std::string::npos) << out;
    ASSERT_NE(press, std::string::npos) << out;
    EXPECT_LT(loaded, allowed);
    EXPECT_LT(allowed, runs);
    EXPECT_LT(runs, press);
    EXPECT_TRUE(sim.Files().Exists(".log"));
    EXPECT_TRUE(sim.Files().Exists(sim.LogPath().substr(sim.Dir().size() + 1)));
    EXPECT_EQ(sim.Log(), "");
}

TEST(Startup, SettingsChooseModulesAndMethods) {
    Simulator sim({.files = {{"simulator.key",
                              "\xEF\xBB\xBFMODULES = json; Json ; web service\r\n"
                              " DISALLOWMETHODS=post,,options\n"}}});
    EXPECT_TRUE(sim.WaitForOutput("Loaded module(s): JsonFile, JsonFile\r\n"));
    EXPECT_TRUE(sim.WaitForOutput("Allowed http method(s): GET\r\n"));
    auto r = sim.Request("OPTIONS", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Allow"), "GET");
}

TEST(Startup, PortFromArgumentOrSettingsWithRangeRule) {
    int free = FreePort();
    std::string p = std::to_string(free);
    // "+p" with blanks is an argument that reads as a number.
    Simulator a({.files = {{"simulator.key", "PORT=1"}}, .args = {" +" + p + " "}});
    // The argument wins over PORT=1 in the settings file.
    EXPECT_TRUE(a.WaitForOutput("runs on http://*:" + p + "\r\n"));
    EXPECT_EQ(Http("OPTIONS", "http://127.0.0.1:" + p + "/").status, 200);

    int other = FreePort();
    // The argument is no number, so the settings decide. Neither the unreadable "abc" nor the
    // out-of-range 70000 on the later lines may displace the valid port on the first.
    Simulator b({.files = {{"simulator.key", "port = " + std::to_string(other) + "\nPORT=abc\nPORT=70000\n"}},
                 .args = {"nonsense"}});
    EXPECT_TRUE(b.WaitForOutput("runs on http://*:" + std::to_string(other) + "\r\n"));
}

TEST(Startup, PortOutOfRangeBecomes8080) {
    // 8080 may be in use on the machine: either line names 8080.
    for (std::string arg : {"0", "-5", "70000"}) {
        // Readiness is not awaited because the process may give up at once when 8080 is in use.
        Simulator sim({.args = {arg}, .waitReady = false});
        EXPECT_TRUE(sim.WaitForOutput("runs on http://*:8080\r\n", 5000ms) ||
                    sim.WaitForOutput("Cannot start Tarnhost in port 8080, maybe it has been occupied."))
            << sim.Output();
    }
}

TEST(ExitCodes, CtrlCAndCtrlBackslashEndWithZero) {
    // These are the bytes a terminal receives for Ctrl-C and Ctrl-\. Each ends the process, so
    // each needs a simulator of its own.
    for (std::string key : {"\x03", "\x1c"}) {
        Simulator sim;
        sim.SendKeys(key);
        EXPECT_EQ(sim.WaitExit(), 0);
    }
}

TEST(ExitCodes, OtherKeysAreIgnored) {
    Simulator sim;
    sim.SendKeys("abc\n");
    // Gives the process time to read the keys; without the pause Running() could be true simply
    // because nothing had been handled yet.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(sim.Running());
    EXPECT_EQ(sim.Request("OPTIONS", "/").status, 200);
}

TEST(ExitCodes, PortTakenGives254) {
    PortHolder holder;
    // Declared after the holder and therefore destroyed before it, so the port stays taken for the
    // simulator's whole life.
    Simulator sim({.args = {std::to_string(holder.Port())}, .waitReady = false});
    EXPECT_EQ(sim.WaitExit(), 254);
    // The terminal's last output may still be on its way after the exit.
    EXPECT_TRUE(sim.WaitForOutput("Cannot start Tarnhost in port " + std::to_string(holder.Port()) +
                                  ", maybe it has been occupied."))
        << sim.Output();
    // The modules are loaded and their methods listed before the port is tried, so this line
    // appears even in a failed start.
    EXPECT_NE(sim.Output().find("Allowed http method(s): "), std::string::npos);
}

TEST(ExitCodes, NoTerminalGives255) {
    ScratchFolder dir;
    int code;
    std::string output;
    // Another test may take the free port first; 254 then, so try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::tie(code, output) = RunWithoutTerminal(dir.Path(), {std::to_string(FreePort())});
        if (code != 254) break;
    }
    EXPECT_EQ(code, 255);
    auto press = output.find("Press [Ctrl-C] to stop...\n");
    auto unhandled = output.find("Unhandled exception: ");
    ASSERT_NE(press, std::string::npos) << output;
    ASSERT_NE(unhandled, std::string::npos) << output;
    EXPECT_LT(press, unhandled);
    // The line says what to do instead.
    EXPECT_NE(output.find("not a terminal; run tarnwick in a terminal, or under script -qec", unhandled),
              std::string::npos)
        << output;
}

TEST(ExitCodes, UnderScriptWithoutTerminalRunsUntilShutdown) {
    // The README's recipe for a CI job: script gives the program a terminal.
    ScratchFolder dir;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = FreePort();
        auto run = std::async(std::launch::async, [&] {
            return RunWithoutTerminal(dir.Path(),
                                      {"-qec", std::string(TARNWICK_BINARY) + " " + std::to_string(port), "/dev/null"},
                                      20000ms, "script");
        });
        HttpResponse shutdown;
        while (shutdown.status != 200 && run.wait_for(100ms) != std::future_status::ready)
            shutdown = Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/@shutdown");
        auto [code, output] = run.get();
        if (code == 254) continue;  // another test took the free port first
        EXPECT_EQ(shutdown.status, 200) << output;
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("Press [Ctrl-C] to stop..."), std::string::npos) << output;
        return;
    }
    FAIL() << "no free port";
}

TEST(ExitCodes, LogFolderBlockedGives255) {
    ScratchFolder dir;
    dir.Write(".log", "a file where the folder should be");
    auto [code, output] = RunWithoutTerminal(dir.Path(), {std::to_string(FreePort())});
    EXPECT_EQ(code, 255);
    EXPECT_NE(output.find("Unhandled exception: "), std::string::npos) << output;
    EXPECT_EQ(output.find("Loaded module(s)"), std::string::npos) << output;
}

TEST(Log, LineFormat) {
    Simulator sim({.files = {{"simulator.key", "MODULES=command"}}});  // takes no plain path
    auto r = sim.Request("get", "/a%20b+c?x=1");
    EXPECT_EQ(r.status, 406);
    ASSERT_TRUE(sim.WaitForLog("returns 406"));
    auto lines = sim.LogLines();
    ASSERT_EQ(lines.size(), 2u) << sim.Log();
    std::regex format(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO\t\[\d+\] 127\.0\.0\.1 Tarnhost GET (.*)\.)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    // The request line keeps the URL as it was sent, with its escapes and query.
    EXPECT_EQ(m[1], "http://127.0.0.1:" + std::to_string(sim.Port()) + "/a%20b+c?x=1");
    ASSERT_TRUE(std::regex_match(lines[1], m, format)) << lines[1];
    // The answer line shows the decoded path without the query: "%20" and "+" both become blanks.
    // "406 NotAcceptable - No module can handle this request." is 54 characters without its
    // newline.
    EXPECT_EQ(m[1], "/a b c returns 406(NotAcceptable), 54 chars of text/plain");
    // Standard output shows the same lines.
    EXPECT_TRUE(sim.WaitForOutput(lines[1]));
}

TEST(Log, StartAppendsToAnExistingDayFile) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    // The name must be the one the simulator picks for today, so it is built from local time, not
    // UTC.
    std::strftime(name, sizeof name, ".log/%Y-%m-%d.log", &tm);
    Simulator sim({.files = {{name, "earlier line\n"}}});
    sim.Get("/one");
    ASSERT_TRUE(sim.WaitForLog("/one returns"));
    // The "[" directly after the old text shows that the new entry was appended behind it and
    // nothing was cut off or inserted.
    EXPECT_EQ(sim.Log().rfind("earlier line\n[", 0), 0u) << sim.Log();
}

TEST(Log, DayFileSwitchesAtLocalMidnight) {
    // A zone whose local midnight comes two seconds after start-up.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    long secondsToday = utc.tm_hour * 3600L + utc.tm_min * 60L + utc.tm_sec;
    // At 10:00:00 UTC secondsToday is 36000 and the offset 86398 - 36000 = 50398, which puts local
    // time at 86398 seconds, or 23:59:58.
    long offset = 86400 - 2 - secondsToday;  // local = UTC + offset, so local time is 23:59:58
    // POSIX TZ offsets are west-positive and at most 24:59:59.
    long west = -offset;
    while (west > 24 * 3600) west -= 86400;
    while (west < -24 * 3600) west += 86400;
    char tz[64];
    // The sign is the reverse of the usual one: an offset of 50398 gives west = -50398 and the
    // text "TZ=XXX-13:59:58", a zone ahead of UTC.
    std::snprintf(tz, sizeof tz, "TZ=XXX%c%02ld:%02ld:%02ld", west < 0 ? '-' : '+', std::labs(west) / 3600,
                  std::labs(west) % 3600 / 60, std::labs(west) % 60);
    Simulator sim({.env = {tz}});
    // The test process takes the same zone, skipping the three characters "TZ=", so that both
    // sides agree on the local day when LogPath is asked for.
    setenv("TZ", tz + 3, 1);
    tzset();
    std::string before = sim.LogPath();
    sim.Get("/before");
    ASSERT_TRUE(sim.WaitForLog("/before returns"));
    // Midnight comes two seconds after `now` was read, so 2.5 seconds of sleep are enough to pass
    // it.
    std::this_thread::sleep_for(2500ms);
    std::string after = sim.LogPath();
    ASSERT_NE(before, after);
    sim.Get("/after");
    ASSERT_TRUE(sim.WaitForLog("/after returns"));
    std::string oldText = sim.Files().Read(before.substr(sim.Dir().size() + 1));
    EXPECT_NE(oldText.find("/before returns"), std::string::npos);
    EXPECT_EQ(oldText.find("/after"), std::string::npos);
    // The zone belongs to the whole process and would otherwise carry over into later tests.
    unsetenv("TZ");
    tzset();
}

TEST(Http, LowerCaseMethodReachesTheModules) {
    Simulator sim({.files = {{"simulator.key", "MODULES=command"}}});  // takes no plain path
    auto r = sim.Request("get", "/nothing");
    // 406 and not 405: "get" passed the method test as GET, and only then did no module want the
    // path.
    EXPECT_EQ(r.status, 406);
    EXPECT_TRUE(sim.WaitForLog("Tarnhost GET /nothing returns 406"));
}

TEST(Http, HeadAnswerHasNoBody) {
    Simulator sim;
    std::string raw = RawExchange(sim.Port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 405", 0), 0u) << raw;
    // "405 MethodNotAllowed - No module support 'HEAD' method." has 55 characters and a newline,
    // 56 in all. The length is announced although the body is left out.
    EXPECT_NE(raw.find("Content-Length: 56"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST(Http, ExpectContinueIsAnswered) {
    Simulator sim;
    // The body is sent along without waiting for the interim answer, which the server must give
    // all the same.
    std::string raw = RawExchange(sim.Port(),
                                  "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                                  "Connection: close\r\n\r\nabc");
    EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << raw;
    // The body sent after the interim answer reaches the post-file module.
    EXPECT_NE(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
    EXPECT_EQ(sim.Files().Read("x.post.txt"), "abc");
}

TEST(Http, PipelinedRequestsAnsweredInOrder) {
    Simulator sim;
    std::string raw = RawExchange(sim.Port(),
                                  "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "OPTIONS /second HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "DELETE /third HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto a = raw.find("HTTP/1.1 404");  // the JSON module's answer for a missing file
    auto b = raw.find("HTTP/1.1 200");
    // Searching from b makes a hit lie behind the second answer, so only a and b still have to be
    // compared below. DELETE is an allowed method, but no module takes /third, hence 406.
    auto c = raw.find("HTTP/1.1 406", b);
    ASSERT_NE(a, std::string::npos) << raw;
    ASSERT_NE(b, std::string::npos) << raw;
    ASSERT_NE(c, std::string::npos) << raw;
    EXPECT_LT(a, b);
}

TEST(Http, Http10AndConnectionCloseAreHonoured) {
    Simulator sim;
    // HTTP/1.0 closes after the answer unless the client asks otherwise, and the answer repeats
    // the client's version.
    std::string raw = RawExchange(sim.Port(), "OPTIONS / HTTP/1.0\r\n\r\n", 5000ms);
    EXPECT_EQ(raw.rfind("HTTP/1.0 200", 0), 0u) << raw;
    // The server closed the connection: RawExchange returned before its time-out.
}

TEST(Http, MalformedRequestAnswered400WithoutDispatch) {
    Simulator sim;
    // Three different faults: no proper request line, a header without a colon, and a length that
    // is not a number.
    for (const std::string& bad : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
                                   std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n")}) {
        std::string raw = RawExchange(sim.Port(), bad);
        EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
    }
    // Leaves time for a late log line; an empty log then shows that none of the three reached the
    // dispatch.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.Log(), "");
}

TEST(Http, OversizedHeadersAnswered431) {
    Simulator sim;
    std::string raw =
        RawExchange(sim.Port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 431", 0), 0u) << raw.substr(0, 100);
}

TEST(Http, ClientGoingAwayCostsOnlyItsRequest) {
    Simulator sim;
    // Announces 100 bytes, sends 3 and gives up after 50 ms, while the server still waits for the
    // rest.
    RawExchange(sim.Port(), "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", 50ms);
    // With a time-out of zero the client does not stay for the answer.
    RawExchange(sim.Port(), "GET /y HTTP/1.1\r\nHost: x\r\n\r\n", 0ms);
    // 404 is the normal answer for a missing file, so the server still works after both
    // departures.
    EXPECT_EQ(sim.Get("/z").status, 404);
}

TEST(Startup, ModuleNamesFromSettings) {
    struct Case {
        std::string modules;
        std::string loaded;
        std::string allowed;
    } cases[] = {
        {"json", "JsonFile", "GET, OPTIONS, POST"},
        {"JsonFileModule, JSONFILE", "JsonFile, JsonFile", "GET, OPTIONS, POST"},
        {"Json Module; web service", "Command, Proxy, Restful, WebService, JsonBase64Upload, JsonFile, PostFile",
         "DELETE, GET, OPTIONS, PATCH, POST, PUT"},
        {"rest, restful", "Command, Proxy, Restful, WebService, JsonBase64Upload, JsonFile, PostFile",
         "DELETE, GET, OPTIONS, PATCH, POST, PUT"},
        {"proxy, json, proxy", "Proxy, JsonFile", "DELETE, GET, OPTIONS, PATCH, POST, PUT"},
        {"asmx, postfile, command, jsonbase64upload", "WebService, PostFile, Command, JsonBase64Upload",
         "GET, OPTIONS, POST"},
        {"webservice, jsonfile", "WebService, JsonFile", "GET, OPTIONS, POST"},
    };
    for (const auto& c : cases) {
        Simulator sim({.files = {{"simulator.key", "MODULES=" + c.modules}}});
        EXPECT_TRUE(sim.WaitForOutput("Loaded module(s): " + c.loaded + "\r\n", 100ms)) << c.modules << sim.Output();
        EXPECT_TRUE(sim.WaitForOutput("Allowed http method(s): " + c.allowed + "\r\n", 100ms)) << c.modules;
    }
}

namespace {

bool WaitForTerminal(const Simulator& sim, bool changed) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto t = sim.TerminalSettings()) {
            bool echoOff = !(t->c_lflag & ECHO), canonicalOff = !(t->c_lflag & ICANON), flowOff = !(t->c_iflag & IXON);
            if (changed ? (echoOff && canonicalOff && flowOff) : (!echoOff && !canonicalOff && !flowOff)) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

// Ctrl-S in the terminal does not stop the simulator: flow control is off
// while it runs, so the log's writes to the terminal never wait for Ctrl-Q.
TEST(Console, CtrlSDoesNotStopRequests) {
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}}});
    ASSERT_TRUE(WaitForTerminal(sim, true));
    sim.SendKeys("\x13");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sim.Get("/data?n=" + std::to_string(i), {.timeoutMs = 5000}).status, 200);
    EXPECT_TRUE(sim.WaitForOutput("/data?n=19"));
    sim.SendKeys("\x11");
}

// Every way out leaves the terminal as it was found: echo, line editing and
// flow control back on.
TEST(Console, EveryExitRestoresTheTerminal) {
    struct Case {
        const char* name;
        std::function<void(Simulator&)> leave;
        std::optional<int> code;
    };
    std::vector<Case> cases = {
        {"Ctrl-C", [](Simulator& s) { s.SendKeys("\x03"); }, 0},
        {"Ctrl-\\", [](Simulator& s) { s.SendKeys("\x1c"); }, 0},
        {"@shutdown", [](Simulator& s) { s.Get("/@shutdown"); }, 0},
        // A crash (an abort; a fault takes the same road, but sanitizer builds
        // report it): the code may be a sanitizer's.
        {"SIGABRT", [](Simulator& s) { s.Signal(SIGABRT); }, std::nullopt},
    };
    // Every other signal whose default ends the process ends it as that
    // signal, as the shell would see it without the simulator's cleanup.
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGTRAP,
                    SIGSYS, SIGRTMIN, SIGRTMAX}) {
        cases.push_back({strsignal(sig), [sig](Simulator& s) { s.Signal(sig); }, 128 + sig});
    }
    for (const auto& c : cases) {
        Simulator sim;
        ASSERT_TRUE(WaitForTerminal(sim, true)) << c.name;
        c.leave(sim);
        auto code = sim.WaitExit();
        ASSERT_TRUE(code.has_value()) << c.name;
        if (c.code) {
            EXPECT_EQ(*code, *c.code) << c.name;
        }
        EXPECT_TRUE(WaitForTerminal(sim, false)) << c.name;
    }
}

// Ctrl-Z hands the shell its terminal as it was found before the process
// stops; "fg" gives ours back. A stop that cannot be caught (SIGSTOP) leaves
// our settings while stopped, and "fg" sets them again after the shell put
// its own back. What the shell or the user set while the process was stopped
// is what the exit leaves.
TEST(Console, StopAndContinueHandTheTerminalOver) {
    struct Case {
        const char* name;
        std::function<void(Simulator&)> stop;
        bool caught;
    };
    const Case cases[] = {
        {"Ctrl-Z", [](Simulator& s) { s.SendKeys("\x1a"); }, true},
        {"SIGTSTP", [](Simulator& s) { s.Signal(SIGTSTP); }, true},
        {"SIGSTOP", [](Simulator& s) { s.Signal(SIGSTOP); }, false},
    };
    for (const auto& c : cases) {
        Simulator sim({.files = {{"data.json", "{\"ok\":1}"}}, .jobControl = true});
        ASSERT_TRUE(WaitForTerminal(sim, true)) << c.name;
        std::optional<bool> echoCtl;
        // The first time the shell puts its settings back with one the user
        // changed; the second time nobody touches the terminal.
        for (bool shellSetsItsOwn : {true, false}) {
            c.stop(sim);
            ASSERT_TRUE(sim.WaitStopped()) << c.name;
            auto stopped = sim.TerminalSettings();
            ASSERT_TRUE(stopped);
            bool asFound = (stopped->c_lflag & ECHO) && (stopped->c_lflag & ICANON) && (stopped->c_iflag & IXON);
            EXPECT_EQ(asFound, c.caught) << c.name << (shellSetsItsOwn ? "" : ", second stop");
            if (shellSetsItsOwn) {
                termios shell = *stopped;
                shell.c_lflag |= ECHO | ICANON;
                shell.c_iflag |= IXON;
                shell.c_lflag ^= ECHOCTL;
                echoCtl = shell.c_lflag & ECHOCTL;
                ASSERT_TRUE(sim.SetTerminalSettings(shell));
            }
            sim.Foreground();
            ASSERT_TRUE(WaitForTerminal(sim, true)) << c.name;
        }
        EXPECT_EQ(sim.Get("/data").status, 200) << c.name;
        sim.SendKeys("\x03");
        EXPECT_EQ(sim.WaitExit(), 0) << c.name;
        EXPECT_TRUE(WaitForTerminal(sim, false)) << c.name;
        auto left = sim.TerminalSettings();
        ASSERT_TRUE(left);
        EXPECT_EQ(static_cast<bool>(left->c_lflag & ECHOCTL), echoCtl) << c.name;
    }
}

// Started straight in a terminal (a terminal window's or ssh's own command),
// the process has no shell to stop for, and Ctrl-Z does not stop it: it goes
// on with its settings.
TEST(Console, CtrlZWithoutAShellLeavesOurSettings) {
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}}});
    ASSERT_TRUE(WaitForTerminal(sim, true));
    sim.SendKeys("\x1a");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sim.Get("/data").status, 200);
    auto t = sim.TerminalSettings();
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->c_lflag & (ECHO | ICANON));
    EXPECT_FALSE(t->c_iflag & IXON);
}

// Signals ignored when the process starts (nohup, a background job of a
// shell without job control) stay ignored; the others still work.
TEST(Console, SignalsIgnoredAtTheStartStayIgnored) {
    Simulator sim({.files = {{"data.json", "{\"ok\":1}"}}, .ignoredSignals = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1}});
    ASSERT_TRUE(WaitForTerminal(sim, true));
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1}) sim.Signal(sig);
    sim.SendKeys("\x03\x1c");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(sim.Running());
    EXPECT_EQ(sim.Get("/data").status, 200);
    sim.Signal(SIGUSR2);
    EXPECT_EQ(sim.WaitExit(), 128 + SIGUSR2);
    EXPECT_TRUE(WaitForTerminal(sim, false));
}
