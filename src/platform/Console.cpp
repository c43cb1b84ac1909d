#include "platform/Console.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Files.h"

namespace Tarnwick::Platform::Console {

namespace {

std::mutex terminalMutex;
std::atomic<bool> terminalChanged{false};  // read by the fatal-signal handler
termios savedTerminal {};
struct sigaction previousFatal[NSIG];

// A crash leaves the terminal as it was found too; then the signal takes its
// earlier course (a sanitizer's report, or the default). Only
// async-signal-safe calls here.
void OnFatalSignal(int sig, siginfo_t* info, void*) {
    if (terminalChanged.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::sigaction(sig, &previousFatal[sig], nullptr);
    // A fault comes again when the handler returns, now to the earlier
    // handler with its own context; a signal that was sent (an abort among
    // them) is raised again.
    if (info->si_code <= 0) ::raise(sig);
}

void WatchFatalSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            struct sigaction action {};
            action.sa_sigaction = OnFatalSignal;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            ::sigaction(sig, &action, &previousFatal[sig]);
        }
        static std::terminate_handler previous = std::set_terminate([] {
            RestoreTerminal();
            previous ? previous() : std::abort();
        });
    });
}

void WriteAll(std::string_view text) {
    if (int error = WriteFully(STDOUT_FILENO, text).error) {
        throw std::runtime_error(std::string("Could not write to standard output: ") + std::strerror(error));
    }
}

}  // namespace

void WriteLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    WriteAll(line);
}

void Write(std::string_view text) { WriteAll(text); }

void SetInterruptHandler(std::function<void()> handler) {
    // Block the signals in this thread before any other thread exists, so that
    // every thread inherits the mask and only the waiting thread sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);  // a file past the size limit fails its write instead of ending the process
    std::thread([set, handler = std::move(handler)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGINT || sig == SIGQUIT) {
                handler();
                continue;
            }
            // Termination from outside: leave the terminal as it was found and
            // end the way the signal asks.
            BeforeExit();
            ::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
        }
    }).detach();
}

char ReadKey() {
    {
        std::lock_guard lock(terminalMutex);
        if (!terminalChanged) {
            if (!::isatty(STDIN_FILENO)) {
                throw std::runtime_error(
                    "Cannot read keys when standard input is not a terminal; run tarnwick in a terminal, or "
                    "under script -qec 'tarnwick ...' /dev/null (see README, Running without a terminal).");
            }
            termios t {};
            if (::tcgetattr(STDIN_FILENO, &t) != 0) {
                throw std::runtime_error(std::string("Cannot read the terminal settings: ") + std::strerror(errno));
            }
            savedTerminal = t;
            WatchFatalSignals();
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
            t.c_lflag |= ISIG;
            // Without flow control, Ctrl-S cannot stop the output, and with it
            // every request (each one logs to this terminal).
            t.c_iflag &= ~static_cast<tcflag_t>(IXON);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
                throw std::runtime_error(std::string("Cannot change the terminal settings: ") + std::strerror(errno));
            }
            terminalChanged = true;
        }
    }
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) throw std::runtime_error("Standard input has been closed.");
        throw std::runtime_error(std::string("Cannot read a key: ") + std::strerror(errno));
    }
}

void RestoreTerminal() {
    std::lock_guard lock(terminalMutex);
    if (terminalChanged) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalChanged = false;
    }
}

void BeforeExit() {
    RestoreTerminal();
    RemoveTemporaryFiles();
}

void Exit(int code) {
    BeforeExit();
    ::_exit(code & 0xFF);
}

}  // namespace Tarnwick::Platform::Console
