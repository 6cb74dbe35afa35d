// Kernel objects: owners of one descriptor each, so that several can be waited on together.
//   Event          eventfd; manual reset: polled, not read; auto reset: poll, then a non-blocking read
//                  (poll again when another waiter won)
//   Semaphore      eventfd; with maximum 1 a read drains it, so extra releases are lost; above 1 a
//                  counting eventfd, and a release that would pass the maximum is refused
//   WaitableTimer  timerfd on CLOCK_MONOTONIC
//   Thread         a pthread with a "finished" event, which is what waits on a thread use
// waitAny polls a set of them and acquires in index order, so the earlier object wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = 258;    // WAIT_TIMEOUT
constexpr int kWaitFailed = -1;      // WAIT_FAILED

// The calling thread's system id (gettid).
uint32_t currentThreadId();

// Told the errno value when Handle::duplicate fails (the service logs "'DuplicateHandle' failed: %s.").
using DuplicateFailureReporter = void (*)(int errnoValue);
void setDuplicateFailureReporter(DuplicateFailureReporter reporter);

class Handle {
public:
    Handle() = default;
    explicit Handle(int fd) : m_fd(fd) {}
    virtual ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool isOk() const { return m_fd != 0 && m_fd != -1; }
    void close();
    void reset(int fd);
    // Duplicates the source descriptor (close-on-exec, never 0-2) and keeps the copy; on failure tells
    // the duplicate-failure reporter and keeps none (-1).
    bool duplicate(int sourceFd);
    int fd() const { return m_fd; }
    int release();

    // Tries to take the object without blocking (waitAny calls it once poll says readable).
    virtual bool tryAcquire() { return true; }
    // Waits for the object; true when it was acquired, false on time-out or failure.
    bool wait(uint32_t timeoutMs = kInfinite);

protected:
    int m_fd = -1;
};

class Event : public Handle {
public:
    Event(bool manualReset, bool initialState);
    void set();
    void reset();
    bool isSet() const;
    bool manualReset() const { return m_manual; }
    bool tryAcquire() override;

private:
    bool m_manual;
};

class Semaphore : public Handle {
public:
    Semaphore(int32_t initialCount, int32_t maximumCount);
    // Adds count; with maximum 1 extra releases are lost, above 1 a release that would pass the
    // maximum changes nothing and returns false.
    bool release(int32_t count = 1);
    bool tryAcquire() override;

private:
    int32_t m_maximum;
    std::atomic<int32_t> m_count{0};  // counting semaphores only: at least the eventfd's count
};

class WaitableTimer : public Handle {
public:
    explicit WaitableTimer(bool manualReset);
    // Due after dueMs (relative), then every periodMs (0: once).
    bool set(uint32_t dueMs, uint32_t periodMs = 0);
    bool cancel();
    bool tryAcquire() override;

private:
    bool m_manual;
};

// Waits for any of the objects; returns the index of the one acquired (the lowest index wins when
// several are ready), kWaitTimeout, or kWaitFailed.
int waitAny(Handle* const* objects, int count, uint32_t timeoutMs);

// A thread. Copies share the thread (the copy stands for a duplicated handle with the same id).
class Thread {
public:
    using Procedure = int (*)(void*);
    // Wraps every thread body (the crash-dump fault frame installs itself here).
    using BodyWrapper = int (*)(Procedure, void*);
    static void setBodyWrapper(BodyWrapper wrapper);

    Thread() = default;
    Thread(const Thread& other) = default;
    Thread& operator=(const Thread& other) = default;
    ~Thread();

    // Starts the thread; a stack size of 0 takes the default, others are raised to PTHREAD_STACK_MIN.
    bool start(size_t stackSize, Procedure procedure, void* parameter);
    bool isOk() const { return m_state != nullptr; }
    uint32_t id() const;
    // Waits for the thread to end; true when it ended within the time.
    bool wait(uint32_t timeoutMs = kInfinite) const;
    bool finished() const;
    int exitCode() const;
    // The finished event, to wait on together with other objects.
    Event* finishedEvent() const;
    void close() { m_state.reset(); }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace platform
