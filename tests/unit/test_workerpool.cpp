#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/WorkerPool.h"

using namespace std::chrono_literals;
using Tarnwick::Platform::WorkerPool;

namespace {

// A gate that work items wait at until the test opens it.
class Gate {
public:
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// Every item runs, those handed over together too, and the pool's end waits
// for what is queued.
TEST(WorkerPool, RunsEveryItemAndJoinsItsThreadsAtTheEnd) {
    std::atomic<int> done{0};
    {
        WorkerPool pool(2, 1000ms);
        for (int i = 0; i < 100; ++i) pool.Post([&] { ++done; });
        std::vector<WorkerPool::Work> batch;
        for (int i = 0; i < 100; ++i) batch.emplace_back([&] { ++done; });
        pool.Post(batch);
        EXPECT_TRUE(batch.empty());
        EXPECT_LE(pool.Threads(), 2u);
    }
    EXPECT_EQ(done, 200);
}

// A thread blocked outside the process makes room for another; one that
// waits inside it (as on the log) does not, and neither does a burst of work.
TEST(WorkerPool, GrowsOnlyForThreadsBlockedOutsideTheProcess) {
    WorkerPool pool(1, 60000ms);
    Gate inside, outside;
    std::atomic<bool> ranWhileBlocked{false};
    pool.Post([&] { inside.Wait(); });
    for (int i = 0; i < 10; ++i) pool.Post([] {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.Threads(), 1u);
    inside.Open();

    pool.Post([&] {
        WorkerPool::Blocking blocked;
        outside.Wait();
    });
    pool.Post([&] { ranWhileBlocked = true; });
    EXPECT_TRUE(Eventually([&] { return ranWhileBlocked.load(); }));
    EXPECT_EQ(pool.Threads(), 2u);
    outside.Open();
}

// Threads added for blocked work leave once they have been idle for the
// time-out; the core count stays.
TEST(WorkerPool, SurplusThreadsLeaveAfterTheIdleTimeOut) {
    WorkerPool pool(1, 50ms);
    Gate gate;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 4; ++i) {
        pool.Post([&] {
            WorkerPool::Blocking scope;
            ++blocked;
            gate.Wait();
        });
    }
    ASSERT_TRUE(Eventually([&] { return blocked == 4; }));
    EXPECT_GE(pool.Threads(), 4u);
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
    // Still at work afterwards.
    std::atomic<bool> ran{false};
    pool.Post([&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// A thread of the pool can tell that work waits for it: the hint that lets
// it hand its own follow-up work elsewhere.
TEST(WorkerPool, TellsItsThreadsWhenWorkWaits) {
    EXPECT_FALSE(WorkerPool::WorkWaits());  // not a pool thread
    Gate firstRuns, second;
    std::atomic<int> seenWaiting{-1}, seenAfter{-1};
    WorkerPool pool(1, 1000ms);  // joined before what its work uses goes
    pool.Post([&] {
        firstRuns.Wait();
        seenWaiting = WorkerPool::WorkWaits();
    });
    pool.Post([&] {
        seenAfter = WorkerPool::WorkWaits();
        second.Open();
    });
    firstRuns.Open();
    second.Wait();
    EXPECT_EQ(seenWaiting, 1);  // the second item was queued behind the first
    EXPECT_EQ(seenAfter, 0);    // and nothing behind the second
}
