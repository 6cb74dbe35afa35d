#include "sync.h"

#include <chrono>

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
