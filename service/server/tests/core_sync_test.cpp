#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync.h"

TEST(RecursiveLockTest, ReentryCountsAndFreesTheLock)
{
    RecursiveLock lock;
    lock.lock();
    lock.lock();
    lock.lock();
    EXPECT_EQ(lock.recursion(), 3);
    EXPECT_TRUE(lock.isOwnedByCaller());
    lock.unlock();
    lock.unlock();
    lock.unlock();
    EXPECT_EQ(lock.counter(), -1);
    EXPECT_EQ(lock.owner(), 0u);
}

TEST(RecursiveLockTest, AWaiterGetsTheLockOnlyAfterTheLastUnlock)
{
    RecursiveLock lock;
    std::atomic<bool> got{false};
    lock.lock();
    lock.lock();
    std::thread other([&] {
        LockGuard guard(lock);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    lock.unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(RecursiveLockTest, ContendedIncrementsAreNotLost)
{
    RecursiveLock lock;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                LockGuard outer(lock);
                LockGuard inner(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 6 * 20000);
    EXPECT_EQ(lock.counter(), -1);
}

TEST(CounterEventTest, SignalledExactlyWhileTheCountIsNotNegative)
{
    CounterEvent c(0);
    EXPECT_TRUE(c.isSignalled());
    c.add(-1);
    c.add(-1);
    c.add(+1);
    EXPECT_FALSE(c.isSignalled());
    EXPECT_FALSE(c.wait(10));
    c.add(+1);
    EXPECT_TRUE(c.isSignalled());
    EXPECT_TRUE(c.wait(0));
}
