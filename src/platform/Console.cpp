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
bool keysRead = false;                     // our settings are wanted whenever we have the terminal
bool leaving = false;                      // the process is ending: the terminal stays as found
std::atomic<bool> terminalChanged{false};  // our settings are on; read by the fatal-signal handler
termios savedTerminal{};                   // the settings as found
struct sigaction previousFatal[NSIG];

// Signals whose default ends the process and that come from outside (sent,
// or the kernel's timers and limits): the signal thread ends it the orderly
// way. The real-time signals join them.
constexpr int kTerminatingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                       SIGVTALRM, SIGPROF, SIGIO,   SIGXCPU, SIGPWR,  SIGSTKFLT};

// Only the foreground process group may change the terminal; anyone else
// would be stopped for it (SIGTTOU) or change a terminal in other hands. A
// terminal that is not the controlling one has no foreground.
bool InForeground() {
    pid_t group = ::tcgetpgrp(STDIN_FILENO);
    return group == ::getpgrp() || (group < 0 && errno == ENOTTY);
}

// A crash leaves the terminal as it was found too; then the signal takes its
// earlier course (a sanitizer's report, or the default). Only
// async-signal-safe calls here.
void OnFatalSignal(int sig, siginfo_t* info, void*) {
    if (terminalChanged.load() && InForeground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::sigaction(sig, &previousFatal[sig], nullptr);
    // A fault comes again when the handler returns, now to the earlier
    // handler with its own context; a signal that was sent (an abort among
    // them) is raised again, and so are a trap and a refused system call,
    // after which the program would go on.
    if (info->si_code <= 0 || sig == SIGTRAP || sig == SIGSYS) ::raise(sig);
}

void WatchFatalSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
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

// Called with terminalMutex held.
void PutFoundSettingsBack() {
    if (terminalChanged && InForeground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalChanged = false;
}

// Our settings, made from the ones found: keys one at a time, no echo.
// Called with terminalMutex held.
bool ApplyOurSettings() {
    termios t = savedTerminal;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    t.c_lflag |= ISIG;
    // Without flow control, Ctrl-S cannot stop the output, and with it
    // every request (each one logs to this terminal).
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
    terminalChanged = true;
    return true;
}

bool LooksLikeOurs(const termios& t) { return !(t.c_lflag & (ECHO | ICANON)) && !(t.c_iflag & IXON); }

// Back in the foreground (fg, or a stop that did not happen): unless the
// terminal still has our settings, the ones found now (the shell's, or what
// the user set meanwhile) are those to leave behind; then ours go on again.
// In the background the terminal is the shell's.
void TakeTerminalBack() {
    std::lock_guard lock(terminalMutex);
    if (!keysRead || leaving) return;
    if (!InForeground()) {
        terminalChanged = false;
        return;
    }
    termios now{};
    if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
    if (terminalChanged && LooksLikeOurs(now)) return;
    terminalChanged = false;  // the crash handler must not use the settings half copied
    savedTerminal = now;
    ApplyOurSettings();
}

// Ctrl-Z: the shell gets its terminal as it was found, then the process
// stops the way the signal asks (not at all in an orphaned process group).
void StopForTheShell() {
    {
        std::lock_guard lock(terminalMutex);
        PutFoundSettingsBack();
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    TakeTerminalBack();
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
    // every thread inherits the mask and only the waiting thread sees them. A
    // signal ignored when the process started stays ignored, as nohup and a
    // shell's background jobs ask.
    sigset_t set;
    sigemptyset(&set);
    auto addUnlessIgnored = [&set](int sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, sig);
    };
    for (int sig : kTerminatingSignals) addUnlessIgnored(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) addUnlessIgnored(sig);
    addUnlessIgnored(SIGTSTP);
    sigaddset(&set, SIGCONT);  // its default only continues; the signal thread takes the terminal back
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
            if (sig == SIGTSTP) {
                StopForTheShell();
                continue;
            }
            if (sig == SIGCONT) {
                TakeTerminalBack();
                continue;
            }
            // Termination from outside: leave the terminal as it was found and
            // end the way the signal asks, so the shell sees the signal.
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
        if (!keysRead && !leaving) {
            if (!::isatty(STDIN_FILENO)) {
                throw std::runtime_error(
                    "Cannot read keys when standard input is not a terminal; run tarnwick in a terminal, or "
                    "under script -qec 'tarnwick ...' /dev/null (see README, Running without a terminal).");
            }
            termios t{};
            if (::tcgetattr(STDIN_FILENO, &t) != 0) {
                throw std::runtime_error(std::string("Cannot read the terminal settings: ") + std::strerror(errno));
            }
            savedTerminal = t;
            WatchFatalSignals();
            if (!ApplyOurSettings()) {
                throw std::runtime_error(std::string("Cannot change the terminal settings: ") + std::strerror(errno));
            }
            keysRead = true;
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
    PutFoundSettingsBack();
    leaving = true;  // neither a late SIGCONT nor a late key sets ours again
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
