// CServerConnection's protocol side: the command queue, the states, the socket and the failure paths.
#include "console/client/serverconnection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/client/commandtext.h"
#include "console/client/hostresolver.h"
#include "console/core/error.h"
#include "console/core/format.h"
#include "console/core/log.h"
#include "console/model/devicenode.h"
#include "console/model/modelframe.h"

namespace {

constexpr std::size_t kReceiveSize = 4096;

std::string SystemErrorText(int error) {
    std::string text = CSysError(static_cast<std::uint32_t>(error)).GetMessage(false);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

CServerConnection::CServerConnection() : m_loop(ClientEventLoop()) { m_nImage = 10; }

CServerConnection::~CServerConnection() { CloseSocket(); }

int CServerConnection::State() const {
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    return m_nState;
}

void CServerConnection::SetState(int state) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_queueLock);
        m_nState = state;
    }
    UpdateImage();
}

void CServerConnection::Touch() {
    if (m_loop != nullptr) m_lastByte = m_loop->Now();
}

void CServerConnection::CloseSocket() {
    if (m_resolver) {
        // Abandoned: its thread ends on its own.
        if (m_loop != nullptr) m_loop->Unwatch(m_resolver->Fd());
        m_resolver.reset();
    }
    if (m_socket < 0) return;
    if (m_loop != nullptr) m_loop->Unwatch(m_socket);
    ::close(m_socket);
    m_socket = -1;
}

void CServerConnection::WatchSocket() {
    if (m_socket < 0 || m_loop == nullptr) return;
    short events = POLLIN;
    if (!m_sendBuffer.empty()) events |= POLLOUT;
    m_loop->Watch(m_socket, events, this);
}

int CServerConnection::Queue(CControlCommand* command) {
    CCountedRef<CControlCommand> ref(command);
    {
        std::lock_guard<std::recursive_mutex> guard(m_queueLock);
        m_queue.push_back(ref);
    }
    return 1;
}

CCountedRef<CControlCommand> CServerConnection::LastQueued() {
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    return m_queue.empty() ? CCountedRef<CControlCommand>() : m_queue.back();
}

int CServerConnection::Login(bool waited) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< login", GetName().c_str());
    std::string text;
    if (!LoginCommandText(m_strUserName, m_strPassword, text)) return 0;
    int count = Queue(new CControlCommand(kindConnect, std::string(), waited));
    count += Queue(new CControlCommand(kindBanner, std::string(), waited));
    count += Queue(new CControlCommand(kindLogin, text, waited));
    PumpCommands();
    return count;
}

int CServerConnection::Logoff(bool waited) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< logoff", GetName().c_str());
    int count = Queue(new CControlCommand(kindLogoff, "logoff\n", waited));
    count += Queue(new CControlCommand(kindClose, std::string(), waited));
    PumpCommands();
    return count;
}

int CServerConnection::List(int rescan) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< list", GetName().c_str());
    int count = Queue(new CControlCommand(kindList, Format("list -rescan:%d\n", rescan), false));
    PumpCommands();
    return count;
}

int CServerConnection::AddDeviceCommand(const std::string& arguments, bool waited) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< add %s", GetName().c_str(), arguments.c_str());
    // A line end would start a second command.
    if (arguments.find_first_of("\r\n") != std::string::npos) return 0;
    int count = Queue(new CControlCommand(kindAdd, "add " + arguments + "\n", waited));
    PumpCommands();
    return count;
}

int CServerConnection::RemoveDeviceCommand(const std::string& deviceId, bool waited) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< remove %s", GetName().c_str(), deviceId.c_str());
    if (deviceId.empty() || deviceId.find_first_of("\r\n") != std::string::npos) return 0;
    int count = Queue(new CControlCommand(kindRemove, "remove " + deviceId + "\n", waited));
    PumpCommands();
    return count;
}

int CServerConnection::GetLog(bool waited) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< getlog", GetName().c_str());
    int count = Queue(new CControlCommand(kindGetLog, "getlog\n", waited));
    PumpCommands();
    return count;
}

int CServerConnection::Statistics(const CCountedRef<CTreeNode>& device, bool waited) {
    CONSOLE_LOG(1, kLogProtocol, "'%s' <<< statistics", GetName().c_str());
    const std::string& id = static_cast<const CDeviceNode*>(device.Get())->m_strId;
    if (id.empty() || id.find_first_of("\r\n") != std::string::npos) return 0;
    auto* command = new CControlCommand(kindStatistics, Format("statistics %s\n", id.c_str()), waited);
    command->m_deviceNode = device;
    int count = Queue(command);
    PumpCommands();
    return count;
}

void CServerConnection::PumpCommands() {
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    // Every action may change the state and the queue (handlers nest): look at the front again.
    while (!m_queue.empty()) {
        CCountedRef<CControlCommand> front = m_queue.front();
        switch (m_nState) {
        case stateClosed:
            if (front->m_nKind == kindConnect) {
                StartConnect();
            } else if (front->m_nKind == kindClose) {
                PopFront();
                front->m_nReplyCode = 200;
                CompleteCommand(front);
            } else {
                Panic();
                return;
            }
            break;
        case stateReady:
            if (front->m_nKind == kindConnect) {
                PopFront();
                front->m_nReplyCode = 200;
                CompleteCommand(front);
            } else if (front->m_nKind == kindBanner) {
                Touch();
                SetState(stateBusy);
            } else if (front->m_nKind == kindClose) {
                StartDisconnect();
            } else if (!front->m_bSent) {
                SendCurrent(front);
            } else {
                return;
            }
            break;
        default:
            // Connecting, busy or closing: an event of the socket moves on.
            return;
        }
    }
}

CCountedRef<CControlCommand> CServerConnection::PopFront() {
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    CCountedRef<CControlCommand> front;
    if (!m_queue.empty()) {
        front = m_queue.front();
        m_queue.pop_front();
    }
    return front;
}

void CServerConnection::StartConnect() {
    SetState(stateConnecting);
    CONSOLE_LOG(1, kLogProtocol, "Connecting to '%s'...", GetName().c_str());
    m_bLoggedOn = false;
    // Ids of an earlier connect may name other objects now.
    for (auto& child : m_children) static_cast<CDeviceNode*>(child.Get())->m_bConfirmed = false;
    Touch();
    if (m_loop == nullptr || m_nPort < 1 || m_nPort > 65534) {
        FailConnect(SystemErrorText(EINVAL));
        return;
    }
    std::string service = Format("%d", m_nPort + 1);
    // IPv4, as the service listens.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(m_strHost.c_str(), service.c_str(), &hints, &found) == 0) {
        ConnectTo(found);
        ::freeaddrinfo(found);
        return;
    }
    // A name: resolved on a thread of its own, so the window does not freeze meanwhile.
    m_resolver = CHostResolver::Start(m_strHost, service);
    if (!m_resolver) {
        FailConnect(SystemErrorText(errno));
        return;
    }
    m_loop->Watch(m_resolver->Fd(), POLLIN, this);
}

void CServerConnection::OnResolved() {
    std::shared_ptr<CHostResolver> resolver = std::move(m_resolver);
    m_loop->Unwatch(resolver->Fd());
    const addrinfo* found = nullptr;
    int result = resolver->Result(&found);
    if (result != 0) {
        FailConnect(gai_strerror(result));
        return;
    }
    ConnectTo(found);
}

void CServerConnection::ConnectTo(const addrinfo* address) {
    m_socket = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || (::connect(m_socket, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS)) {
        FailConnect(SystemErrorText(errno));
        return;
    }
    // Writable means connected (or failed: SO_ERROR tells).
    m_loop->Watch(m_socket, POLLOUT, this);
}

void CServerConnection::FailConnect(const std::string& text) {
    OnSocketFailure(text);
    CONSOLE_LOG(0, kLogProtocol, "Connect failed: %s", text.c_str());
}

void CServerConnection::SendCurrent(const CCountedRef<CControlCommand>& front) {
    SetState(stateBusy);
    front->m_bSent = true;
    m_sendBuffer = front->m_strCommand;
    Touch();
    OnSend();
}

void CServerConnection::OnSend() {
    if (m_socket < 0) return;
    if (!m_sendBuffer.empty()) {
        ssize_t sent = ::send(m_socket, m_sendBuffer.data(), m_sendBuffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_sendBuffer.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            OnSocketError(errno);
            return;
        }
    }
    WatchSocket();
}

void CServerConnection::StartDisconnect() {
    SetState(stateClosing);
    CONSOLE_LOG(1, kLogProtocol, "'%s' disconnecting...", GetName().c_str());
    Touch();
    if (::shutdown(m_socket, SHUT_WR) != 0) {
        int error = errno;
        OnSocketError(error);
        CONSOLE_LOG(0, kLogProtocol, "Disconnect failed: %s", SystemErrorText(error).c_str());
    }
}

void CServerConnection::OnSocketEvents(int fd, short revents) {
    if (m_resolver && fd == m_resolver->Fd()) {
        OnResolved();
        PumpCommands();
        return;
    }
    if (fd != m_socket) return;
    if (State() == stateConnecting) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        OnConnect(error);
        return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        OnReceive();
        if (fd != m_socket) return;
    }
    if ((revents & POLLOUT) != 0) OnSend();
}

void CServerConnection::OnTick(std::chrono::steady_clock::time_point now) {
    int state = State();
    if (state != stateConnecting && state != stateBusy && state != stateClosing) return;
    if (now - m_lastByte < kReplyTimeout) return;
    CONSOLE_LOG(0, kLogProtocol, "'%s' no reply for %d seconds.", GetName().c_str(),
                static_cast<int>(kReplyTimeout.count()));
    OnSocketError(ETIMEDOUT);
    PumpCommands();
}

void CServerConnection::OnConnect(int error) {
    if (error != 0) {
        OnSocketError(error);
        PumpCommands();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_queueLock);
        SetState(stateReady);
        WatchSocket();
        Touch();
        CCountedRef<CControlCommand> front = PopFront();
        if (front) {
            if (front->m_nKind == kindConnect) {
                CONSOLE_LOG(1, kLogProtocol, "'%s' connected.", GetName().c_str());
                front->m_nReplyCode = 200;
            } else {
                CONSOLE_LOG(0, kLogProtocol, "'%s' connect notification for not CONNECT command received.",
                            GetName().c_str());
                front->m_nReplyCode = 105;
                front->AppendBody(ModelString(208));
            }
            CompleteCommand(front);
        }
    }
    PumpCommands();
}

void CServerConnection::OnReceive() {
    char buffer[kReceiveSize];
    ssize_t received = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) OnSocketError(errno);
        PumpCommands();
        return;
    }
    if (received == 0) {
        // The service has closed the connection.
        OnClose();
        return;
    }
    Touch();
    std::size_t length = static_cast<std::size_t>(received);
    std::size_t start = 0;
    while (start < length) {
        const void* lineFeed = std::memchr(buffer + start, '\n', length - start);
        std::size_t end = lineFeed != nullptr ? static_cast<const char*>(lineFeed) - buffer + 1 : length;
        if (!ReceivePiece(buffer + start, end - start)) return;
        start = end;
    }
    PumpCommands();
}

bool CServerConnection::ReceivePiece(const char* data, std::size_t length) {
    CCountedRef<CControlCommand> front;
    {
        std::lock_guard<std::recursive_mutex> guard(m_queueLock);
        // Only the command in flight (sent, or the awaited greeting) takes a reply.
        if (m_queue.empty() || m_nState != stateBusy) return true;
        front = m_queue.front();
    }
    switch (front->AppendReplyPiece(data, length)) {
    case CControlCommand::Piece::Partial:
        return true;
    case CControlCommand::Piece::TooLong:
        CONSOLE_LOG(0, kLogProtocol, "'%s' too long line in reply!.", GetName().c_str());
        return true;
    case CControlCommand::Piece::Refused:
        FailAll();
        return false;
    case CControlCommand::Piece::Line:
        break;
    }
    if (front->IsComplete()) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_queueLock);
            if (m_queue.empty() || !(m_queue.front() == front)) return true;
            m_queue.pop_front();
            if (front->m_nKind == kindBanner) front->m_nReplyCode = 200;
            // The command in flight is answered: the connection is ready for the next one.
            SetState(stateReady);
            CompleteCommand(front);
        }
        // The next command goes out before the rest of this receive is read as its reply.
        PumpCommands();
    }
    return true;
}

void CServerConnection::OnClose() {
    CONSOLE_LOG(1, kLogProtocol, "'%s' closed.", GetName().c_str());
    {
        std::lock_guard<std::recursive_mutex> guard(m_queueLock);
        SetState(stateClosed);
        CloseSocket();
        m_sendBuffer.clear();
        m_bLoggedOn = false;
        CCountedRef<CControlCommand> front = PopFront();
        if (front) {
            if (front->m_nKind == kindClose) {
                front->m_nReplyCode = 200;
            } else {
                front->m_nReplyCode = 105;
                front->AppendBody(ModelString(361));
            }
            CompleteCommand(front);
        }
    }
    PumpCommands();
}

void CServerConnection::OnSocketError(int error) { OnSocketFailure(SystemErrorText(error)); }

void CServerConnection::OnSocketFailure(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    CCountedRef<CControlCommand> front = PopFront();
    if (front) {
        front->m_nReplyCode = 105;
        front->AppendBody(text);
        CompleteCommand(front);
    }
    Panic();
}

void CServerConnection::Panic() {
    CONSOLE_LOG(0, kLogProtocol, "'%s' panic!", GetName().c_str());
    FailAll();
}

void CServerConnection::FailAll() {
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    SetState(stateClosed);
    CloseSocket();
    m_sendBuffer.clear();
    m_bLoggedOn = false;
    // A completion may queue more (a failed log-on queues a log-off): take the front until none is left.
    while (CCountedRef<CControlCommand> front = PopFront()) {
        front->m_nReplyCode = 105;
        front->AppendBody(ModelString(208));
        CompleteCommand(front);
    }
}

void CServerConnection::CompleteCommand(const CCountedRef<CControlCommand>& command) {
    if (command->m_bWaited) {
        std::lock_guard<std::recursive_mutex> guard(m_queueLock);
        m_completed.push_back(command);
        m_completedSemaphore.release();
        return;
    }
    DispatchReply(command);
}

CCountedRef<CControlCommand> CServerConnection::WaitCompleted(std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) {
        m_completedSemaphore.acquire();
    } else if (!m_completedSemaphore.try_acquire_for(limit)) {
        return CCountedRef<CControlCommand>();
    }
    std::lock_guard<std::recursive_mutex> guard(m_queueLock);
    CCountedRef<CControlCommand> command;
    if (!m_completed.empty()) {
        command = m_completed.front();
        m_completed.pop_front();
    }
    return command;
}
