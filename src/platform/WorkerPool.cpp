#include "platform/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Tarnwick::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that ran out of work keeps looking before it sleeps: under
// load the next item comes within microseconds, and a sleeping thread costs a
// wake-up (and, on a busy machine, a wait for a CPU) per item. Long enough to
// cover one client's round trip on loopback, so that a client sending one
// request after another finds a thread awake.
constexpr auto kSpin = std::chrono::microseconds(250);
// Only this many idle threads spin at a time; the others sleep at once. Every
// spinner takes a CPU, and with dozens of them (the pool grows while work
// waits) they crowd out the threads doing the work, which makes work wait
// and the pool grow further.
constexpr int kMaxSpinners = 2;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class Pool {
public:
    Pool() : core_(std::max(4u, std::thread::hardware_concurrency())) {
        std::thread([this] { Supervise(); }).detach();
    }

    void Push(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        if (!idle_.empty()) {
            // Hand the item straight to a thread that is still spinning (no
            // wake-up to pay), else to the one that went idle last (its
            // caches are warm), and wake only that one.
            auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                                   [](const Worker* w) { return w->spinning.load(std::memory_order_relaxed); });
            Worker* worker = it == idle_.rend() ? idle_.back() : *it;
            idle_.erase(it == idle_.rend() ? idle_.end() - 1 : std::next(it).base());
            worker->work = std::move(work);
            worker->assigned = true;
            lock.unlock();
            worker->Wake();
            return;
        }
        queue_.push_back({std::move(work), Clock::now()});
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

    struct Worker {
        std::function<void()> work;  // set by Push under the pool's lock
        bool assigned = false;       // likewise
        std::atomic<bool> ready{false};
        std::atomic<bool> spinning{false};
        std::mutex mutex;
        std::condition_variable wake;

        void Wake() {
            {
                std::lock_guard lock(mutex);
                ready.store(true, std::memory_order_release);
            }
            wake.notify_one();
        }

        // Waits for Wake; false when `timeout` passed without one.
        bool Wait(std::chrono::seconds timeout, std::atomic<int>& spinners) {
            int n = spinners.load(std::memory_order_relaxed);
            while (n < kMaxSpinners && !spinners.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
            }
            if (n < kMaxSpinners) {
                spinning.store(true, std::memory_order_relaxed);
                auto until = Clock::now() + kSpin;
                for (unsigned i = 1; !ready.load(std::memory_order_acquire); ++i) {
                    CpuRelax();
                    if (i % 16 == 0 && Clock::now() >= until) break;
                }
                spinning.store(false, std::memory_order_relaxed);
                spinners.fetch_sub(1, std::memory_order_relaxed);
            }
            std::unique_lock lock(mutex);
            bool got = wake.wait_for(lock, timeout, [&] { return ready.load(std::memory_order_acquire); });
            if (got) ready.store(false, std::memory_order_relaxed);
            return got;
        }
    };

    // Called with the lock held.
    void Spawn() {
        ++threads_;
        std::thread([this] { Work(); }).detach();
    }

    void Work() {
        // Threads inherit the name of their creator ("LISTENER"); name them for perf and top.
        pthread_setname_np(pthread_self(), "worker");
        Worker self;
        std::function<void()> work;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                work = std::move(queue_.front().work);
                queue_.pop_front();
            } else {
                idle_.push_back(&self);
                lock.unlock();
                bool woken = self.Wait(std::chrono::seconds(60), spinners_);
                lock.lock();
                if (!woken && !self.assigned) {
                    idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
                    if (threads_ > core_) {
                        --threads_;
                        return;
                    }
                    continue;
                }
                if (!woken) {
                    // Work was handed over just as the wait ran out; its wake-up follows.
                    lock.unlock();
                    while (!self.Wait(std::chrono::seconds(60), spinners_)) {
                    }
                    lock.lock();
                }
                work = std::move(self.work);
                self.assigned = false;
            }
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    // Adds threads while work waits and every thread is busy, so blocking
    // handlers cannot starve the queue.
    void Supervise() {
        pthread_setname_np(pthread_self(), "pool");
        std::unique_lock lock(mutex_);
        for (;;) {
            starving_.wait(lock, [&] { return !queue_.empty(); });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
            if (queue_.empty()) continue;
            if (Clock::now() - queue_.front().queued < std::chrono::milliseconds(1)) continue;
            std::size_t add = std::min<std::size_t>(queue_.size(), 16);
            for (std::size_t i = 0; i < add && threads_ < kMaxThreads; ++i) Spawn();
        }
    }

    static constexpr unsigned kMaxThreads = 4096;
    const unsigned core_;
    std::mutex mutex_;
    std::condition_variable starving_;
    std::deque<Item> queue_;      // only while no thread is idle
    std::vector<Worker*> idle_;   // threads waiting for work, the latest last
    unsigned threads_ = 0;
    std::atomic<int> spinners_{0};  // idle threads spinning or about to
};

Pool& Instance() {
    static Pool* pool = new Pool();  // never destroyed: its threads live to the end
    return *pool;
}

}  // namespace

void WorkerPool::QueueUserWorkItem(std::function<void()> work) { Instance().Push(std::move(work)); }

}  // namespace Tarnwick::Platform
