#include "platform/FileWatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace Tarnwick::Platform {

FileWatch::~FileWatch() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) {
            // The thread cannot be told: leave it, as the process ends anyway.
            thread_.detach();
            return;
        }
        thread_.join();
    }
    if (notices_ >= 0) ::close(notices_);
    if (stop_ >= 0) ::close(stop_);
}

void FileWatch::Watch(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (blind_) return;
    if (notices_ < 0) {
        notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (notices_ < 0 || stop_ < 0) {
            blind_ = true;
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    if (watch_ >= 0) ::inotify_rm_watch(notices_, watch_);
    // A link count that changes (a deletion, or a new name) shows as a change
    // of attributes; the file's own move or end as themselves.
    watch_ = ::inotify_add_watch(notices_, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    // Changed meanwhile, or not watched at all: the next question finds out.
    changed_.store(true, std::memory_order_release);
    if (watch_ < 0) blind_ = true;
}

void FileWatch::Run() {
    pthread_setname_np(pthread_self(), "filewatch");
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd fds[2] = {{notices_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            blind_ = true;
            return;
        }
        if (fds[1].revents) return;
        while (::read(notices_, buf, sizeof buf) > 0) {
        }
        changed_.store(true, std::memory_order_release);
    }
}

}  // namespace Tarnwick::Platform
