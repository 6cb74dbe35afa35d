#include "logonthrottle.h"

#include <algorithm>

uint32_t LogonThrottle::delayFor(uint32_t count) const
{
    const uint64_t cap = uint64_t(m_baseDelayMs) * kMaxDelayFactor;
    if (count == 0)
        return 0;
    uint64_t delay = m_baseDelayMs;
    for (uint32_t i = 1; i < count && delay < cap; ++i)
        delay *= 2;
    return uint32_t(std::min(delay, cap));
}

bool LogonThrottle::acquire(uint64_t source)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_stopped)
        return false;
    Source& s = m_sources[source];
    const uint64_t ticket = s.nextTicket++;
    m_changed.wait(guard, [&] { return m_stopped || s.serving == ticket; });
    if (m_stopped) {
        // The turn is never handed on after a stop; nothing waits for it.
        return false;
    }
    return true;
}

LogonThrottle::Failure LogonThrottle::recordFailure(uint64_t source)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Source& s = m_sources[source];
    if (s.failures < UINT32_MAX)
        ++s.failures;
    s.lastFailure = Clock::now();
    return {s.failures, delayFor(s.failures)};
}

void LogonThrottle::release(uint64_t source, uint32_t delayMs, bool good)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (delayMs != 0) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(delayMs);
        m_changed.wait_until(guard, until, [&] { return m_stopped || Clock::now() >= until; });
    }
    if (m_stopped)
        return;
    Source& s = m_sources[source];
    if (good)
        s.failures = 0;
    ++s.serving;
    forgetIdle(Clock::now());
    m_changed.notify_all();
}

void LogonThrottle::forgetIdle(Clock::time_point now)
{
    for (auto it = m_sources.begin(); it != m_sources.end();) {
        const Source& s = it->second;
        bool idle = s.serving == s.nextTicket &&
                    (s.failures == 0 || now - s.lastFailure >= std::chrono::milliseconds(kForgetMs));
        it = idle ? m_sources.erase(it) : std::next(it);
    }
}

uint64_t LogonThrottle::pending(uint64_t source)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sources.find(source);
    return it == m_sources.end() ? 0 : it->second.nextTicket - it->second.serving;
}

void LogonThrottle::stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
    m_changed.notify_all();
}
