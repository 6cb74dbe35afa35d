/*
 * Exercises RecursiveLock and CounterEvent from one thread and from several. The lock tests follow
 * nested locking down to the last unlock, after which the counter reads -1 and the owner 0. The
 * event tests move a count by signed steps and check that a wait succeeds once it is zero or
 * above. Sleeps only widen the window in which a wrong early hand-over would show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    // Gives the other thread time to block on the lock. The first unlock then lowers the recursion
    // from 2 to 1, which must not let it in.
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
    // Not atomic, so the final 120000 is reached only if the lock excludes the other threads and
    // orders their writes.
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                LockGuard outer(lock);
                // Guards are destroyed in reverse order: inner goes back to one level, then outer
                // frees the lock.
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
    // 0 - 1 - 1 + 1 is -1, still negative, so the 10 ms wait runs out and returns false.
    EXPECT_FALSE(c.isSignalled());
    EXPECT_FALSE(c.wait(10));
    c.add(+1);
    EXPECT_TRUE(c.isSignalled());
    EXPECT_TRUE(c.wait(0));
}

TEST(RecursiveLockTest, AWaiterKeepsWaitingAcrossManySlices)
{
    RecursiveLock lock;
    std::atomic<bool> got{false};
    lock.lock();
    std::thread other([&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    // Several 100 ms slices pass; the waiter must neither give up nor take the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(lock.isOwnedByCaller());
    lock.unlock();
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lock.counter(), -1);
    EXPECT_EQ(lock.owner(), 0u);
}

TEST(RecursiveLockTest, OnlyOneThreadIsInsideAtATimeAndEachFinalUnlockHandsOver)
{
    RecursiveLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Depth cycles through 1, 2 and 3, and t shifts the cycle between threads: i = 4
                // with t = 1 gives 3.
                int depth = 1 + (i + t) % 3;
                for (int d = 0; d < depth; ++d)
                    lock.lock();
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread was inside.
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                if (!lock.isOwnedByCaller() || lock.recursion() != depth)
                    ++overlaps;
                ++entries;
                // Has to come before the unlocks, or the next owner could enter first and count a
                // false overlap.
                inside.fetch_sub(1);
                if (i % 64 == 0)
                    std::this_thread::yield();  // let waiters pile up on the hand-over
                for (int d = 0; d < depth; ++d)
                    lock.unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(entries.load(), 8 * 2000);
    EXPECT_EQ(lock.counter(), -1);
    EXPECT_EQ(lock.owner(), 0u);
}

TEST(CounterEventTest, AWaiterOnAnotherThreadSeesTheLastEndAndTheInitialCountCounts)
{
    CounterEvent live(0);
    live.add(-1);  // a connection
    live.add(-1);  // a session
    std::atomic<bool> done{false};
    // The timeout bounds the test: a lost wake-up ends in false after 5 s, not in a hang.
    std::thread waiter([&] { done = live.wait(5000); });
    live.add(+1);
    live.add(+1);
    waiter.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(live.count(), 0);

    CounterEvent negative(-2);
    EXPECT_FALSE(negative.isSignalled());
    EXPECT_EQ(negative.count(), -2);
    negative.add(2);
    EXPECT_TRUE(negative.isSignalled());
    CounterEvent positive(3);
    EXPECT_TRUE(positive.isSignalled());
    // The event may be waited on together with other objects.
    Handle* objects[] = {&positive.event()};
    EXPECT_EQ(waitAny(objects, 1, 0), 0);
}
