#include "console/client/eventloop.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace {
CEventLoop* g_loop = nullptr;
}

void SetClientEventLoop(CEventLoop* loop) { g_loop = loop; }
CEventLoop* ClientEventLoop() { return g_loop; }

void CPollLoop::Watch(int fd, short events, CSocketEvents* owner) { m_watches[fd] = WatchEntry{events, owner}; }

void CPollLoop::Unwatch(int fd) { m_watches.erase(fd); }

void CPollLoop::RunOnce(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(m_watches.size());
    for (const auto& [fd, entry] : m_watches) fds.push_back(pollfd{fd, entry.events, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return;
    for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        // An earlier handler may have stopped this watch (and closed the socket).
        auto it = m_watches.find(p.fd);
        if (it == m_watches.end()) continue;
        it->second.owner->OnSocketEvents(p.fd, p.revents);
    }
    TickWatchOwners(m_watches, Now());
}
