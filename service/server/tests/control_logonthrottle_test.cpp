// The logon throttle: delays double from the base up to 30 times it, a good logon resets them, the logons
// of one source take turns in arrival order, other sources are not held up, and stop() wakes every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "logonthrottle.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits (bounded) for a condition another thread makes true.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(LogonThrottle, DelayDoublesUpToThirtyTimesTheBase)
{
    LogonThrottle throttle(1000);
    const uint32_t expected[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (uint32_t count = 0; count < std::size(expected); ++count)
        EXPECT_EQ(throttle.delayFor(count), expected[count]) << count;
    EXPECT_EQ(throttle.delayFor(UINT32_MAX), 30000u);
}

TEST(LogonThrottle, FailuresCountPerSourceAndAGoodLogonResets)
{
    LogonThrottle throttle(0);      // no waiting: only the counting
    auto fail = [&](uint64_t source) {
        EXPECT_TRUE(throttle.acquire(source));
        uint32_t count = throttle.recordFailure(source).count;
        throttle.release(source, 0, false);
        return count;
    };
    EXPECT_EQ(fail(1), 1u);
    EXPECT_EQ(fail(1), 2u);
    EXPECT_EQ(fail(2), 1u);
    EXPECT_EQ(fail(1), 3u);
    ASSERT_TRUE(throttle.acquire(1));
    throttle.release(1, 0, true);
    EXPECT_EQ(fail(1), 1u);
    EXPECT_EQ(fail(2), 2u);
}

TEST(LogonThrottle, AWrongLogonHoldsItsSourceForTheDelayInArrivalOrder)
{
    LogonThrottle throttle(200);
    ASSERT_TRUE(throttle.acquire(7));
    const auto start = Clock::now();
    LogonThrottle::Failure failure = throttle.recordFailure(7);
    EXPECT_EQ(failure.delayMs, 200u);

    // Three more logons of the same source queue up behind it, in the order they arrive.
    std::mutex lock;
    std::vector<int> order;
    std::vector<Clock::duration> turnAt;
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            ASSERT_TRUE(throttle.acquire(7));
            {
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(i);
                turnAt.push_back(Clock::now() - start);
            }
            throttle.release(7, 0, true);
        });
        // The next client starts once this one waits for its turn.
        ASSERT_TRUE(waitUntil([&] { return throttle.pending(7) == uint64_t(i) + 2; }));
    }
    throttle.release(7, failure.delayMs, false);
    EXPECT_GE(Clock::now() - start, 200ms);
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(throttle.pending(7), 0u);
    for (const Clock::duration& at : turnAt)
        EXPECT_GE(at, 200ms);
}

TEST(LogonThrottle, OtherSourcesAreNotHeldUpAndStopWakesEveryWait)
{
    LogonThrottle throttle(60000);
    ASSERT_TRUE(throttle.acquire(1));
    LogonThrottle::Failure failure = throttle.recordFailure(1);
    std::atomic<bool> delayedDone{false}, queuedDone{false}, queuedGotTurn{true};
    std::thread delayed([&] {
        throttle.release(1, failure.delayMs, false);     // a minute, unless stopped
        delayedDone = true;
    });
    std::thread queued([&] {
        queuedGotTurn = throttle.acquire(1);
        queuedDone = true;
    });
    // Another source logs on, and fails, while source 1 waits out its minute.
    ASSERT_TRUE(throttle.acquire(2));
    throttle.release(2, 0, true);
    ASSERT_TRUE(throttle.acquire(2));
    EXPECT_EQ(throttle.recordFailure(2).count, 1u);
    throttle.release(2, 0, false);
    EXPECT_FALSE(delayedDone.load());
    EXPECT_FALSE(queuedDone.load());

    throttle.stop();
    EXPECT_TRUE(waitUntil([&] { return delayedDone.load() && queuedDone.load(); }));
    delayed.join();
    queued.join();
    EXPECT_FALSE(queuedGotTurn.load());
    EXPECT_FALSE(throttle.acquire(3));
}

}  // namespace
