#include "framework/ModuleBase.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "platform/Console.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

namespace {

// The log: one lock over standard output and the day's file.
std::mutex logMutex;
int logFile = -1;          // ModuleBase.logWriter
std::string logDate;       // ModuleBase.logDate, "yyyy-MM-dd"; empty before the first open
std::once_flag staticInitOnce;

std::string LocalDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// "HH:mm:ss.fff" of the local time now.
void AppendTimeStamp(std::string& out) {
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // localtime_r takes a lock inside the C library; do it once a second per thread.
    static thread_local std::time_t cachedSecond = -1;
    static thread_local char cached[9];
    if (ts.tv_sec != cachedSecond) {
        std::tm tm {};
        localtime_r(&ts.tv_sec, &tm);
        std::strftime(cached, sizeof cached, "%H:%M:%S", &tm);
        cachedSecond = ts.tv_sec;
    }
    out.append(cached, 8);
    auto ms = static_cast<int>(ts.tv_nsec / 1000000);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
}

void WriteAllOrThrow(int fd, const std::string& data, const char* what) {
    const char* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Makes sure the open log file is the one of today; called under the lock.
void CheckLogFile() {
    std::string today = LocalDate();
    if (today == logDate) return;
    logDate = today;
    if (logFile >= 0) {
        ::close(logFile);
        logFile = -1;
    }
    std::string path = ".log/" + today + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("Cannot open the log file '" + path + "': " + std::strerror(errno));
    logFile = fd;
}

// Lines waiting for the log. Under load many threads log at once; rather than
// hand the lock from thread to thread for every line, the thread that takes
// the writer's role writes every line queued by then, in order, with one
// write to each output, and each caller returns once its own line is in the
// file (or with the error that writing it met). When the writer is done it
// hands the role to the first caller that queued meanwhile. Each caller waits
// on its own ticket, so the writer wakes exactly the callers it served, and
// only those that went to sleep.
enum TicketState : std::uint32_t { kWaiting, kSleeping, kDone, kLead };

struct LogTicket {
    const std::string* line;
    std::exception_ptr error;
    std::atomic<std::uint32_t> state{kWaiting};
};

// A raw futex: the waker may touch the word after its owner has returned,
// which the kernel tolerates (at worst a spurious wake-up elsewhere).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Gives the ticket its final state and wakes its owner if it sleeps. The
// ticket may be gone as soon as the state is stored.
void Settle(LogTicket& ticket, TicketState state) {
    auto& word = ticket.state;
    if (word.exchange(state, std::memory_order_acq_rel) == kSleeping) FutexWake(word);
}

// Waits until the ticket is settled: looks for a while (a batch takes tens of
// microseconds), then sleeps.
std::uint32_t Await(LogTicket& ticket) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (unsigned i = 1;; ++i) {
        std::uint32_t state = ticket.state.load(std::memory_order_acquire);
        if (state >= kDone) return state;
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (;;) {
        std::uint32_t state = kWaiting;
        if (ticket.state.compare_exchange_strong(state, kSleeping, std::memory_order_acq_rel) || state == kSleeping) {
            FutexWait(ticket.state, kSleeping);
            continue;
        }
        return state;
    }
}

std::mutex queueMutex;
std::vector<LogTicket*> queued;  // callers waiting for the next batch, in order
bool writerActive = false;       // under queueMutex
constexpr int kWriterRounds = 8;  // batches one writer writes before it hands on

// Writes one batch under the log lock: standard output first, then the day's file.
void WriteBatch(const std::vector<LogTicket*>& batch) {
    static std::string text;  // only the writer touches it
    std::exception_ptr error;
    try {
        std::lock_guard lock(logMutex);
        const std::string* out = batch.front()->line;
        if (batch.size() > 1) {
            text.clear();
            for (const auto* ticket : batch) text += *ticket->line;
            out = &text;
        }
        WriteAllOrThrow(STDOUT_FILENO, *out, "Cannot write to standard output");
        CheckLogFile();
        WriteAllOrThrow(logFile, *out, "Cannot write to the log file");
    } catch (...) {
        error = std::current_exception();
    }
    for (auto* ticket : batch) ticket->error = error;
}

void WriteLogLine(const std::string& line) {
    LogTicket ticket{&line};
    std::unique_lock lock(queueMutex);
    queued.push_back(&ticket);
    if (writerActive) {
        lock.unlock();
        if (Await(ticket) == kDone) {
            if (ticket.error) std::rethrow_exception(ticket.error);
            return;
        }
        // The writer's role was handed over; this line is first in the queue.
        lock.lock();
    } else {
        writerActive = true;
    }
    // The writer is awake and has the caches: it writes the batches that
    // queue up while it writes, a few of them, before it hands the role on.
    std::vector<LogTicket*> batch;
    for (int round = 1;; ++round) {
        batch.swap(queued);
        lock.unlock();
        WriteBatch(batch);
        for (auto* t : batch) {
            if (t != &ticket) Settle(*t, kDone);
        }
        batch.clear();
        lock.lock();
        if (queued.empty()) {
            writerActive = false;
            break;
        }
        if (round == kWriterRounds) {
            LogTicket* next = queued.front();
            lock.unlock();
            Settle(*next, kLead);
            break;
        }
    }
    if (lock.owns_lock()) lock.unlock();
    if (ticket.error) std::rethrow_exception(ticket.error);
}

std::string BareClassName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    std::size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

bool KeySet::Add(std::string value) {
    if (!index_.insert(value).second) return false;
    items_.push_back(std::move(value));
    return true;
}

bool LookupTable::Add(std::string key, std::string value) {
    if (!index_.emplace(key, items_.size()).second) return false;
    items_.emplace_back(std::move(key), std::move(value));
    return true;
}

const std::string* LookupTable::Find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

ModuleBase::ModuleBase() : handlers_(std::make_shared<const HandlerList>()) { StaticInit(); }

void ModuleBase::StaticInit() {
    std::call_once(staticInitOnce, [] {
        if (::mkdir(".log", 0755) != 0 && errno != EEXIST) {
            throw std::runtime_error(std::string("Cannot create the folder '.log': ") + std::strerror(errno));
        }
        struct stat st {};
        if (::stat(".log", &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw std::runtime_error("Cannot create the folder '.log': a file of that name exists.");
        }
        std::lock_guard lock(logMutex);
        CheckLogFile();
    });
}

void ModuleBase::RestartLogFile() {
    std::lock_guard lock(logMutex);
    logDate.clear();
}

const std::string& ModuleBase::Name() const {
    std::call_once(nameOnce_, [this] { name_ = BareClassName(typeid(*this)); });
    return name_;
}

void ModuleBase::add_Event(const ModuleEventHandler& handler) {
    auto current = handlers_.load();
    for (;;) {
        auto next = std::make_shared<HandlerList>(*current);
        next->push_back(handler);
        if (handlers_.compare_exchange_weak(current, std::shared_ptr<const HandlerList>(std::move(next)))) return;
    }
}

void ModuleBase::remove_Event(const ModuleEventHandler& handler) {
    auto current = handlers_.load();
    for (;;) {
        auto next = std::make_shared<HandlerList>(*current);
        for (auto it = next->end(); it != next->begin();) {
            --it;
            if (*it == handler) {
                next->erase(it);
                break;
            }
        }
        if (next->size() == current->size()) return;
        if (handlers_.compare_exchange_weak(current, std::shared_ptr<const HandlerList>(std::move(next)))) return;
    }
}

bool ModuleBase::HasEventHandlers() const { return !handlers_.load()->empty(); }

void ModuleBase::RaiseEvent(Events::ModuleEventArgs& e) {
    auto handlers = handlers_.load();
    for (const auto& handler : *handlers) handler(this, e);
}

void ModuleBase::Log(const IncomingRequest& request, std::string_view name, std::string_view message) {
    static thread_local const std::string threadId = std::to_string(::syscall(SYS_gettid));
    std::string line;
    line.reserve(64 + name.size() + message.size());
    line += '[';
    AppendTimeStamp(line);
    line += "] INFO\t[";
    line += threadId;
    line += "] ";
    line += request.RemoteAddress();
    line += ' ';
    line += name;
    line += ' ';
    line += Platform::ToUpper(request.HttpMethod());
    line += ' ';
    line += message;
    line += ".\n";

    WriteLogLine(line);
}

}  // namespace Tarnwick::Modules
