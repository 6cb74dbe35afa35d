#include "sync.h"

#include <algorithm>
#include <chrono>
#include <sched.h>
#include <thread>

void RecursiveLock::HandOver::set()
{
    // Notified under the mutex: once the woken thread holds the lock, this thread no longer touches
    // the lock object, so the new owner may destroy it at once.
    std::lock_guard<std::mutex> guard(mutex);
    signalled = true;
    cv.notify_one();
}

bool RecursiveLock::HandOver::wait(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!cv.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signalled; }))
        return false;
    signalled = false;
    return true;
}

void RecursiveLock::lock()
{
    uint32_t self = currentThreadId();
    if (m_counter.fetch_add(1, std::memory_order_acquire) + 1 != 0) {
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return;
        }
        while (!m_event.wait(100)) {
        }
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_recursion = 1;
}

void RecursiveLock::unlock()
{
    if (--m_recursion > 0) {
        m_counter.fetch_sub(1, std::memory_order_release);
        return;
    }
    m_owner.store(0, std::memory_order_relaxed);
    if (m_counter.fetch_sub(1, std::memory_order_release) - 1 >= 0)
        m_event.set();
}

CounterEvent::CounterEvent(int32_t initial)
{
    add(initial);
}

void CounterEvent::add(int32_t delta)
{
    LockGuard guard(m_lock);
    m_count += delta;
    if (m_count < 0)
        m_event.reset();
    else
        m_event.set();
}

bool CounterEvent::wait(uint32_t timeoutMs)
{
    if (!m_event.wait(timeoutMs))
        return false;
    // The add() that set the event may still be leaving its critical section; pass through the lock
    // once, so the caller may destroy this object as soon as wait() returns.
    LockGuard guard(m_lock);
    return true;
}

int32_t CounterEvent::count()
{
    LockGuard guard(m_lock);
    return m_count;
}

namespace {

std::atomic<int> s_spinners{0};

int spinSlots()
{
    static const int slots = std::max(2, int(std::thread::hardware_concurrency() / 2));
    return slots;
}

} // namespace

SpinSlot::SpinSlot() : m_held(s_spinners.fetch_add(1, std::memory_order_relaxed) < spinSlots())
{
    if (!m_held)
        s_spinners.fetch_sub(1, std::memory_order_relaxed);
}

SpinSlot::~SpinSlot()
{
    if (m_held)
        s_spinners.fetch_sub(1, std::memory_order_relaxed);
}

bool SpinWake::spin(uint32_t limitUs)
{
    SpinSlot slot;
    if (!slot.held())
        return m_pending.exchange(false);
    m_spinning.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limitUs);
    for (uint32_t i = 1;; ++i) {
        if (m_pending.load(std::memory_order_relaxed) && m_pending.exchange(false)) {
            m_spinning.store(false);
            return true;
        }
        if (i % 4 == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        // Gives the processor to any other thread that is ready to run on it: a spinning thread never
        // keeps the thread it is waiting for, or another session's, off the processor.
        sched_yield();
    }
    m_spinning.store(false);
    // A post that still saw this thread spinning did not release the semaphore.
    return m_pending.exchange(false);
}
