#include "telnetlistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "controlconnection.h"
#include "crashdump.h"
#include "log.h"
#include "syserror.h"

namespace {

String socketErrorText(int e)
{
    return formatSystemError(socketErrorFromErrno(e));
}

}  // namespace

TelnetListener::TelnetListener(iScsiServer* server, int32_t port, const ControlLimits& limits)
    : m_server(server), m_port(port), m_limits(limits), m_throttle(limits.logonDelayMs)
{
    m_bindAddress.sin_family = AF_INET;
    m_bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    m_bindAddress.sin_port = htons(uint16_t(port));
    if (!m_thread.start(0, threadBody, this)) {
        logLine(LC_CONF, kLogAlways, "CreateThread() failed: %s.", formatSystemError(systemErrorFromErrno(errno)).text());
        m_ready.set();
    }
}

TelnetListener::~TelnetListener()
{
    // Only clients whose threads never started can remain here (stop() waits for the others).
    LockGuard guard(m_listLock);
    if (m_clients.isEmpty())
        return;
    logLine(LC_CONF, kLogAlways, "assertion failed: %s:%d (%s)", __FILE__, __LINE__, "clients left at deletion");
}

int TelnetListener::threadBody(void* self)
{
    auto* listener = static_cast<TelnetListener*>(self);
    bool ok = runWorkerGuarded([](void* p) { static_cast<TelnetListener*>(p)->listenConnections(); }, self);
    if (!ok) {
        logLine(LC_CONF, kLogAlways, "Stopping all control connections because of exception.");
        listener->m_throttle.stop();
        LockGuard guard(listener->m_listLock);
        listener->m_stopping = true;
        for (ControlConnection* client : listener->m_clients.items<ControlConnection>())
            client->shutdownSocket();
        if (listener->m_socket >= 0) {
            ::close(listener->m_socket);
            listener->m_socket = -1;
        }
        listener->m_ready.set();
    }
    return 0;
}

bool TelnetListener::waitListening(uint32_t timeoutMs)
{
    m_ready.wait(timeoutMs);
    // The event is set after a failure too, so the port decides; a timeout before listening also
    // gives false.
    return m_boundPort.load() != 0;
}

void TelnetListener::listenConnections()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine(LC_CONF, kLogAlways, "socket() failed: %s.", socketErrorText(errno).text());
        m_ready.set();
        logLine(LC_CONF, 0, "Stop listening to control connections.");
        return;
    }
    {
        LockGuard guard(m_listLock);
        // stop() may have run before the socket existed and found nothing to shut down. Without
        // this check accept would then block with nobody left to wake it.
        if (m_stopping) {
            ::close(fd);
            m_ready.set();
            logLine(LC_CONF, 0, "Stop listening to control connections.");
            return;
        }
        m_socket = fd;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = true;
    if (bind(fd, reinterpret_cast<sockaddr*>(&m_bindAddress), sizeof m_bindAddress) != 0) {
        logLine(LC_CONF, kLogAlways, "bind() failed: %s.", socketErrorText(errno).text());
        ok = false;
    } else if (listen(fd, SOMAXCONN) != 0) {
        logLine(LC_CONF, kLogAlways, "listen() failed: %s.", socketErrorText(errno).text());
        ok = false;
    }
    if (ok) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // For port 0 the system chooses the port, and only the bound socket can tell which one.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        m_boundPort.store(ntohs(bound.sin_port));
        logLine(LC_CONF, 0, "Waiting for a control connection at port %d ...", int(ntohs(bound.sin_port)));
    }
    // Comes after the port is stored, because a woken waiter reads the port at once.
    m_ready.set();
    while (ok) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            // Saved first, as the lock and log calls below may change errno.
            int e = errno;
            // An interrupted call or a client that gave up early says nothing about the listening
            // socket.
            if (e == EINTR || e == ECONNABORTED)
                continue;
            bool stopping;
            {
                LockGuard guard(m_listLock);
                stopping = m_stopping;
            }
            if (!stopping) {
                logLine(LC_CONF, kLogAlways, "accept() failed: %s.", socketErrorText(e).text());
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    usleep(100000);     // out of descriptors or memory: try again a little later
                    continue;
                }
            }
            break;
        }
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        logLine(LC_CONF, 0, "Accepted the control connection from %s:%d.", address, int(ntohs(peer.sin_port)));
        // Held to the end of this pass, so stop() either sees the new client in the list or has
        // set the flag before it is added. A client thread that ends at once waits in removeClient
        // until the start is dealt with.
        LockGuard guard(m_listLock);
        if (m_stopping) {
            ::close(client);
            break;
        }
        auto* connection = new ControlConnection(this, client, peer);
        m_clients.insert(connection);
        Thread thread;
        if (!thread.start(0, ControlConnection::threadBody, connection)) {
            logLine(LC_CONF, kLogAlways, "CreateThread() failed: %s.",
                    formatSystemError(systemErrorFromErrno(errno)).text());
            delete connection;  // closes the socket and unlinks it
        }
    }
    m_boundPort.store(0);
    logLine(LC_CONF, 0, "Stop listening to control connections.");
    LockGuard guard(m_listLock);
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// Closing and unlinking under one hold of the lock means stop() never shuts down a descriptor
// number that has been closed and given to another file.
void TelnetListener::removeClient(ControlConnection* client)
{
    LockGuard guard(m_listLock);
    client->closeSocket();
    client->unlink();
}

int32_t TelnetListener::clientCount()
{
    LockGuard guard(m_listLock);
    return m_clients.count();
}

bool TelnetListener::stop()
{
    {
        LockGuard guard(m_listLock);
        m_stopping = true;
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
        for (ControlConnection* client : m_clients.items<ControlConnection>())
            client->shutdownSocket();
    }
    m_throttle.stop();
    bool ended = true;
    if (m_thread.isOk()) {
        if (!m_thread.wait(1000)) {
            // There is no safe way to end a thread forcibly; it ends by itself at its next call.
            logLine(LC_CONF, kLogAlways, "Cannot stop control thread, terminating it...");
            ended = false;
        }
    }
    // The clients end on their own threads, each taking itself out of the list; wait without the lock.
    for (int i = 0; i < 100 && clientCount() > 0; ++i)
        usleep(10000);
    if (clientCount() > 0) {
        logLine(LC_CONF, kLogAlways, "Cannot stop control thread, terminating it...");
        ended = false;
    }
    return ended;
}
