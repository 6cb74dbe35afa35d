#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

TEST(SpinWakeTest, PostsBeforeTheWaiterLooksCountAsOneRelease)
{
    SpinWake wake;
    EXPECT_TRUE(wake.post());       // nobody spins: the semaphore must be released
    EXPECT_FALSE(wake.post());      // already pending
    EXPECT_TRUE(wake.spin(0));      // taken without waiting
    EXPECT_FALSE(wake.spin(0));     // nothing pending any more
    EXPECT_TRUE(wake.post());
    wake.taken();                   // the semaphore woke the waiter
    EXPECT_TRUE(wake.post());
}

// The waiter alternates between spinning and sleeping on a semaphore, as the 'exec' and 'send' threads
// do, and looks at the work after each wake-up; every post must reach it one way or the other, whatever
// the interleaving (a lost wake-up shows as a wait that times out with work posted).
TEST(SpinWakeTest, EveryPostReachesAWaiterThatSpinsOrSleeps)
{
    SpinWake wake;
    Semaphore semaphore(0, 1);
    ASSERT_TRUE(semaphore.isOk());
    constexpr int kRounds = 3000;
    std::atomic<int> posted{0}, seen{0};
    std::atomic<bool> lost{false};
    std::thread waiter([&] {
        for (int i = 0; seen.load() < kRounds && !lost; ++i) {
            // Short spins and none at all, so both paths and their race are taken.
            if (!wake.spin(uint32_t(i % 3) * 20)) {
                if (!semaphore.wait(10000)) {
                    lost = true;
                    break;
                }
                wake.taken();
            }
            seen.store(posted.load());      // a wake-up without new work is allowed, one without is not
        }
    });
    for (int i = 1; i <= kRounds && !lost; ++i) {
        posted.store(i);
        if (wake.post())
            semaphore.release();
        // The next post only after this one was seen: each round is one hand-over.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.load() < i && !lost && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (seen.load() < i)
            lost = true;
    }
    waiter.join();
    EXPECT_FALSE(lost);
    EXPECT_EQ(seen.load(), kRounds);
}

TEST(SpinSlotTest, AtMostHalfOfTheProcessorsSpinAtOnce)
{
    const int slots = std::max(2, int(std::thread::hardware_concurrency() / 2));
    std::vector<std::unique_ptr<SpinSlot>> taken;
    for (int i = 0; i < slots + 3; ++i)
        taken.push_back(std::make_unique<SpinSlot>());
    int held = 0;
    for (const auto& slot : taken)
        held += slot->held() ? 1 : 0;
    EXPECT_EQ(held, slots);
    taken.front().reset();      // a slot given back is free for the next spinner
    EXPECT_TRUE(SpinSlot().held());
    // Without a slot a post is still taken, only without waiting for one.
    SpinWake wake;
    wake.post();
    EXPECT_TRUE(wake.spin(1000000));
}
