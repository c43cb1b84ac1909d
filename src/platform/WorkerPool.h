#pragma once
// The thread pool that runs request handlers. It keeps as many threads at
// work as the process has cores. A handler that blocks outside the process (a
// proxied call waiting on its target, a write to a client that reads slowly)
// says so with a Blocking scope, and the pool adds a thread while work waits,
// so blocked handlers never hold up the others. Threads above the core count
// leave after a while without work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Tarnwick::Platform {

class WorkerPool {
public:
    using Work = std::function<void()>;

    // `cores`: how many threads may work at once, not counting blocked ones.
    // Starts one thread; throws std::runtime_error when it cannot.
    WorkerPool(unsigned cores, std::chrono::milliseconds idleTimeout);
    // Lets the threads run what is queued, then joins them.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws std::bad_alloc when memory runs out; the work is then not queued.
    void Post(Work work);
    // Several items with one hand-over; `works` is left empty. When memory
    // runs out it throws, and `works` keeps the items that were not queued.
    void Post(std::vector<Work>& works);

    // While one lives on a thread of a pool, that thread counts as blocked
    // outside the process. Elsewhere it does nothing.
    class Blocking {
    public:
        Blocking();
        ~Blocking();
        Blocking(const Blocking&) = delete;
        Blocking& operator=(const Blocking&) = delete;

    private:
        WorkerPool* pool_;
    };

    // Threads alive now.
    unsigned Threads() const;
    // True on a thread of a pool whose queue holds work that no thread has
    // taken yet: a hint, read without the lock.
    static bool WorkWaits();

    // The process's pool, sized by the cores the process may run on; it lives
    // to the end of the process. The first call starts it and throws when it
    // cannot start a thread.
    static WorkerPool& Instance();
    static void QueueUserWorkItem(Work work) { Instance().Post(std::move(work)); }

private:
    // An idle thread's place: the thread that hands it work sets `woken`.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };

    void Run();
    // Under the lock: wakes idle threads or adds one for the queued work.
    void Dispatch(std::unique_lock<std::mutex>& lock);
    // False when no thread could be started; the counters are then unchanged.
    bool Spawn(std::unique_lock<std::mutex>& lock);

    const unsigned cores_;
    const std::chrono::milliseconds idleTimeout_;
    mutable std::mutex mutex_;
    std::deque<Work> queue_;
    std::atomic<std::size_t> waiting_{0};  // queue_.size(), for WorkWaits
    std::vector<Idle*> idle_;              // waiting threads, the latest last: it is woken first
    unsigned waking_ = 0;                  // woken threads not yet back at work
    unsigned blocked_ = 0;                 // threads inside a Blocking scope
    unsigned threads_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> running_;
    std::vector<std::thread> finished_;  // threads that left, to be joined
};

}  // namespace Tarnwick::Platform
