// Kernel-object owners (from platform/kobj.h) and the service's own locks:
//   RecursiveLock  re-entrant; an uncontended lock/unlock costs one atomic operation each; a waiter is
//                  handed the lock through an auto-reset signal, waited for in 100 ms slices
//   LockGuard      holds a RecursiveLock for its lifetime
//   CounterEvent   a signed counter whose manual event is set exactly while the count is 0 or more
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kobj.h"

using platform::Event;
using platform::Handle;
using platform::Semaphore;
using platform::Thread;
using platform::WaitableTimer;
using platform::waitAny;
constexpr uint32_t INFINITE_WAIT = platform::kInfinite;
constexpr int WAIT_TIMED_OUT = platform::kWaitTimeout;

inline uint32_t currentThreadId() { return platform::currentThreadId(); }

class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock();
    void unlock();
    bool isOwnedByCaller() const { return m_owner.load(std::memory_order_relaxed) == currentThreadId(); }
    int32_t counter() const { return m_counter.load(); }
    uint32_t owner() const { return m_owner.load(); }
    int32_t recursion() const { return m_recursion; }

private:
    // The hand-over signal: auto reset, waited on alone, so a mutex and condition variable serve.
    struct HandOver {
        std::mutex mutex;
        std::condition_variable cv;
        bool signalled = false;
        void set();
        bool wait(uint32_t ms);
    };
    HandOver m_event;
    std::atomic<int32_t> m_counter{-1};
    int32_t m_recursion = 0;
    std::atomic<uint32_t> m_owner{0};
};

class LockGuard {
public:
    explicit LockGuard(RecursiveLock& lock) : m_lock(lock) { m_lock.lock(); }
    ~LockGuard() { m_lock.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    RecursiveLock& m_lock;
};

class CounterEvent {
public:
    explicit CounterEvent(int32_t initial = 0);
    void add(int32_t delta);
    int32_t count();
    Event& event() { return m_event; }
    bool isSignalled() const { return m_event.isSet(); }
    // Waits until the count is 0 or more; afterwards no add() is still inside the object.
    bool wait(uint32_t timeoutMs);

private:
    RecursiveLock m_lock;
    int32_t m_count = 0;
    Event m_event{true, false};
};
