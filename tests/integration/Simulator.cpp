#include "Simulator.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "AsciiCase.h"

namespace fs = std::filesystem;

namespace Testing {

namespace {

// libcurl may call this many times for one body, and a return value other than the byte count
// aborts the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Gets one header line per call, line end included. A status line starts a fresh list, so only the
// headers of the last answer remain.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    auto* headers = static_cast<Headers*>(user);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new answer (after 100 Continue or a redirect)
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        headers->emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

struct ReadState {
    const std::string* body;
    std::size_t offset = 0;
};

// Hands out the body in pieces no larger than curl's buffer. Once offset reaches the end, take is
// 0, which tells curl that the body is complete.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
    auto* state = static_cast<ReadState*>(user);
    std::size_t left = state->body->size() - state->offset;
    std::size_t take = std::min(left, size * n);
    std::memcpy(buffer, state->body->data() + state->offset, take);
    state->offset += take;
    return take;
}

std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// A file that cannot be opened yields an empty string, so WaitForLog can poll before the log
// exists.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::optional<std::string> HttpResponse::Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoreAsciiCase(n, name)) return v;
    }
    return std::nullopt;
}

HttpResponse Http(const std::string& method, const std::string& url, const HttpOptions& options) {
    HttpResponse result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : options.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    ReadState state{options.body ? &*options.body : nullptr};
    if (options.body) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &state);
        if (options.chunked) {
            list = curl_slist_append(list, "Transfer-Encoding: chunked");
        } else {
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
        }
        bool hasExpect = false;
        for (const auto& h : options.headers) hasExpect |= EqualsIgnoreAsciiCase(h.first, "Expect");
        if (!hasExpect) list = curl_slist_append(list, "Expect:");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    } else {
        result.error = curl_easy_strerror(rc);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Simulator::Simulator(SimulatorOptions options) {
    for (const auto& [name, content] : options.files) dir_.Write(name, content);
    std::string binary = options.testHost ? TARNWICK_TESTHOST : TARNWICK_BINARY;
    if (!options.args.empty()) {
        try {
            port_ = std::stoi(options.args[0]);
        } catch (...) {
            port_ = 0;
        }
        Launch(binary, options.args, options);
        if (options.waitReady && !WaitForOutput("Press [Ctrl-C] to stop...")) {
            throw std::runtime_error("The simulator did not start:\n" + Output());
        }
        return;
    }
    // A free port can be taken by a parallel test before the child binds it:
    // try another one then.
    for (int attempt = 0;; ++attempt) {
        port_ = FreePort();
        Launch(binary, {std::to_string(port_)}, options);
        if (!options.waitReady) return;
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            std::string out = Output();
            if (out.find("Press [Ctrl-C] to stop...") != std::string::npos) return;
            if (out.find("Cannot start Tarnhost") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        if (attempt == 4 || Output().find("Cannot start Tarnhost") == std::string::npos) {
            throw std::runtime_error("The simulator did not start:\n" + Output());
        }
        WaitExit();
        Reset();
    }
}

namespace {

// What a job-control shell does for one foreground job, and nothing else: it
// gives the job a process group of its own and the terminal, takes the
// terminal back when the job stops, and on "fg" hands it over again and
// continues the job. It leaves the terminal's settings alone. It ends with
// the job's exit code as a shell shows it. Runs in the forked child: system
// calls only.
[[noreturn]] void StandInShell(const char* binary, char* const* argv, int commands, int events) {
    ::signal(SIGTTOU, SIG_IGN);  // the terminal changes hands from outside the foreground
    pid_t job = ::fork();
    if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::execv(binary, argv);
        _exit(121);
    }
    ::setpgid(job, job);
    if (::write(events, &job, sizeof job) != sizeof job) _exit(122);
    for (;;) {
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) != job) {
            if (errno == EINTR) continue;
            _exit(122);
        }
        if (!WIFSTOPPED(status)) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        char stopped = 'S';
        char fg = 0;
        if (::write(events, &stopped, 1) != 1 || ::read(commands, &fg, 1) != 1) _exit(123);
        ::tcsetpgrp(STDIN_FILENO, job);
        ::kill(-job, SIGCONT);
    }
}

// Reads exactly n bytes within the time; false when they do not come.
bool ReadWithin(int fd, void* data, std::size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto* at = static_cast<char*>(data);
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t got = ::read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

void Simulator::Launch(const std::string& binary, std::vector<std::string> args, const SimulatorOptions& options) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int commands[2] = {-1, -1}, events[2] = {-1, -1};
    if (options.jobControl && (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        if (::chdir(dir_.Path().c_str()) != 0) _exit(120);
        for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
        for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
        if (options.jobControl) StandInShell(binary.c_str(), argv.data(), commands[0], events[1]);
        ::execv(binary.c_str(), argv.data());
        _exit(121);
    }
    if (options.jobControl) {
        ::close(commands[0]);
        ::close(events[1]);
        shellCommands_ = commands[1];
        shellEvents_ = events[0];
        pid_t job = -1;
        if (!ReadWithin(shellEvents_, &job, sizeof job, 10s)) {
            throw std::runtime_error("the stand-in shell did not start");
        }
        jobPid_ = job;
    }
    drainer_ = std::thread([this] { Drain(); });
}

void Simulator::Reset() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    for (int* fd : {&shellCommands_, &shellEvents_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    jobPid_ = -1;
    if (drainer_.joinable()) drainer_.join();
    std::lock_guard lock(outputMutex_);
    output_.clear();
    exitCode_.reset();
    pid_ = -1;
}

Simulator::~Simulator() {
    if (jobPid_ > 0 && !exitCode_) ::kill(jobPid_, SIGKILL);
    if (pid_ > 0 && !exitCode_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The drainer's read ends once the process is gone; closing the terminal
    // under a running read would race with it.
    if (drainer_.joinable()) drainer_.join();
    if (master_ >= 0) ::close(master_);
    for (int fd : {shellCommands_, shellEvents_}) {
        if (fd >= 0) ::close(fd);
    }
}

// Runs on the drainer thread. On Linux a read on the master side fails with EIO once the child's
// side is closed, so an error ends the loop just as 0 does. Reading all the time also keeps the
// child from blocking on a full terminal buffer.
void Simulator::Drain() {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(outputMutex_);
        output_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Simulator::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

HttpResponse Simulator::Request(const std::string& method, const std::string& path, const HttpOptions& options) const {
    return Http(method, Url(path), options);
}

HttpResponse Simulator::Post(const std::string& path, const std::string& body, const std::string& contentType,
                             HttpOptions options) const {
    options.body = body;
    if (!contentType.empty()) options.headers.emplace_back("Content-Type", contentType);
    return Request("POST", path, options);
}

std::string Simulator::Output() const {
    std::lock_guard lock(outputMutex_);
    return output_;
}

// Checks at least once, even with a zero timeout, and searches all output since the launch, so
// text printed before the call matches too.
bool Simulator::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (Output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The date is worked out at each call, so the path changes at midnight even while the child runs.
std::string Simulator::LogPath() const { return dir_.Path() + "/.log/" + Today() + ".log"; }

std::string Simulator::Log() const { return ReadWhole(LogPath()); }

bool Simulator::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (Log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::vector<std::string> Simulator::LogLines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

void Simulator::SendKeys(const std::string& keys) const {
    if (::write(master_, keys.data(), keys.size()) < 0) throw std::runtime_error("cannot write to the terminal");
}

std::optional<termios> Simulator::TerminalSettings() const {
    const char* name = ::ptsname(master_);
    if (!name) return std::nullopt;
    int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios t{};
    bool ok = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return t;
}

bool Simulator::SetTerminalSettings(const termios& settings) const {
    const char* name = ::ptsname(master_);
    if (!name) return false;
    int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::tcsetattr(fd, TCSANOW, &settings) == 0;
    ::close(fd);
    return ok;
}

void Simulator::Signal(int sig) const { ::kill(Pid(), sig); }

bool Simulator::FreezeWhenCreated(const std::string& folder, const std::string& prefix,
                                  std::chrono::milliseconds timeout) const {
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    bool frozen = false;
    if (::inotify_add_watch(fd, (dir_.Path() + "/" + folder).c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
        auto end = std::chrono::steady_clock::now() + timeout;
        alignas(inotify_event) char buf[4096];
        while (!frozen) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::read(fd, buf, sizeof buf);
            for (char* at = buf; n > 0 && at < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(at);
                at += sizeof(inotify_event) + e->len;
                if (e->len && std::string_view(e->name).starts_with(prefix)) frozen = true;
            }
        }
        if (frozen) ::kill(Pid(), SIGSTOP);
    }
    ::close(fd);
    return frozen;
}

void Simulator::Resume() const { ::kill(Pid(), SIGCONT); }

bool Simulator::WaitStopped(std::chrono::milliseconds timeout) const {
    char stopped = 0;
    return shellEvents_ >= 0 && ReadWithin(shellEvents_, &stopped, 1, timeout);
}

void Simulator::Foreground() const {
    if (::write(shellCommands_, "f", 1) != 1) throw std::runtime_error("cannot reach the stand-in shell");
}

// waitpid reports a child's end only once, so the result is kept for later calls. A child ended by
// a signal gives 128 plus the signal number, such as 137 for SIGKILL (9). nullopt means that no
// exit was seen within timeout.
std::optional<int> Simulator::WaitExit(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

bool Simulator::Running() { return !WaitExit(0ms).has_value(); }

std::pair<int, std::string> RunWithoutTerminal(const std::string& dir, const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout, const std::string& program) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) _exit(120);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::setsid();  // no controlling terminal
        std::string binary = program.empty() ? TARNWICK_BINARY : program;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{binary.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(binary.c_str(), argv.data());
        _exit(121);
    }
    ::close(out[1]);
    std::string output;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + timeout;
    int code = -1;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (ms <= 0) break;
        if (::poll(&p, 1, ms) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) {
                output.append(buf, static_cast<std::size_t>(n));
                continue;
            }
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            break;
        }
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    return {code, output};
}

}  // namespace Testing
