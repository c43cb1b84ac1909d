#pragma once
// Tells, without a system call per question, whether a file may have lost
// its name since the last question (deleted, renamed, or its folder gone): a
// thread of its own sleeps on the system's notices about the file and raises
// a flag. Where the system gives no notices, the answer is always yes.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace Tarnwick::Platform {

class FileWatch {
public:
    FileWatch() = default;
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Watches the file at `path` from now on, in place of the one before.
    void Watch(const std::string& path);
    // True when the watched file may have lost its name since the last call.
    bool TakeChanged() {
        return blind_.load(std::memory_order_relaxed) || changed_.exchange(false, std::memory_order_acquire);
    }

private:
    void Run();

    std::mutex mutex_;
    int notices_ = -1;  // the system's notices
    int stop_ = -1;     // tells the thread to end
    int watch_ = -1;
    std::atomic<bool> changed_{true};
    std::atomic<bool> blind_{false};  // no notices to be had: always changed
    std::thread thread_;
};

}  // namespace Tarnwick::Platform
