#include "framework/ModuleBase.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
// it writes every line queued by then, in order, with one write to each
// output, and each caller returns once its own line is in the file (or with
// the error that writing it met).
struct LogTicket {
    const std::string* line;
    std::exception_ptr error;
    std::atomic<bool> done{false};
};

std::mutex queueMutex;
std::condition_variable queueDone;
std::vector<LogTicket*> queued;
std::atomic<bool> writerActive{false};

// Writes one batch under the log lock: standard output first, then the day's file.
void WriteBatch(const std::vector<LogTicket*>& batch) {
    static std::string text;  // only the writer touches it
    text.clear();
    for (const auto* ticket : batch) text += *ticket->line;
    std::exception_ptr error;
    try {
        std::lock_guard lock(logMutex);
        WriteAllOrThrow(STDOUT_FILENO, text, "Cannot write to standard output");
        CheckLogFile();
        WriteAllOrThrow(logFile, text, "Cannot write to the log file");
    } catch (...) {
        error = std::current_exception();
    }
    for (auto* ticket : batch) ticket->error = error;
}

void WriteLogLine(const std::string& line) {
    LogTicket ticket{&line};
    std::unique_lock lock(queueMutex);
    queued.push_back(&ticket);
    std::vector<LogTicket*> batch;
    while (!ticket.done.load(std::memory_order_acquire)) {
        if (!writerActive.load(std::memory_order_relaxed)) {
            writerActive.store(true, std::memory_order_relaxed);
            batch.swap(queued);
            lock.unlock();
            WriteBatch(batch);
            lock.lock();
            for (auto* t : batch) t->done.store(true, std::memory_order_release);
            batch.clear();
            writerActive.store(false, std::memory_order_relaxed);
            lock.unlock();
            queueDone.notify_all();
            lock.lock();
            continue;
        }
        // A batch takes tens of microseconds: look before sleeping.
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (!ticket.done.load(std::memory_order_acquire) && writerActive.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        lock.lock();
        if (ticket.done.load(std::memory_order_acquire) || !writerActive.load(std::memory_order_relaxed)) continue;
        queueDone.wait(lock);
    }
    lock.unlock();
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
