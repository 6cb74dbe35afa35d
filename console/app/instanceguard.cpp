#include "console/app/instanceguard.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include "console/core/log.h"
#include "platform/namedmutex.h"
#include "platform/syserror.h"

namespace {

constexpr const char kRunningGuid[] = "{EDC6DE97-43DF-489B-A965-726AC53FF497}";
constexpr const char kSingleInstanceGuid[] = "{1D8026C4-22F3-4C3C-826A-6778174347FC}";
// A request is one short line; a peer that sends nothing within this time is dropped.
constexpr int kRequestWaitMs = 1000;
// Keeps the names within the 107 bytes of an abstract socket name.
constexpr std::size_t kDisplayPartLimit = 40;

// One console per user session: the user id, and the display that the session's windows are on.
std::string PerUserName(const char* guid)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        display = std::getenv("WAYLAND_DISPLAY");
    std::string name = std::string(guid) + ".uid" + std::to_string(geteuid());
    if (display != nullptr && *display != '\0')
        name += ".display" + std::string(display).substr(0, kDisplayPartLimit);
    return name;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un* address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof address->sun_path)
        return 0;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool PeerIsThisUser(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

class GuardHandler : public wxEventLoopSourceHandler {
public:
    explicit GuardHandler(CInstanceGuard& guard) : m_guard(guard) {}
    void OnReadWaiting() override { m_guard.AcceptOne(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    CInstanceGuard& m_guard;
};

}  // namespace

const char CInstanceGuard::kShowRequest[] = "32782\n";

std::string RunningMarkName() { return PerUserName(kRunningGuid); }
std::string InstanceGuardName() { return PerUserName(kSingleInstanceGuid); }

CInstanceGuard::~CInstanceGuard() { Release(); }

int CInstanceGuard::Create(const std::string& name)
{
    Release();
    sockaddr_un address;
    socklen_t length = AbstractAddress(name, &address);
    if (length == 0)
        return platform::windowsError(ENAMETOOLONG);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return platform::windowsError(errno);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int e = errno;
        close(fd);
        return e == EADDRINUSE ? platform::kErrorAlreadyExists : platform::windowsError(e);
    }
    // Listening at once lets a later copy's request wait in the queue until Serve takes it.
    if (listen(fd, 8) != 0) {
        int e = errno;
        close(fd);
        return platform::windowsError(e);
    }
    m_fd = fd;
    return 0;
}

bool CInstanceGuard::Serve(std::function<void()> onShow)
{
    if (m_fd < 0 || m_source != nullptr) {
        errno = EINVAL;
        return false;
    }
    m_onShow = std::move(onShow);
    m_source = wxEventLoopBase::AddSourceForFD(m_fd, new GuardHandler(*this), wxEVENT_SOURCE_INPUT);
    if (m_source == nullptr) {
        errno = EIO;
        return false;
    }
    return true;
}

void CInstanceGuard::Release()
{
    if (m_source != nullptr) {
        wxEventLoopSourceHandler* handler = m_source->GetHandler();
        delete m_source;
        delete handler;
        m_source = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_onShow = nullptr;
}

void CInstanceGuard::AcceptOne()
{
    int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0)
        return;  // nothing waiting (another wake-up took it) or a transient failure
    bool show = false;
    if (!PeerIsThisUser(client)) {
        CONSOLE_LOG(1, kLogApp, "Instance guard: request from another user dropped.");
    } else {
        pollfd p{client, POLLIN, 0};
        char request[16] = {};
        ssize_t n = 0;
        if (poll(&p, 1, kRequestWaitMs) == 1)
            n = recv(client, request, sizeof request, 0);
        show = n == ssize_t(sizeof kShowRequest - 1) && std::memcmp(request, kShowRequest, size_t(n)) == 0;
        if (show)
            CONSOLE_LOG(1, kLogApp, "Another start of the console asked to show the main window.");
    }
    close(client);
    if (show && m_onShow)
        m_onShow();
}

bool CInstanceGuard::AskToShow(const std::string& name)
{
    sockaddr_un address;
    socklen_t length = AbstractAddress(name, &address);
    if (length == 0)
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && PeerIsThisUser(fd) &&
                send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kShowRequest - 1);
    close(fd);
    return sent;
}
