#include "platform/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Tarnwick::Platform {

namespace {

using Clock = std::chrono::steady_clock;

class Pool {
public:
    Pool() : core_(std::max(4u, std::thread::hardware_concurrency())) {
        std::thread([this] { Supervise(); }).detach();
    }

    void Push(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        queue_.push_back({std::move(work), Clock::now()});
        // Idle threads that were woken count until they take their item, so
        // work beyond their number needs new threads even while some are idle.
        bool shortOfThreads = queue_.size() > idle_;
        if (idle_ > 0) workReady_.notify_one();
        if (!shortOfThreads) return;
        if (threads_ < core_) {
            Spawn();
        } else {
            lock.unlock();
            starving_.notify_one();
        }
    }

private:
    struct Item {
        std::function<void()> work;
        Clock::time_point queued;
    };

    // Called with the lock held.
    void Spawn() {
        ++threads_;
        std::thread([this] { Work(); }).detach();
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                bool got = workReady_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); });
                --idle_;
                if (!got && threads_ > core_) {
                    --threads_;
                    return;
                }
                if (!got) continue;
            }
            Item item = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            item.work();
            item.work = nullptr;
            lock.lock();
        }
    }

    // Adds threads while work waits and every thread is busy, so blocking
    // handlers cannot starve the queue.
    void Supervise() {
        std::unique_lock lock(mutex_);
        for (;;) {
            starving_.wait(lock, [&] { return queue_.size() > idle_; });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
            if (queue_.size() <= idle_) continue;
            if (Clock::now() - queue_.front().queued < std::chrono::milliseconds(1)) continue;
            std::size_t add = std::min<std::size_t>(queue_.size() - idle_, 16);
            for (std::size_t i = 0; i < add && threads_ < kMaxThreads; ++i) Spawn();
        }
    }

    static constexpr unsigned kMaxThreads = 4096;
    const unsigned core_;
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable starving_;
    std::deque<Item> queue_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

Pool& Instance() {
    static Pool* pool = new Pool();  // never destroyed: its threads live to the end
    return *pool;
}

}  // namespace

void WorkerPool::QueueUserWorkItem(std::function<void()> work) { Instance().Push(std::move(work)); }

}  // namespace Tarnwick::Platform
