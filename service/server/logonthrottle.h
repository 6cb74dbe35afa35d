// Slows down password guessing on the control port: the logons of one source (a peer address, see
// ControlConnection) are checked one at a time in the order they arrive, and a wrong one holds the
// source's turn for a delay that doubles with each failure in a row (base, 2 x base, ... at most
// 30 x base) before its reply goes out. So neither pipelining nor parallel connections nor closing the
// connection early gains a guess. A good logon resets the source's count; a source without a failure
// for kForgetMs is forgotten (the table stays small).
//
// Threads: any control client thread; the waits use the throttle's own mutex, never the server lock, so
// a waiting client holds up only the logons of its own source. stop() wakes every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

class LogonThrottle {
public:
    static constexpr uint32_t kDefaultBaseDelayMs = 1000;
    static constexpr uint32_t kMaxDelayFactor = 30;
    static constexpr uint32_t kForgetMs = 10 * 60 * 1000;

    explicit LogonThrottle(uint32_t baseDelayMs = kDefaultBaseDelayMs) : m_baseDelayMs(baseDelayMs) {}
    LogonThrottle(const LogonThrottle&) = delete;
    LogonThrottle& operator=(const LogonThrottle&) = delete;

    // Waits for the source's turn; false (and no turn held) once stop() was called.
    bool acquire(uint64_t source);
    // With the turn held: counts a wrong logon and returns its number in a row and its delay in ms.
    struct Failure {
        uint32_t count;
        uint32_t delayMs;
    };
    Failure recordFailure(uint64_t source);
    // Ends the turn after waiting delayMs (cut short by stop()); a good logon passes 0 and good = true.
    void release(uint64_t source, uint32_t delayMs, bool good);
    // Wakes every wait for good; later acquires fail at once.
    void stop();

    // Logons of the source that hold or wait for its turn.
    uint64_t pending(uint64_t source);
    // The delay of the count-th failure in a row.
    uint32_t delayFor(uint32_t count) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Source {
        uint64_t nextTicket = 0;        // the ticket the next acquire takes
        uint64_t serving = 0;           // the ticket whose holder has the turn
        uint32_t failures = 0;          // wrong logons in a row
        Clock::time_point lastFailure{};
    };
    void forgetIdle(Clock::time_point now);

    const uint32_t m_baseDelayMs;
    std::mutex m_lock;
    std::condition_variable m_changed;  // a turn ended, or stop()
    std::map<uint64_t, Source> m_sources;   // guarded by m_lock
    bool m_stopped = false;                 // guarded by m_lock
};
