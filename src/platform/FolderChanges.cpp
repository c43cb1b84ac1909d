#include "platform/FolderChanges.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace Tarnwick::Platform {

namespace {

constexpr std::size_t kMaxWatched = 256;
// Past this many changed names a folder is read whole again anyway.
constexpr std::size_t kMaxNames = 4096;
// Entries coming and going, and the folder itself moved, removed or changed
// (its permissions decide whether a listing works).
constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

struct Watch {
    FolderIdentity identity;
    bool everything = false;
    std::unordered_set<std::string> names;
    std::uint64_t lastLook = 0;

    void Lose() {
        everything = true;
        names.clear();
    }
};

class Watcher {
public:
    Watcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    FolderNews Look(const Folder& folder) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return {};
        Drain();
        ++clock_;
        auto known = byIdentity_.find(folder.Identity());
        if (known == byIdentity_.end()) {
            if (!folder.HasLocalChangesOnly()) return {};
            if (watches_.size() >= kMaxWatched) EvictLongestUnused();
        }
        // Asked for the very folder that is open (through its descriptor,
        // whatever its path leads to by now), the kernel names the watch it
        // holds on it. Only when that is the watch known here has every
        // change since the last look been told: a watch whose end went
        // unnoticed (its notice lost in an overflow) on an inode that was
        // reused gives way to a new one.
        std::string path = "/proc/self/fd/" + std::to_string(folder.Descriptor());
        int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_MASK_ADD);
        if (known != byIdentity_.end() && known->second == wd) {
            Watch& watch = watches_.at(wd);
            FolderNews news;
            news.everything = watch.everything;
            news.names.assign(std::make_move_iterator(watch.names.begin()), std::make_move_iterator(watch.names.end()));
            watch.everything = false;
            watch.names.clear();
            watch.lastLook = clock_;
            return news;
        }
        if (known != byIdentity_.end()) {
            watches_.erase(known->second);
            byIdentity_.erase(known);
        }
        if (wd < 0) return {};
        if (auto stale = watches_.find(wd); stale != watches_.end()) byIdentity_.erase(stale->second.identity);
        watches_[wd] = Watch{folder.Identity(), false, {}, clock_};
        byIdentity_[folder.Identity()] = wd;
        // Watched from now on: the caller reads the whole folder once.
        return {};
    }

private:
    void Drain() {
        constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // EAGAIN: nothing more has arrived
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                Apply(*event);
            }
            // A read stops only when the queue is empty or the next event
            // does not fit: with room left for any event, it was empty.
            if (static_cast<std::size_t>(n) + kLargestEvent <= sizeof buffer) return;
        }
    }

    void Apply(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            for (auto& [wd, watch] : watches_) watch.Lose();
            return;
        }
        auto it = watches_.find(event.wd);
        if (it == watches_.end()) return;
        Watch& watch = it->second;
        if (event.mask & IN_IGNORED) {
            // The watch is gone (folder removed, file system unmounted): the
            // next look starts a new one and reads the folder whole.
            byIdentity_.erase(watch.identity);
            watches_.erase(it);
            return;
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) ||
            ((event.mask & IN_ATTRIB) && event.len == 0)) {
            watch.Lose();
            return;
        }
        // An entry's own attributes change neither its name nor its type.
        if (event.len == 0 || watch.everything ||
            !(event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) {
            return;
        }
        watch.names.emplace(event.name);
        if (watch.names.size() > kMaxNames) watch.Lose();
    }

    void EvictLongestUnused() {
        auto oldest = watches_.begin();
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->second.lastLook < oldest->second.lastLook) oldest = it;
        }
        ::inotify_rm_watch(fd_, oldest->first);
        byIdentity_.erase(oldest->second.identity);
        watches_.erase(oldest);
    }

    std::mutex mutex_;
    int fd_;
    std::uint64_t clock_ = 0;
    std::unordered_map<int, Watch> watches_;
    std::map<FolderIdentity, int> byIdentity_;
};

}  // namespace

FolderNews LookAtFolder(const Folder& folder) {
    static Watcher* const watcher = new Watcher();  // lives until the process ends
    return watcher->Look(folder);
}

}  // namespace Tarnwick::Platform
