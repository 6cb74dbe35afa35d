// The client's event loop inside the program: the toolkit's own loop watches the sockets' descriptors
// and a toolkit timer ticks their owners, so connections run on the user-interface thread in the
// main loop and inside modal dialogs alike. Create, use and destroy it on the user-interface thread.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <wx/timer.h>

#include "console/client/eventloop.h"

class wxEventLoopSource;

class CToolkitEventLoop : public CEventLoop, private wxTimer {
public:
    // The owners' ticks (the connections' time-outs) come every tickPeriod while anything is watched.
    explicit CToolkitEventLoop(std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(500));
    ~CToolkitEventLoop() override;
    CToolkitEventLoop(const CToolkitEventLoop&) = delete;
    CToolkitEventLoop& operator=(const CToolkitEventLoop&) = delete;

    void Watch(int fd, short events, CSocketEvents* owner) override;
    void Unwatch(int fd) override;
    Clock::time_point Now() const override { return Clock::now(); }
    bool Empty() const { return m_watches.empty(); }

private:
    class CHandler;
    struct WatchEntry {
        short events;
        CSocketEvents* owner;
        std::unique_ptr<CHandler> handler;
        std::unique_ptr<wxEventLoopSource> source;
    };
    void Notify() override;
    // From a descriptor's handler: hands revents to the owner while handler still watches fd.
    void Deliver(const CHandler* handler, int fd, short revents);
    void Retire(WatchEntry& entry);

    std::map<int, WatchEntry> m_watches;
    // Handlers of ended watches: the toolkit may still be inside one of them, so they go at the first
    // tick outside every handler, or with the loop.
    std::vector<std::unique_ptr<CHandler>> m_retired;
    int m_tickPeriod;
    int m_delivering = 0;  // handlers on the stack (a handler may run a nested loop)
};
