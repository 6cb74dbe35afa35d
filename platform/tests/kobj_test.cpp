#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/kobj.h"

using namespace platform;

TEST(EventTest, ManualStaysSetAutoResetsOnWait)
{
    Event manual(true, false), autoReset(false, true);
    ASSERT_TRUE(manual.isOk());
    EXPECT_FALSE(manual.wait(0));
    manual.set();
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.isSet());
    EXPECT_TRUE(autoReset.wait(0));
    EXPECT_FALSE(autoReset.wait(0));
}

TEST(EventTest, NoObjectGetsDescriptorZero)
{
    Event e(true, false);
    EXPECT_NE(e.fd(), 0);
    Handle h(-1);
    EXPECT_FALSE(h.isOk());
    h.close();
    EXPECT_EQ(h.fd(), -1);
}

TEST(WaitAnyTest, TheEarlierObjectWins)
{
    Event a(false, true), b(false, true);
    Handle* objects[] = {&b, &a};
    EXPECT_EQ(waitAny(objects, 2, 0), 0);
    EXPECT_EQ(waitAny(objects, 2, 0), 1);
    EXPECT_EQ(waitAny(objects, 2, 10), kWaitTimeout);
}

TEST(SemaphoreTest, ExtraReleasesOfAMaximumOneSemaphoreAreLost)
{
    Semaphore s(0, 1);
    s.release();
    s.release();
    s.release();
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0));
}

TEST(WaitableTimerTest, ReArmingMovesTheDueTime)
{
    WaitableTimer t(false);
    ASSERT_TRUE(t.set(5000));
    ASSERT_TRUE(t.set(10));
    EXPECT_TRUE(t.wait(2000));
    EXPECT_FALSE(t.wait(30));
    ASSERT_TRUE(t.set(10));
    t.cancel();
    EXPECT_FALSE(t.wait(50));
}

TEST(ThreadTest, StartsWithItsIdAndCanBeWaitedForWithATimeOut)
{
    static Event release(true, false);
    Thread t;
    ASSERT_TRUE(t.start(1024, [](void*) -> int {
        release.wait();
        return 7;
    }, nullptr));
    EXPECT_NE(t.id(), 0u);
    EXPECT_NE(t.id(), currentThreadId());
    EXPECT_FALSE(t.wait(20));
    Thread copy = t;
    release.set();
    EXPECT_TRUE(copy.wait(5000));
    EXPECT_EQ(t.exitCode(), 7);
}
