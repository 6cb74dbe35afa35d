#include "console/app/quitsignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <wx/evtloop.h>

#include "console/core/log.h"

namespace {

void QuitSignalSet(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
}

class QuitHandler : public wxEventLoopSourceHandler {
public:
    explicit QuitHandler(CQuitSignals& owner) : m_owner(owner) {}
    void OnReadWaiting() override { m_owner.OnReadable(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    CQuitSignals& m_owner;
};

}  // namespace

bool BlockQuitSignals()
{
    sigset_t set;
    QuitSignalSet(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool CQuitSignals::Start(std::function<void(int)> onQuit)
{
    Stop();
    sigset_t set;
    QuitSignalSet(&set);
    m_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_onQuit = std::move(onQuit);
    m_handler = std::make_unique<QuitHandler>(*this);
    m_source = wxEventLoopBase::AddSourceForFD(m_fd, m_handler.get(), wxEVENT_SOURCE_INPUT);
    if (m_source == nullptr) {
        Stop();
        return false;
    }
    return true;
}

void CQuitSignals::Stop()
{
    delete m_source;
    m_source = nullptr;
    m_handler.reset();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_onQuit = nullptr;
}

void CQuitSignals::OnReadable()
{
    signalfd_siginfo info;
    while (read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        CONSOLE_LOG(1, kLogApp, "Signal %u: closing the application.", info.ssi_signo);
        if (m_onQuit)
            m_onQuit(int(info.ssi_signo));
    }
}
