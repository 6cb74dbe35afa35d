// Kernel-object owners (from platform/kobj.h) and the service's own locks:
//   RecursiveLock  re-entrant; an uncontended lock/unlock costs one atomic operation each; a waiter is
//                  handed the lock through an auto-reset signal, waited for in 100 ms slices
//   LockGuard      holds a RecursiveLock for its lifetime
//   CounterEvent   a signed counter whose manual event is set exactly while the count is 0 or more
//   SpinWake       the hand-over to one thread that spins briefly before it sleeps on its semaphore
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

// Wakes one thread that otherwise sleeps on a semaphore of maximum 1. Between two pieces of work the
// thread spins for a short while watching a flag; a post that finds it spinning costs neither side a
// system call (no semaphore write, no sleep and wake-up). Posts before the thread looks count as one.
//   poster:  if (wake.post()) release the semaphore;
//   waiter:  if (!wake.spin(limit)) { wait for the semaphore; wake.taken(); }  then look for work
// A post and the end of a spin race harmlessly: one of them always sees the other, at worst the
// semaphore stays released and the thread finds nothing to do once.
class SpinWake {
public:
    // How long a waiter spins before it sleeps: longer than one command's way through the other threads
    // and the initiator on loopback (50 us caught too few), so a steady stream of commands keeps the
    // thread awake, and an idle one sleeps soon.
    static constexpr uint32_t kSpinMicroseconds = 100;

    // Marks work for the waiter; true when the caller must release the waiter's semaphore.
    bool post()
    {
        if (m_pending.exchange(true))
            return false;
        return !m_spinning.load();
    }
    // Spins up to limitUs for a post; true when one was taken (the semaphore is then not waited for).
    // Without a free spin slot (SpinSlot) it only looks once.
    bool spin(uint32_t limitUs = kSpinMicroseconds);
    // After the semaphore woke the waiter: the pending post is taken; work is looked for afterwards.
    void taken() { m_pending.store(false); }

private:
    std::atomic<bool> m_pending{false};
    std::atomic<bool> m_spinning{false};
};

// One of the process's spin slots, held while a thread spins for its next hand-over. Spinning pays only
// while processors are free: with many busy sessions the slots run out and the others sleep at once, so
// the spinning never takes more than half of the processors from the threads that work.
class SpinSlot {
public:
    SpinSlot();
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;
    bool held() const { return m_held; }

private:
    bool m_held;
};
