#pragma once
#include <termios.h>

// The integration fixture: the real binary in a fresh temporary working
// directory, under a pseudo-terminal, on a free loopback port, talked to with
// libcurl. Cases create one Simulator each; its destructor ends the process
// and removes the folder.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScratchFolder.h"
#include "Sockets.h"

namespace Testing {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;    // 0 when the exchange failed
    std::string error;  // libcurl's message when it failed
    std::string body;
    Headers headers;                                                   // in the order received, names as sent
    std::optional<std::string> Header(const std::string& name) const;  // ignoring case
    std::string ContentType() const { return Header("Content-Type").value_or(""); }
};

struct HttpOptions {
    Headers headers;                  // "Name: value" pairs; an empty value removes curl's own header
    std::optional<std::string> body;  // sent as given; nullopt sends none
    bool chunked = false;             // send the body in chunks
    long timeoutMs = 20000;
};

// One request with libcurl; `url` is complete.
HttpResponse Http(const std::string& method, const std::string& url, const HttpOptions& options = {});

// Writes raw bytes to a loopback port and returns everything read until the
// peer closes or `timeout` passes without data.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 3000ms);

struct SimulatorOptions {
    std::map<std::string, std::string> files;  // working-directory files to create first
    std::vector<std::string> args;             // command line; empty: the port alone
    bool testHost = false;                     // run the build with test-only modules
    std::vector<std::string> env;              // extra "NAME=value" entries
    bool waitReady = true;                     // wait for "Press [Ctrl-C] to stop..."
    std::vector<int> ignoredSignals;           // ignored at the start, as nohup or a background job leaves them
    // Started as a job by a stand-in for a job-control shell, in a process
    // group of its own that holds the terminal; otherwise the group is
    // orphaned and the stop signals of the terminal do not stop it.
    bool jobControl = false;
};

class Simulator {
public:
    explicit Simulator(SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int Port() const { return port_; }
    int Pid() const { return jobPid_ > 0 ? jobPid_ : pid_; }
    const std::string& Dir() const { return dir_.Path(); }
    const ScratchFolder& Files() const { return dir_; }
    std::string Url(const std::string& path) const;  // path begins with "/"

    HttpResponse Request(const std::string& method, const std::string& path, const HttpOptions& options = {}) const;
    HttpResponse Get(const std::string& path, const HttpOptions& options = {}) const {
        return Request("GET", path, options);
    }
    HttpResponse Post(const std::string& path, const std::string& body, const std::string& contentType,
                      HttpOptions options = {}) const;

    // Everything the process wrote to its terminal so far.
    std::string Output() const;
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10000ms) const;
    // The day's log file (by the local date now).
    std::string LogPath() const;
    std::string Log() const;
    // Waits until the day's log holds `text`; true when it does.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 5000ms) const;
    // Log lines that contain `text`.
    std::vector<std::string> LogLines(const std::string& text = "") const;

    // Types into the terminal (e.g. "\x03" for Ctrl-C).
    void SendKeys(const std::string& keys) const;
    // The settings of the process's terminal now (they outlive the process).
    std::optional<termios> TerminalSettings() const;
    // Changes them from outside, as a shell that holds the terminal does.
    bool SetTerminalSettings(const termios& settings) const;
    // Sends a signal to the process.
    void Signal(int sig) const;
    // Waits until an entry whose name starts with `prefix` appears in the
    // folder (relative to Dir(), existing already), then stops the process
    // (SIGSTOP) at once; true when it did so before `timeout`.
    bool FreezeWhenCreated(const std::string& folder, const std::string& prefix,
                           std::chrono::milliseconds timeout = 20000ms) const;
    // Lets a frozen process go on (SIGCONT).
    void Resume() const;
    // With jobControl: true once the process has stopped and the shell has
    // taken the terminal back; then Foreground() gives the terminal to the
    // process again and continues it, as "fg" does.
    bool WaitStopped(std::chrono::milliseconds timeout = 10000ms) const;
    void Foreground() const;
    // The exit code as the shell sees it (0..255), or nullopt on time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10000ms);
    bool Running();

private:
    void Launch(const std::string& binary, std::vector<std::string> args, const SimulatorOptions& options);
    void Reset();
    void Drain();

    ScratchFolder dir_;
    int port_ = 0;
    int pid_ = -1;
    int master_ = -1;
    int jobPid_ = -1;         // with jobControl: the process; pid_ is the shell
    int shellCommands_ = -1;  // to the stand-in shell: "fg"
    int shellEvents_ = -1;    // from it: the job's pid, then one byte a stop
    std::optional<int> exitCode_;
    mutable std::mutex outputMutex_;
    std::string output_;
    std::thread drainer_;
};

// Runs the binary, or `program` (looked up in PATH) when given, without a
// terminal (standard input from /dev/null) in `dir` and returns its exit code
// and output.
std::pair<int, std::string> RunWithoutTerminal(const std::string& dir, const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout = 10000ms,
                                               const std::string& program = "");

}  // namespace Testing
