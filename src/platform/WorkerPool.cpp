#include "platform/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "platform/Threads.h"

namespace Tarnwick::Platform {

namespace {

thread_local WorkerPool* currentPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(unsigned cores, std::chrono::milliseconds idleTimeout)
    : cores_(std::max(1u, cores)), idleTimeout_(idleTimeout) {
    // One thread from the start, and never fewer: work that finds no thread
    // can be started then still has one that comes back for it.
    std::unique_lock lock(mutex_);
    if (!Spawn(lock)) throw std::runtime_error("The thread pool cannot start a thread.");
}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (Idle* idle : idle_) idle->wake.notify_one();
        threads.swap(running_);
        for (auto& t : finished_) threads.push_back(std::move(t));
        finished_.clear();
    }
    for (auto& t : threads) t.join();
}

WorkerPool& WorkerPool::Instance() {
    // Never destroyed: its threads may be in the middle of a request when the process ends.
    static WorkerPool* pool = new WorkerPool(AvailableCores(), std::chrono::seconds(5));
    return *pool;
}

void WorkerPool::Post(Work work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    waiting_.store(queue_.size(), std::memory_order_relaxed);
    Dispatch(lock);
}

void WorkerPool::Post(std::vector<Work>& works) {
    std::unique_lock lock(mutex_);
    std::size_t queued = 0;
    try {
        for (; queued < works.size(); ++queued) queue_.push_back(std::move(works[queued]));
    } catch (...) {
        // Out of memory: what was queued runs, the rest stays with the caller.
        works.erase(works.begin(), works.begin() + static_cast<std::ptrdiff_t>(queued));
        waiting_.store(queue_.size(), std::memory_order_relaxed);
        Dispatch(lock);
        throw;
    }
    waiting_.store(queue_.size(), std::memory_order_relaxed);
    Dispatch(lock);
    lock.unlock();
    works.clear();
}

bool WorkerPool::WorkWaits() { return currentPool && currentPool->waiting_.load(std::memory_order_relaxed) > 0; }

unsigned WorkerPool::Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void WorkerPool::Dispatch(std::unique_lock<std::mutex>& lock) {
    // Each queued item not yet covered by a woken thread wakes the thread that
    // went idle last (its caches are warm, and the others can time out).
    while (queue_.size() > waking_ && !idle_.empty()) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->woken = true;
        ++waking_;
        // Under the lock: the thread cannot leave, and take its Idle with it, before this returns.
        idle->wake.notify_one();
    }
    // A thread that cannot be started (no memory for its stack, a limit on
    // tasks) leaves the work queued for the threads there are, which come
    // back to the queue after each item; the next hand-over tries again.
    while (queue_.size() > waking_ && threads_ - blocked_ < cores_ + idle_.size()) {
        if (!Spawn(lock)) break;
    }
}

bool WorkerPool::Spawn(std::unique_lock<std::mutex>&) {
    if (stopping_) return false;
    // Threads that left are done but for returning: joining them is quick.
    for (auto& t : finished_) t.join();
    finished_.clear();
    try {
        running_.emplace_back([this] { Run(); });
    } catch (const std::exception&) {
        return false;
    }
    // Under the lock: the new thread counts itself in only after this returns.
    ++threads_;
    ++waking_;
    return true;
}

void WorkerPool::Run() {
    // Threads inherit the name of their creator; name them for perf and top.
    pthread_setname_np(pthread_self(), "worker");
    currentPool = this;
    Idle self;
    std::unique_lock lock(mutex_);
    --waking_;
    for (;;) {
        if (!queue_.empty()) {
            Work work = std::move(queue_.front());
            queue_.pop_front();
            waiting_.store(queue_.size(), std::memory_order_relaxed);
            lock.unlock();
            try {
                work();
            } catch (...) {
                // Handlers answer their own errors; nothing is left to tell here.
            }
            work = nullptr;  // its captures are released outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        idle_.push_back(&self);
        bool signalled = self.wake.wait_for(lock, idleTimeout_, [&] { return self.woken || stopping_; });
        if (self.woken) {
            self.woken = false;
            --waking_;
            continue;
        }
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        if (!signalled && threads_ > cores_ + blocked_) break;  // more threads than work needs
    }
    --threads_;
    auto me = std::find_if(running_.begin(), running_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (me != running_.end()) {
        finished_.push_back(std::move(*me));
        running_.erase(me);
    }
}

WorkerPool::Blocking::Blocking() : pool_(currentPool) {
    if (!pool_) return;
    std::unique_lock lock(pool_->mutex_);
    ++pool_->blocked_;
    pool_->Dispatch(lock);
}

WorkerPool::Blocking::~Blocking() {
    if (!pool_) return;
    std::lock_guard lock(pool_->mutex_);
    --pool_->blocked_;
}

}  // namespace Tarnwick::Platform
