#include "console/dialogs/toolkiteventloop.h"

#include <poll.h>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include "console/core/log.h"

class CToolkitEventLoop::CHandler : public wxEventLoopSourceHandler {
public:
    CHandler(CToolkitEventLoop& loop, int fd) : m_loop(loop), m_fd(fd) {}
    void OnReadWaiting() override { m_loop.Deliver(this, m_fd, POLLIN); }
    void OnWriteWaiting() override { m_loop.Deliver(this, m_fd, POLLOUT); }
    void OnExceptionWaiting() override { m_loop.Deliver(this, m_fd, POLLERR); }

private:
    CToolkitEventLoop& m_loop;
    const int m_fd;
};

CToolkitEventLoop::CToolkitEventLoop(std::chrono::milliseconds tickPeriod)
    : m_tickPeriod(static_cast<int>(tickPeriod.count() > 0 ? tickPeriod.count() : 1)) {}

CToolkitEventLoop::~CToolkitEventLoop() {
    Stop();
    for (auto& [fd, entry] : m_watches) entry.source.reset();
}

void CToolkitEventLoop::Watch(int fd, short events, CSocketEvents* owner) {
    auto it = m_watches.find(fd);
    if (it != m_watches.end()) {
        if (it->second.events == events && it->second.owner == owner) return;
        Retire(it->second);
        m_watches.erase(it);
    }
    int flags = wxEVENT_SOURCE_EXCEPTION;
    if ((events & POLLIN) != 0) flags |= wxEVENT_SOURCE_INPUT;
    if ((events & POLLOUT) != 0) flags |= wxEVENT_SOURCE_OUTPUT;
    WatchEntry entry{events, owner, std::make_unique<CHandler>(*this, fd), nullptr};
    entry.source.reset(wxEventLoopBase::AddSourceForFD(fd, entry.handler.get(), flags));
    if (!entry.source) {
        // The owner's time-out still ends what waits on this descriptor.
        CONSOLE_LOG(0, kLogError, "The event loop cannot watch descriptor %d.", fd);
    }
    m_watches.emplace(fd, std::move(entry));
    if (!IsRunning()) Start(m_tickPeriod);
}

void CToolkitEventLoop::Unwatch(int fd) {
    auto it = m_watches.find(fd);
    if (it == m_watches.end()) return;
    Retire(it->second);
    m_watches.erase(it);
    if (m_watches.empty()) Stop();
}

void CToolkitEventLoop::Retire(WatchEntry& entry) {
    // The source goes now (the descriptor is closed after this); the handler may be running.
    entry.source.reset();
    m_retired.push_back(std::move(entry.handler));
}

void CToolkitEventLoop::Deliver(const CHandler* handler, int fd, short revents) {
    auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->second.handler.get() != handler) return;
    ++m_delivering;
    it->second.owner->OnSocketEvents(fd, revents);
    --m_delivering;
}

void CToolkitEventLoop::Notify() {
    if (m_delivering == 0) m_retired.clear();
    TickWatchOwners(m_watches, Now());
}
