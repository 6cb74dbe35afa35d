#include "platform/kobj.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

namespace {

// The calling thread's id, kept once looked up; a forked child (a single thread) looks it up again.
thread_local uint32_t t_threadId = 0;

const int g_forgetIdInChild = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });

}  // namespace

uint32_t currentThreadId()
{
    if (t_threadId == 0)
        t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_threadId;
}

namespace {

// ThreadSanitizer does not see that an eventfd write happens before the read or poll that observes
// it. Each event and semaphore tells it: a signal releases the object, a successful take acquires it.
#if defined(__SANITIZE_THREAD__)
void syncRelease(const void* object) { __tsan_release(const_cast<void*>(object)); }
void syncAcquire(const void* object) { __tsan_acquire(const_cast<void*>(object)); }
#else
void syncRelease(const void*) {}
void syncAcquire(const void*) {}
#endif

std::atomic<DuplicateFailureReporter> g_duplicateFailure{nullptr};

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Turns the time left into poll's argument. A passed deadline gives 0, because a negative number
// would mean no limit. Fractions are cut off, so 0.4 ms left gives 0 and waitAny keeps polling
// until the deadline has truly passed.
int pollTimeout(uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline)
{
    if (timeoutMs == kInfinite)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT_MAX)));
}

// Takes what the descriptor holds with one 8-byte read: an eventfd's whole counter, a single unit
// with EFD_SEMAPHORE, or a timer's expiry count. False means that there was nothing to take or
// that the read failed.
bool drain(int fd)
{
    uint64_t value;
    for (;;) {
        ssize_t n = ::read(fd, &value, sizeof value);
        if (n == sizeof value)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

}  // namespace

void setDuplicateFailureReporter(DuplicateFailureReporter reporter)
{
    g_duplicateFailure.store(reporter);
}

Handle::~Handle()
{
    close();
}

void Handle::close()
{
    if (!isOk())
        return;
    ::close(m_fd);
    m_fd = 0;
}

void Handle::reset(int fd)
{
    close();
    m_fd = fd;
}

int Handle::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool Handle::duplicate(int sourceFd)
{
    // Copied before close, so sourceFd may be this object's own descriptor; errno is saved at once
    // because close can change it.
    int copy = fcntl(sourceFd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close();
    m_fd = copy < 0 ? -1 : copy;
    if (copy < 0) {
        if (auto reporter = g_duplicateFailure.load())
            reporter(error);
        return false;
    }
    return true;
}

bool Handle::wait(uint32_t timeoutMs)
{
    Handle* self = this;
    return waitAny(&self, 1, timeoutMs) == 0;
}

Event::Event(bool manualReset, bool initialState) : m_manual(manualReset)
{
    m_fd = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Event::set()
{
    if (!isOk())
        return;
    // Must come before the write, as a waiter can take the event as soon as the counter rises.
    syncRelease(this);
    // A manual event stays readable while its counter is above 0; one write is enough.
    if (m_manual && readable(m_fd))
        return;
    // Sets of an auto-reset event add up but count once: three sets before a take leave a counter
    // of 3, and the single read in drain clears it, so one waiter gets through.
    uint64_t one = 1;
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::reset()
{
    if (isOk())
        drain(m_fd);
}

bool Event::isSet() const
{
    if (!isOk() || !readable(m_fd))
        return false;
    syncAcquire(this);
    return true;
}

bool Event::tryAcquire()
{
    if (m_manual ? !readable(m_fd) : !drain(m_fd))
        return false;
    syncAcquire(this);
    return true;
}

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount) : m_maximum(maximumCount)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return;  // invalid, as the system refuses it
    int flags = EFD_CLOEXEC | EFD_NONBLOCK | (maximumCount > 1 ? EFD_SEMAPHORE : 0);
    m_fd = eventfd(static_cast<unsigned>(initialCount), flags);
    m_count.store(initialCount);
}

bool Semaphore::release(int32_t count)
{
    if (!isOk() || count <= 0)
        return false;
    uint64_t value = 1;
    if (m_maximum > 1) {
        // Reserves the room in m_count before the write. The test subtracts, so it cannot
        // overflow: with a maximum of 5 and a count of 3, a release of 3 is refused because 3 > 2.
        // A failed exchange reloads now and tests again.
        int32_t now = m_count.load();
        do {
            if (count > m_maximum - now)
                return false;
        } while (!m_count.compare_exchange_weak(now, now + count));
        value = static_cast<uint64_t>(count);
    }
    syncRelease(this);
    while (::write(m_fd, &value, sizeof value) < 0) {
        if (errno != EINTR) {
            // Nothing reached the eventfd, so the reservation is given back.
            if (m_maximum > 1)
                m_count.fetch_sub(count);
            return false;
        }
    }
    return true;
}

bool Semaphore::tryAcquire()
{
    if (!drain(m_fd))
        return false;
    syncAcquire(this);
    // Lowered only after the read; the other order would let m_count fall below the eventfd's
    // count and a release pass the maximum.
    if (m_maximum > 1)
        m_count.fetch_sub(1);
    return true;
}

WaitableTimer::WaitableTimer(bool manualReset) : m_manual(manualReset)
{
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

bool WaitableTimer::set(uint32_t dueMs, uint32_t periodMs)
{
    if (!isOk())
        return false;
    drain(m_fd);
    itimerspec spec{};
    // A due time of 0 would disarm the timer: make it due at once instead.
    uint64_t due = uint64_t(dueMs) * 1000000ull;
    if (due == 0)
        due = 1;
    // A dueMs of 1500 gives 1,500,000,000 ns, split into 1 s and 500,000,000 ns; timerfd_settime
    // refuses a tv_nsec of a full second or more.
    spec.it_value.tv_sec = static_cast<time_t>(due / 1000000000ull);
    spec.it_value.tv_nsec = static_cast<long>(due % 1000000000ull);
    spec.it_interval.tv_sec = periodMs / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
    return timerfd_settime(m_fd, 0, &spec, nullptr) == 0;
}

bool WaitableTimer::cancel()
{
    if (!isOk())
        return false;
    itimerspec spec{};
    // Disarmed first and drained second, so that no expiry can arrive after the drain and leave a
    // cancelled timer readable.
    bool ok = timerfd_settime(m_fd, 0, &spec, nullptr) == 0;
    drain(m_fd);
    return ok;
}

bool WaitableTimer::tryAcquire()
{
    if (m_manual)
        return readable(m_fd);
    return drain(m_fd);
}

int waitAny(Handle* const* objects, int count, uint32_t timeoutMs)
{
    if (count <= 0)
        return kWaitFailed;
    // Fixed once, so interrupted polls and lost races do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs == kInfinite ? 0 : timeoutMs);
    pollfd fixed[8];
    std::vector<pollfd> more;
    pollfd* fds = fixed;
    if (count > 8) {
        more.resize(static_cast<size_t>(count));
        fds = more.data();
    }
    for (int i = 0; i < count; ++i) {
        // One null or closed entry fails the whole wait, even if another object is ready.
        if (!objects[i] || !objects[i]->isOk())
            return kWaitFailed;
        fds[i] = pollfd{objects[i]->fd(), POLLIN, 0};
    }
    for (;;) {
        int r = poll(fds, static_cast<nfds_t>(count), pollTimeout(timeoutMs, deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return kWaitFailed;
        }
        if (r > 0) {
            // poll only says that an object was ready. tryAcquire can still fail when another
            // waiter was quicker, and then the next ready object gets its turn.
            for (int i = 0; i < count; ++i)
                if ((fds[i].revents & POLLIN) && objects[i]->tryAcquire())
                    return i;
            // Looked at only when no object could be taken, so a broken descriptor does not hide a
            // ready one.
            for (int i = 0; i < count; ++i)
                if (fds[i].revents & (POLLERR | POLLNVAL))
                    return kWaitFailed;
        }
        if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline)
            return kWaitTimeout;
    }
}

struct Thread::State {
    Procedure procedure = nullptr;
    void* parameter = nullptr;
    std::atomic<uint32_t> id{0};
    // start() waits alone for the thread to have taken its id: a mutex and condition variable spare a
    // descriptor for every thread's whole life (each connection of the service has three threads).
    std::mutex startLock;
    std::condition_variable startedSignal;
    bool started = false;               // guarded by startLock
    Event done{true, false};
    std::atomic<int> exitCode{0};
};

namespace {
std::atomic<Thread::BodyWrapper> g_bodyWrapper{nullptr};
}  // namespace

void Thread::setBodyWrapper(BodyWrapper wrapper)
{
    g_bodyWrapper.store(wrapper);
}

Thread::~Thread() = default;

bool Thread::start(size_t stackSize, Procedure procedure, void* parameter)
{
    auto state = std::make_shared<State>();
    state->procedure = procedure;
    state->parameter = parameter;
    if (!state->done.isOk())
        return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) {
        size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
        long page = sysconf(_SC_PAGESIZE);
        if (page > 0)
            size = (size + size_t(page) - 1) / size_t(page) * size_t(page);
        pthread_attr_setstacksize(&attr, size);
    }
    // The thread holds its own reference to the state until it has finished.
    auto* hold = new std::shared_ptr<State>(state);
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* arg) -> void* {
            std::shared_ptr<State> s = std::move(*static_cast<std::shared_ptr<State>*>(arg));
            delete static_cast<std::shared_ptr<State>*>(arg);
            s->id.store(currentThreadId());
            {
                std::lock_guard<std::mutex> guard(s->startLock);
                s->started = true;
            }
            s->startedSignal.notify_one();
            BodyWrapper wrapper = g_bodyWrapper.load();
            int code = wrapper ? wrapper(s->procedure, s->parameter) : s->procedure(s->parameter);
            s->exitCode.store(code);
            s->done.set();
            return nullptr;
        },
        hold);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete hold;
        return false;
    }
    {
        std::unique_lock<std::mutex> guard(state->startLock);
        state->startedSignal.wait(guard, [&] { return state->started; });
    }
    m_state = std::move(state);
    return true;
}

uint32_t Thread::id() const
{
    return m_state ? m_state->id.load() : 0;
}

bool Thread::wait(uint32_t timeoutMs) const
{
    return m_state && m_state->done.wait(timeoutMs);
}

bool Thread::finished() const
{
    return m_state && m_state->done.isSet();
}

int Thread::exitCode() const
{
    return m_state ? m_state->exitCode.load() : 0;
}

// The event lives in the shared state, so the caller must keep a Thread copy for as long as it
// uses the pointer.
Event* Thread::finishedEvent() const
{
    return m_state ? &m_state->done : nullptr;
}

}  // namespace platform
