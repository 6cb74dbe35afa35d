// The event loop that drives the control client's non-blocking sockets on the user-interface thread.
// The program runs it from its toolkit's loop; tests drive CPollLoop step by step.
#pragma once

#include <chrono>
#include <map>
#include <vector>

// A socket's owner: told which poll events its descriptor has, and given a tick every step so that
// it can time out.
class CSocketEvents {
public:
    virtual ~CSocketEvents() = default;
    virtual void OnSocketEvents(int fd, short revents) = 0;
    virtual void OnTick(std::chrono::steady_clock::time_point now) = 0;
};

class CEventLoop {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~CEventLoop() = default;
    // Watches fd for the poll events (POLLIN, POLLOUT), replacing an earlier watch of fd.
    virtual void Watch(int fd, short events, CSocketEvents* owner) = 0;
    // Stops watching fd; the owner closes it afterwards. Nothing when fd is not watched.
    virtual void Unwatch(int fd) = 0;
    virtual Clock::time_point Now() const = 0;
};

// Gives every watch's owner its tick (once per watch it holds), skipping an owner whose watches an
// earlier owner's tick ended. WatchMap maps descriptors to entries with an `owner`.
template <class WatchMap>
void TickWatchOwners(const WatchMap& watches, CEventLoop::Clock::time_point now) {
    std::vector<CSocketEvents*> owners;
    for (const auto& [fd, entry] : watches) owners.push_back(entry.owner);
    for (CSocketEvents* owner : owners) {
        bool stillWatched = false;
        for (const auto& [fd, entry] : watches) stillWatched = stillWatched || entry.owner == owner;
        if (stillWatched) owner->OnTick(now);
    }
}

// A poll(2) loop: RunOnce waits up to timeout for events, hands them out, then ticks every owner.
class CPollLoop : public CEventLoop {
public:
    void Watch(int fd, short events, CSocketEvents* owner) override;
    void Unwatch(int fd) override;
    Clock::time_point Now() const override { return Clock::now() + m_offset; }
    void RunOnce(std::chrono::milliseconds timeout);
    // Moves the loop's clock ahead (tests of time-outs).
    void Advance(Clock::duration by) { m_offset += by; }
    bool Empty() const { return m_watches.empty(); }

private:
    struct WatchEntry {
        short events;
        CSocketEvents* owner;
    };
    std::map<int, WatchEntry> m_watches;
    Clock::duration m_offset{};
};

// The loop new connections use; set by the program (and tests) before the first connect.
void SetClientEventLoop(CEventLoop* loop);
CEventLoop* ClientEventLoop();
