#include "framework/Log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Threads.h"

namespace Tarnwick::Modules {

namespace {

std::exception_ptr Failure(const char* what, int error) {
    return std::make_exception_ptr(std::runtime_error(std::string(what) + ": " + std::strerror(error)));
}

}  // namespace

DayLog::DayLog(int consoleFd, std::string folder, DateSource today)
    : consoleFd_(consoleFd), folder_(std::move(folder)), today_(std::move(today)) {}

DayLog::~DayLog() { Platform::CloseFile(fileFd_); }

DayLog& DayLog::Instance() {
    // Never destroyed: pool threads may log while the process ends.
    static DayLog* log = new DayLog(STDOUT_FILENO, ".log");
    return *log;
}

std::string DayLog::LocalDate() {
    // The date changes once a day; the C library's time zone lock once a second is enough.
    static std::mutex mutex;
    static std::time_t second = -1;
    static std::string date;
    std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex);
    if (now != second) {
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        date = buf;
        second = now;
    }
    return date;
}

void DayLog::Open() {
    if (std::error_code error = Platform::MakeFolder(folder_)) {
        throw std::runtime_error("Cannot create the folder '" + folder_ + "': " + error.message());
    }
    if (!Platform::IsDirectory(folder_)) {
        throw std::runtime_error("Cannot create the folder '" + folder_ + "': a file of that name exists.");
    }
    CheckLogFile();
}

void DayLog::CheckLogFile() {
    std::lock_guard lock(outputMutex_);
    CheckFileLocked();
}

void DayLog::Reopen() {
    std::lock_guard lock(outputMutex_);
    reopen_ = true;
}

void DayLog::CheckFileLocked() {
    std::string today = today_();
    const bool sameDay = fileFd_ >= 0 && today == date_;
    // Asking the system about the file at every line would cost as much as
    // writing it; the watch says when there is something to ask.
    if (sameDay && !reopen_ && !orphaned_ && !watch_.TakeChanged()) return;
    std::string path = folder_ + "/" + today + ".log";
    if (sameDay && !reopen_) {
        // Still the file at the path? Deleted or renamed away, it is not.
        if (Platform::IsStillNamedBy(fileFd_, path)) {
            orphaned_ = false;
            return;
        }
    }
    std::error_code error;
    int fd = Platform::OpenForAppend(path, error);
    if (fd < 0) {
        // Until the day's file opens, every line tries again.
        orphaned_ = sameDay;
        // Without the folder there is nowhere to open the file: the open one
        // takes the lines (they reach only the console) until the folder is
        // back. The folder is created at start only.
        if (sameDay && error == std::errc::no_such_file_or_directory) return;
        if (fileFd_ >= 0 && !sameDay) {
            Platform::CloseFile(fileFd_);
            fileFd_ = -1;
            date_.clear();
        }
        // Nothing is recorded, so the next line tries again.
        throw std::runtime_error("Cannot open the log file '" + path + "': " + error.message());
    }
    Platform::CloseFile(fileFd_);
    // A file that ends inside a line (a write cut short) gets the next line on a line of its own.
    fileMidLine_ = Platform::EndsInsideLine(path);
    fileFd_ = fd;
    date_ = today;
    reopen_ = false;
    orphaned_ = false;
    watch_.Watch(path);
}

DayLog::Outcome DayLog::WriteOut(int fd, bool& midLine, std::string_view text, const char* what) {
    Outcome outcome;
    if (midLine) {
        if (int error = Platform::WriteFully(fd, "\n").error) {
            outcome.error = Failure(what, error);
            return outcome;
        }
        midLine = false;
    }
    auto result = Platform::WriteFully(fd, text);
    outcome.written = result.written;
    if (result.error) outcome.error = Failure(what, result.error);
    if (outcome.written > 0) midLine = text[outcome.written - 1] != '\n';
    return outcome;
}

// Writes batch_ under the log lock: the console first, then the day's file,
// each with one write. A line gets the error of the first output that did
// not take it whole; a line the console did not take whole is not written to
// the file, so that both hold the same lines.
void DayLog::WriteBatch() {
    std::lock_guard lock(outputMutex_);
    std::string_view text = batch_.front()->line;
    if (batch_.size() > 1) {
        text_.clear();
        for (const Pending* p : batch_) text_ += p->line;
        text = text_;
    }

    // Gives the error to every line that ends after `reached`; returns the
    // length of the lines before them.
    auto settle = [&](std::size_t reached, const std::exception_ptr& error) {
        std::size_t end = 0;
        for (Pending* p : batch_) {
            if (p->error) continue;
            if (end + p->line.size() > reached) {
                p->error = error;
            } else {
                end += p->line.size();
            }
        }
        return end;
    };

    Outcome console = WriteOut(consoleFd_, consoleMidLine_, text, "Cannot write to standard output");
    std::size_t whole = console.error ? settle(console.written, console.error) : text.size();
    if (whole == 0) return;
    try {
        CheckFileLocked();
    } catch (...) {
        settle(0, std::current_exception());
        return;
    }
    Outcome file = WriteOut(fileFd_, fileMidLine_, text.substr(0, whole), "Cannot write to the log file");
    if (file.error) settle(file.written, file.error);
}

void DayLog::Write(std::string_view line) {
    Pending self{line, nullptr};
    std::unique_lock lock(queueMutex_);
    queue_.push_back(&self);
    const std::uint64_t ticket = ++queued_;
    if (writing_) {
        // A batch takes a few microseconds: look for its end before sleeping.
        const std::uint64_t seen = batches_.load(std::memory_order_relaxed);
        lock.unlock();
        Platform::SpinFor(kLook, [&] { return batches_.load(std::memory_order_acquire) != seen; });
        lock.lock();
    }
    written_.wait(lock, [&] { return writtenCount_ >= ticket || !writing_; });
    if (writtenCount_ < ticket) {
        // No writer: this caller writes what is queued, its own line among it.
        writing_ = true;
        batch_.swap(queue_);
        const std::uint64_t last = queued_;
        lock.unlock();
        WriteBatch();
        batch_.clear();
        lock.lock();
        writtenCount_ = last;
        writing_ = false;
        batches_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        // Wakes the callers whose lines went out, and those still queued, one of
        // which takes the writer's role.
        written_.notify_all();
    }
    if (self.error) std::rethrow_exception(self.error);
}

}  // namespace Tarnwick::Modules
