/*
 * Drives events, semaphores, timers, threads and their common Handle base through waits in one
 * process. Many checks poll with wait(0), so they test state that is already settled instead of
 * timing; the longer time-outs are only upper bounds for a wake that should come sooner. waitAny
 * takes an array of Handle pointers and answers with an index, kWaitTimeout or kWaitFailed. The
 * duplicate-failure reporter and the thread body wrapper are shared by the whole process, so a
 * case that installs one sets it back to null before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <climits>
#include <memory>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "platform/kobj.h"

using namespace platform;

TEST(EventTest, ManualStaysSetAutoResetsOnWait)
{
    // The first argument selects manual reset, the second the initial state: the manual event
    // starts clear, the auto-reset one starts signalled.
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
    // Handle counts descriptor 0 as "none", so an event that owned 0 would look invalid.
    EXPECT_NE(e.fd(), 0);
    Handle h(-1);
    EXPECT_FALSE(h.isOk());
    h.close();
    // Closing an invalid handle leaves its -1 alone; only closing a valid one writes 0.
    EXPECT_EQ(h.fd(), -1);
}

TEST(WaitAnyTest, TheEarlierObjectWins)
{
    Event a(false, true), b(false, true);
    // Array order decides, not the order of creation. Index 0 is b, whose signal the first call
    // consumes; the second call then finds a at index 1, and the third finds nothing.
    Handle* objects[] = {&b, &a};
    EXPECT_EQ(waitAny(objects, 2, 0), 0);
    EXPECT_EQ(waitAny(objects, 2, 0), 1);
    EXPECT_EQ(waitAny(objects, 2, 10), kWaitTimeout);
}

TEST(SemaphoreTest, ExtraReleasesOfAMaximumOneSemaphoreAreLost)
{
    // The count starts at 0 and is capped at 1, so three releases leave one wait to satisfy, not
    // three.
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
    // Replaces the 5000 ms due time. If the first setting still held, the 2000 ms wait below would
    // time out.
    ASSERT_TRUE(t.set(10));
    EXPECT_TRUE(t.wait(2000));
    // The timer has no period and the previous wait consumed its only expiry.
    EXPECT_FALSE(t.wait(30));
    ASSERT_TRUE(t.set(10));
    t.cancel();
    EXPECT_FALSE(t.wait(50));
}

TEST(ThreadTest, StartsWithItsIdAndCanBeWaitedForWithATimeOut)
{
    // Static storage lets the lambda use the event without a capture.
    static Event release(true, false);
    Thread t;
    ASSERT_TRUE(t.start(1024, [](void*) -> int {
        release.wait();
        return 7;
    }, nullptr));
    EXPECT_NE(t.id(), 0u);
    EXPECT_NE(t.id(), currentThreadId());
    // The body is still blocked on the event, so this wait has to time out.
    EXPECT_FALSE(t.wait(20));
    // The wait goes through the copy and the exit code is read through the original, so both must
    // refer to the same thread state.
    Thread copy = t;
    release.set();
    EXPECT_TRUE(copy.wait(5000));
    EXPECT_EQ(t.exitCode(), 7);
}

namespace {

// At namespace scope so that the reporter lambda can store into it without a capture.
int g_reportedErrno = 0;

}  // namespace

TEST(HandleTest, CloseResetReleaseAndDuplicate)
{
    Handle h(eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(h.isOk());
    Handle copy;
    ASSERT_TRUE(copy.duplicate(h.fd()));
    // Descriptors 0 to 2 are the standard streams; a duplicate must stay clear of them.
    EXPECT_GE(copy.fd(), 3);
    EXPECT_NE(copy.fd(), h.fd());
    EXPECT_TRUE(fcntl(copy.fd(), F_GETFD) & FD_CLOEXEC);

    // Closing a valid handle leaves 0, which is "none" as well.
    h.close();
    EXPECT_EQ(h.fd(), 0);
    EXPECT_FALSE(h.isOk());
    h.close();
    EXPECT_EQ(h.fd(), 0);

    // release() gives up ownership without closing, so the descriptor is still open when h takes
    // it over.
    int fd = copy.release();
    EXPECT_EQ(copy.fd(), -1);
    h.reset(fd);
    EXPECT_EQ(h.fd(), fd);
    // The new eventfd is created before reset() closes the old descriptor, so it cannot get the
    // same number. That is why the F_GETFD check below can tell that fd was closed.
    h.reset(eventfd(0, EFD_CLOEXEC));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the old descriptor was closed
}

TEST(HandleTest, AFailedDuplicateIsReportedAndKeepsNoHandle)
{
    setDuplicateFailureReporter([](int e) { g_reportedErrno = e; });
    Handle h(eventfd(0, EFD_CLOEXEC));
    // Keeps the number, because the failed duplicate leaves -1 in the handle.
    int held = h.fd();
    g_reportedErrno = 0;
    EXPECT_FALSE(h.duplicate(-1));
    EXPECT_EQ(g_reportedErrno, EBADF);
    EXPECT_EQ(h.fd(), -1);
    EXPECT_EQ(fcntl(held, F_GETFD), -1);  // the held one was closed
    setDuplicateFailureReporter(nullptr);
}

TEST(EventTest, ASetAutoResetEventReleasesExactlyOneOfTwoWaiters)
{
    Event e(false, false);
    std::atomic<int> woke{0}, timedOut{0};
    auto waiter = [&] {
        if (e.wait(1500))
            ++woke;
        else
            ++timedOut;
    };
    std::thread a(waiter), b(waiter);
    // Gives both threads time to block. The one that gets no signal runs into its 1500 ms
    // time-out, which sets the length of this case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_FALSE(e.isSet());
}

TEST(EventTest, SettingTwiceStillReleasesOneWaitAndResetClearsBothKinds)
{
    Event autoReset(false, false), manual(true, true);
    autoReset.set();
    // An event does not count: the second set finds it already signalled and adds nothing.
    autoReset.set();
    EXPECT_TRUE(autoReset.wait(0));
    EXPECT_FALSE(autoReset.wait(0));
    autoReset.set();
    autoReset.reset();
    EXPECT_FALSE(autoReset.wait(0));
    manual.set();
    manual.reset();
    EXPECT_FALSE(manual.wait(0));
}

TEST(WaitAnyTest, MixedObjectsAndTheManualEventKeepsWinning)
{
    Semaphore s(1, 1);
    Event manual(true, true);
    WaitableTimer t(false);
    // A due time of 0 means "now"; it must not be taken as disarming the timer.
    ASSERT_TRUE(t.set(0));
    Handle* objects[] = {&t, &manual, &s};
    EXPECT_EQ(waitAny(objects, 3, 2000), 0);  // the timer is due at once
    EXPECT_EQ(waitAny(objects, 3, 0), 1);
    EXPECT_EQ(waitAny(objects, 3, 0), 1);     // a manual event is not consumed
    manual.reset();
    // With the timer consumed and the manual event reset, the semaphore's initial count of 1 is
    // the only signal left, and this call takes it.
    EXPECT_EQ(waitAny(objects, 3, 0), 2);
    EXPECT_EQ(waitAny(objects, 3, 0), kWaitTimeout);
}

TEST(WaitAnyTest, ManyObjectsAndInvalidOnes)
{
    // Owns the events; the parallel array holds plain pointers into it, since waitAny takes Handle
    // pointers.
    std::vector<std::unique_ptr<Event>> events;
    std::vector<Handle*> objects;
    for (int i = 0; i < 12; ++i) {
        events.push_back(std::make_unique<Event>(false, false));
        objects.push_back(events.back().get());
    }
    // Signalled in descending order, so that an answer of 9 before 11 shows that position counts
    // and not the time of the signal.
    events[11]->set();
    events[9]->set();
    EXPECT_EQ(waitAny(objects.data(), 12, 0), 9);
    EXPECT_EQ(waitAny(objects.data(), 12, 0), 11);
    EXPECT_EQ(waitAny(objects.data(), 12, 0), kWaitTimeout);

    Handle none;
    // One invalid entry fails the whole call, even next to a valid event. An empty array and a
    // null pointer fail in the same way.
    Handle* withNone[] = {events[0].get(), &none};
    EXPECT_EQ(waitAny(withNone, 2, 0), kWaitFailed);
    EXPECT_EQ(waitAny(objects.data(), 0, 0), kWaitFailed);
    Handle* withNull[] = {nullptr};
    EXPECT_EQ(waitAny(withNull, 1, 0), kWaitFailed);
}

TEST(WaitAnyTest, AWakeFromAnotherThread)
{
    Event stop(false, false), other(false, false);
    std::thread setter([&] {
        // The delay makes it likely that waitAny is already blocked when the signal comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.set();
    });
    Handle* objects[] = {&other, &stop};
    EXPECT_EQ(waitAny(objects, 2, 5000), 1);
    setter.join();
}

TEST(SemaphoreTest, ACountingSemaphoreRefusesReleasesBeyondItsMaximum)
{
    Semaphore s(1, 3);
    ASSERT_TRUE(s.isOk());
    // 1 + 2 reaches the maximum of 3 exactly. The refused release after it must leave the count at
    // 3, which the loop proves by taking three and no more.
    EXPECT_TRUE(s.release(2));
    EXPECT_FALSE(s.release(1));  // would be 4
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.wait(0)) << i;
    EXPECT_FALSE(s.wait(0));
    EXPECT_TRUE(s.release(3));
    // A release of 0 is refused, although it would not exceed the maximum.
    EXPECT_FALSE(s.release(0));
    EXPECT_TRUE(s.wait(0));
}

TEST(SemaphoreTest, InvalidCountsGiveNoHandle)
{
    struct Case {
        int32_t initial, maximum;
        bool ok;
    } cases[] = {{0, 1, true}, {1, 1, true}, {2, 1, false}, {-1, 1, false}, {0, 0, false}, {5, 5, true}};
    for (const auto& c : cases) {
        Semaphore s(c.initial, c.maximum);
        EXPECT_EQ(s.isOk(), c.ok) << c.initial << "/" << c.maximum;
        // A semaphore without a handle fails its wait too. For example 0/1 is valid but has
        // nothing to take, while 5/5 lets the wait through.
        EXPECT_EQ(s.wait(0), c.ok && c.initial > 0) << c.initial << "/" << c.maximum;
    }
}

TEST(WaitableTimerTest, PeriodicAndManualResetTimers)
{
    WaitableTimer periodic(false);
    // First due after 1 ms, then every 5 ms; each wait in the loop consumes what has expired.
    ASSERT_TRUE(periodic.set(1, 5));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(periodic.wait(2000)) << i;
    EXPECT_TRUE(periodic.cancel());
    // 30 ms cover six periods, so a period still running, or an expiry left over from before the
    // cancel, would show here.
    EXPECT_FALSE(periodic.wait(30));

    // A manual-reset timer stays signalled until it is set again.
    WaitableTimer manual(true);
    ASSERT_TRUE(manual.set(1));
    EXPECT_TRUE(manual.wait(2000));
    EXPECT_TRUE(manual.wait(0));
    // Arming again also clears the signalled state; the new due time is five seconds away.
    ASSERT_TRUE(manual.set(5000));
    EXPECT_FALSE(manual.wait(0));
}

namespace {

std::atomic<int> g_wrapped{0};

// Reports the size of its own stack.
int stackBody(void* parameter)
{
    // Asks for the attributes of the running thread, so the size is the one in effect and not the
    // one requested. If the query fails, 0 is reported and the caller's minimum check fails.
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(parameter) = size;
    return 3;
}

}  // namespace

TEST(ThreadTest, ATinyStackIsRaisedAndTheBodyWrapperRuns)
{
    // The wrapper is called in place of the body and its return value becomes the exit code:
    // stackBody returns 3, so 13 is expected.
    Thread::setBodyWrapper([](Thread::Procedure procedure, void* parameter) {
        ++g_wrapped;
        return procedure(parameter) + 10;
    });
    size_t stack = 0;
    Thread t;
    // Asks for a stack of one byte, far below what pthreads accepts.
    ASSERT_TRUE(t.start(1, stackBody, &stack));
    Handle* objects[] = {t.finishedEvent()};
    EXPECT_EQ(waitAny(objects, 1, 5000), 0);
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.exitCode(), 13);
    // Raised to the minimum, not refused and replaced by the default of several megabytes.
    EXPECT_GE(stack, size_t(PTHREAD_STACK_MIN));
    EXPECT_LT(stack, size_t(1) << 20);
    EXPECT_EQ(g_wrapped.load(), 1);
    // Otherwise the wrapper would add 10 to the exit codes of threads started by other cases.
    Thread::setBodyWrapper(nullptr);

    Thread none;
    EXPECT_FALSE(none.isOk());
    EXPECT_EQ(none.id(), 0u);
    EXPECT_FALSE(none.wait(0));
}

TEST(ThreadIdTest, AForkedChildReportsItsOwnId)
{
    uint32_t parent = currentThreadId();
    ASSERT_EQ(parent, uint32_t(getpid()));  // the test's main thread
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // A cached id would survive the fork and still name the parent. The child reports through its
    // exit status, and _exit keeps it from running the test program's own exit handlers.
    if (child == 0)
        _exit(currentThreadId() == uint32_t(getpid()) && currentThreadId() != parent ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a thread writes before it signals an object is seen by the thread whose wait took the
// signal (ThreadSanitizer checks the hand-over; an eventfd alone shows it no ordering).
TEST(HandOverTest, ASignalPublishesWhatWasWrittenBeforeIt)
{
    struct Case {
        const char* name;
        std::function<void()> signal;
        std::function<bool()> take;
    };
    Event autoEvent(false, false), manualEvent(true, false), polledEvent(true, false), other(false, false);
    Semaphore binary(0, 1), counting(0, 4);
    Case cases[] = {
        {"auto-reset event", [&] { autoEvent.set(); }, [&] { return autoEvent.wait(5000); }},
        {"manual event", [&] { manualEvent.set(); }, [&] { return manualEvent.wait(5000); }},
        {"manual event, polled",
         [&] { polledEvent.set(); },
         [&] {
             // No wait is called on this path, so isSet() itself has to provide the ordering. The
             // loop gives up after roughly five seconds.
             for (int i = 0; i < 5000; ++i) {
                 if (polledEvent.isSet())
                     return true;
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             return false;
         }},
        {"event in waitAny",
         [&] { autoEvent.set(); },
         [&] {
             Handle* objects[] = {&other, &autoEvent};
             return waitAny(objects, 2, 5000) == 1;
         }},
        {"semaphore of one", [&] { binary.release(); }, [&] { return binary.wait(5000); }},
        {"counting semaphore", [&] { counting.release(2); }, [&] { return counting.wait(5000) && counting.wait(0); }},
    };
    // autoEvent serves two rows; the wait in the first consumes the signal, so it is clear again
    // for the waitAny row.
    for (const auto& c : cases) {
        // Deliberately neither atomic nor locked: the signal and the wait are all that orders the
        // write before the read.
        std::vector<int> payload;
        std::thread producer([&] {
            payload.assign(64, 7);
            c.signal();
        });
        bool taken = c.take();
        EXPECT_TRUE(taken) << c.name;
        // Without a taken signal the producer may still be writing, so the payload must not be
        // read.
        if (taken) {
            EXPECT_EQ(payload, std::vector<int>(64, 7)) << c.name;
        }
        producer.join();
    }
}

TEST(HandOverTest, AThreadsResultIsSeenByItsWaiter)
{
    // Static, so the lambda needs no capture; the reader relies on wait() alone for seeing the
    // finished write.
    static std::vector<int> result;
    Thread t;
    ASSERT_TRUE(t.start(0, [](void*) {
        result.assign(32, 3);
        return 5;
    }, nullptr));
    ASSERT_TRUE(t.wait(5000));
    EXPECT_EQ(result, std::vector<int>(32, 3));
    EXPECT_EQ(t.exitCode(), 5);
}
