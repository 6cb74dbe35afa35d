// The server object: registries, address slots, the iSCSI accept loop, device list and SendTargets.
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "chap.h"
#include "connection.h"
#include "device.h"
#include "loginpriv.h"
#include "plugin.h"
#include "session.h"
#include "target.h"

namespace {

// True for errors that concern one pending connection or a passing shortage of descriptors or
// memory. The listening socket is still usable after them, so acceptLoop() waits a little and
// retries; other errors end the loop.
bool transientAcceptError(int err)
{
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

void sleepMs(long ms)
{
    // Splits milliseconds into seconds and nanoseconds: 50 gives {0, 50000000}. nanosleep() writes
    // the time left back into t, so a sleep broken by a signal resumes with the remainder instead
    // of starting over.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Returns the first item that matches, in list order, or null. The list is a ring whose end marker
// is the List object itself, so an empty list ends at once. The cast is unchecked: T must be the
// type the list holds. The caller holds the lock that guards the list.
template <typename T, typename F>
T* findIn(List& list, F match)
{
    for (ListItem* item = list.m_next; item != &list; item = item->m_next)
        if (match(static_cast<T*>(item)))
            return static_cast<T*>(item);
    return nullptr;
}

} // namespace

iScsiServer::iScsiServer(const char* confFileName) : m_confFileName(confFileName)
{
    // The zeroed buffer and the size less one keep the name terminated even if gethostname() cuts
    // it without writing a NUL.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0)
        m_hostName.assignText(host);
    // One free slot exists from the start, and releaseAddressSlot() keeps the last one, so
    // acquireAddressSlot() can reuse it instead of allocating.
    m_addressSlots.insert(new AddressSlot);
}

iScsiServer::~iScsiServer()
{
    // stop() signals but does not wait, and nothing here waits on m_liveCount. The owner must let
    // connections and sessions end first, because their last steps still use the server lock and
    // liveCount().
    stop();
    // Needed when openListener() succeeded but acceptLoop() never ran to close the socket;
    // otherwise it does nothing.
    closeSocket();
    closeAllDevices();
    {
        LockGuard guard(m_lock);
        m_addressSlots.clear();
        m_permissions.clear();
    }
    // Devices are gone; now each plug-in finishes and unloads its library.
    m_plugins.clear();
}

void iScsiServer::addConnection(iScsiConnection* connection)
{
    LockGuard guard(m_lock);
    LOGIN_ASSERT_TEXT(connection->server() == this, "connection->server() == this");
    m_connections.insert(connection);
}

// Unlinks without deleting: the caller, such as iScsiSession::doRemoveConnection(), still owns the
// object and deletes it afterwards.
void iScsiServer::removeConnection(iScsiConnection* connection)
{
    LockGuard guard(m_lock);
    LOGIN_ASSERT_TEXT(connection->server() == this, "connection->server() == this");
    connection->unlink();
}

void iScsiServer::addSession(iScsiSession* session)
{
    LockGuard guard(m_lock);
    LOGIN_ASSERT_TEXT(session->server() == this, "session->server() == this");
    // Odd values only: starting at 1 and growing by 2, the counter wraps within 16 bits and never hits 0.
    m_tsih = uint16_t(m_tsih + 2);
    // The number is set before the session enters the list, under one hold of the lock, so a walk
    // of m_sessions finds no session without its TSIH. The first session gets 1 + 2 = 3.
    session->m_tsih = m_tsih;
    m_sessions.insert(session);
}

void iScsiServer::removeSession(iScsiSession* session)
{
    LockGuard guard(m_lock);
    LOGIN_ASSERT_TEXT(session->server() == this, "session->server() == this");
    session->unlink();
}

void iScsiServer::addDevice(iScsiDevice* device)
{
    LockGuard guard(m_lock);
    LOGIN_ASSERT_TEXT(device->server() == this, "device->server() == this");
    m_devices.insert(device);
}

void iScsiServer::removeDevice(iScsiDevice* device)
{
    LockGuard guard(m_lock);
    LOGIN_ASSERT_TEXT(device->server() == this, "device->server() == this");
    device->unlink();
}

void iScsiServer::retireDevice(iScsiDevice* device)
{
    LockGuard guard(m_lock);
    // removeDevice() takes the server lock again, which works because the lock is recursive.
    // Holding it across both steps keeps other threads from seeing the device in neither list.
    removeDevice(device);
    // A retired device is no longer in m_devices, so findTarget() and sendTargets() stop offering
    // its target while sessions already using it go on.
    if (device->target())
        m_retiredDevices.insert(device);
    else
        delete device;
}

void iScsiServer::addPlugin(iScsiPlugin* plugin)
{
    LockGuard guard(m_lock);
    m_plugins.insert(plugin);
}

void iScsiServer::addPermission(ChapEntry* entry)
{
    LockGuard guard(m_lock);
    m_permissions.insert(entry);
}

// The lock is released on return. A caller that goes on using the pointer must hold the server
// lock around the call as well, or the device may be retired and deleted meanwhile.
iScsiDevice* iScsiServer::findDevice(const char* name)
{
    LockGuard guard(m_lock);
    return findIn<iScsiDevice>(m_devices, [name](iScsiDevice* d) { return strcasecmp(d->name().text(), name) == 0; });
}

iScsiTarget* iScsiServer::findTarget(const char* name)
{
    LockGuard guard(m_lock);
    iScsiDevice* device = findIn<iScsiDevice>(m_devices, [name](iScsiDevice* d) {
        return d->target() && strcasecmp(d->target()->name().text(), name) == 0;
    });
    return device ? device->target() : nullptr;
}

iScsiPlugin* iScsiServer::findPluginByPrefix(const char* deviceName)
{
    LockGuard guard(m_lock);
    // If several plug-ins claim the name, the first in list order wins.
    return findIn<iScsiPlugin>(m_plugins, [deviceName](iScsiPlugin* p) { return p->ownsName(deviceName); });
}

// Slots are per IP address; the port plays no part in the match. Search order is a slot in use for
// this address, then a free slot, then a new one. Each success adds one to the count and must be
// paired with one releaseAddressSlot().
AddressSlot* iScsiServer::acquireAddressSlot(const sockaddr_in& address)
{
    LockGuard guard(m_lock);
    AddressSlot* slot = findIn<AddressSlot>(m_addressSlots, [&address](AddressSlot* s) {
        return s->m_count > 0 && s->m_address.sin_addr.s_addr == address.sin_addr.s_addr;
    });
    if (!slot)
        slot = findIn<AddressSlot>(m_addressSlots, [](AddressSlot* s) { return s->m_count == 0; });
    if (slot) {
        // A free slot may still hold the address of its previous user, so it is overwritten. A
        // slot in use keeps the port of the connection that first took it.
        if (slot->m_count == 0) {
            std::memset(&slot->m_address, 0, sizeof slot->m_address);
            slot->m_address.sin_family = AF_INET;
            slot->m_address.sin_port = address.sin_port;
            slot->m_address.sin_addr = address.sin_addr;
        }
        ++slot->m_count;
        return slot;
    }
    // The limit counts distinct addresses, not connections. With a limit of 2 and two addresses
    // connected, a third address is refused, while either of the first two may still open more
    // connections.
    if (int32_t(m_addressSlots.count()) >= m_clientLimit)
        return nullptr;
    slot = new AddressSlot;
    slot->m_address.sin_family = AF_INET;
    slot->m_address.sin_port = address.sin_port;
    slot->m_address.sin_addr = address.sin_addr;
    slot->m_count = 1;
    m_addressSlots.insert(slot);
    return slot;
}

void iScsiServer::releaseAddressSlot(const sockaddr_in& address)
{
    LockGuard guard(m_lock);
    AddressSlot* slot = findIn<AddressSlot>(m_addressSlots, [&address](AddressSlot* s) {
        return s->m_count > 0 && s->m_address.sin_addr.s_addr == address.sin_addr.s_addr;
    });
    if (!slot)
        return;
    // The last slot stays in the list with count 0 for reuse. With addresses A and B at one
    // connection each, releasing A deletes its slot; releasing B then leaves one free slot.
    if (--slot->m_count == 0 && m_addressSlots.count() > 1)
        delete slot;
}

// ---- accept loop ----

bool iScsiServer::openListener(const char* interfaceAddress, int32_t port)
{
    // A null or empty interface means all interfaces, bound below as 0.0.0.0.
    m_interface.assignText(interfaceAddress ? interfaceAddress : "");
    m_port = port;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        loginLog(LCH_SERVER, LLEVEL_ALWAYS, "socket() failed: %s.", socketErrorText(errno).text());
        return false;
    }
    int on = 1;
    // Lets the service bind its port again after a restart while old connections still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::memset(&m_bindAddress, 0, sizeof m_bindAddress);
    m_bindAddress.sin_family = AF_INET;
    m_bindAddress.sin_port = htons(uint16_t(port));
    const char* text = m_interface.length() ? m_interface.text() : "0.0.0.0";
    if (inet_pton(AF_INET, text, &m_bindAddress.sin_addr) != 1)
        m_bindAddress.sin_addr.s_addr = INADDR_NONE;
    loginLog(LCH_SERVER, 0, "(FREE) Binding to %s:%d ...", text, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&m_bindAddress), sizeof m_bindAddress) != 0) {
        loginLog(LCH_SERVER, LLEVEL_ALWAYS, "bind() failed: %s.", socketErrorText(errno).text());
        ::close(fd);
        return false;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        loginLog(LCH_SERVER, LLEVEL_ALWAYS, "listen() failed: %s.", socketErrorText(errno).text());
        ::close(fd);
        return false;
    }
    // Asks the kernel for the real port, which differs from the argument when port is 0.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        m_boundPort.store(ntohs(bound.sin_port));
    {
        // stop() sets m_stopping before it takes this lock. So either stop() finds the descriptor
        // stored here and shuts it down, or the check below sees the flag; a stop cannot slip
        // between the two.
        std::lock_guard<std::mutex> guard(m_socketLock);
        m_socket = fd;
        // A stop that came first still wins.
        if (m_stopping.load())
            ::shutdown(fd, SHUT_RDWR);
    }
    loginLog(LCH_SERVER, 0, "(FREE) Waiting for a connection at port %d ...", int(m_boundPort.load()));
    return true;
}

void iScsiServer::acceptLoop()
{
    int fd;
    {
        // The descriptor is copied so that accept4() blocks without the lock; stop() needs that
        // lock to shut the socket down.
        std::lock_guard<std::mutex> guard(m_socketLock);
        fd = m_socket;
    }
    if (fd < 0)
        return;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            // Saved at once, since later calls may overwrite errno.
            int err = errno;
            if (m_stopping.load())
                break;      // stop() shut the socket down: the quiet "socket closed" path
            if (transientAcceptError(err)) {
                loginLog(LCH_SERVER, LLEVEL_ALWAYS, "accept() failed: %s.", socketErrorText(err).text());
                // When descriptors run out, the pending connection stays queued and accept4()
                // would fail again immediately. The 50 ms pause keeps the loop from spinning and
                // filling the log; an interrupted call needs hardly any wait.
                sleepMs(err == EINTR ? 1 : 50);
                continue;
            }
            loginLog(LCH_SERVER, LLEVEL_ALWAYS, "accept() failed: %s.", socketErrorText(err).text());
            break;
        }
        // Covers a client accepted just as stop() was called.
        if (m_stopping.load()) {
            ::close(client);
            break;
        }
        iScsiConnection* connection = nullptr;
        {
            // Held across both steps, as the address slots require. A null slot means the client
            // limit is reached, and no connection object is made.
            LockGuard guard(m_lock);
            if (acquireAddressSlot(peer))
                connection = new iScsiConnection(this);
        }
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (connection) {
            loginLog(LCH_SERVER, 0, "Accepted connection from %s:%d. id assigned - %d", address, ntohs(peer.sin_port),
                     int(connection->id()));
            // Registered before it starts: ending a connection unlinks it from this list, so it
            // has to be there before its work can end.
            addConnection(connection);
            connection->start(client, peer);
        } else {
            loginLog(LCH_SERVER, LLEVEL_ALWAYS,
                     "*ERROR* Rejected connection from %s:%d. Maximum of %d allowed clients already connected to this server.",
                     address, ntohs(peer.sin_port), m_clientLimit);
            ::close(client);
        }
    }
    // Every way out of the loop comes here, so the accept thread closes the descriptor itself.
    // Closing it from another thread could let its number be reused while accept4() still waits on
    // it.
    closeSocket();
}

void iScsiServer::listenConnections(const char* interfaceAddress, int32_t port)
{
    if (openListener(interfaceAddress, port))
        acceptLoop();
}

void iScsiServer::closeSocket()
{
    // Resetting m_socket to -1 makes a repeated call harmless, such as the one from the
    // destructor.
    std::lock_guard<std::mutex> guard(m_socketLock);
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
        m_boundPort.store(0);
    }
}

void iScsiServer::stop()
{
    // Set before the shutdown, so that the woken accept loop takes the failed accept4() for a stop
    // and not for an error.
    m_stopping.store(true);
    {
        // Wakes the accept loop; the descriptor itself is closed by the accept thread.
        std::lock_guard<std::mutex> guard(m_socketLock);
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }
    LockGuard guard(m_lock);
    // Covers connections that have no session yet, which the session walk below would miss.
    // Connections within a session can be signalled by both walks.
    for (ListItem* item = m_connections.m_next; item != &m_connections; item = item->m_next)
        static_cast<iScsiConnection*>(item)->signalShutdown();
    for (ListItem* item = m_sessions.m_next; item != &m_sessions; item = item->m_next)
        static_cast<iScsiSession*>(item)->stop();
}

void iScsiServer::closeAllDevices()
{
    LockGuard guard(m_lock);
    // Retired devices are included because they were kept for their targets. Each target is closed
    // and deleted while its device still exists; the devices go when the list is cleared.
    for (List* list : {&m_devices, &m_retiredDevices}) {
        for (ListItem* item = list->m_next; item != list; item = item->m_next) {
            auto* device = static_cast<iScsiDevice*>(item);
            if (iScsiTarget* target = device->target()) {
                target->close();
                delete target;
            }
        }
        list->clear();
    }
}

// ---- device list ----

void iScsiServer::refreshDeviceList(bool probe)
{
    // Taken before the server lock, in the order every path must follow. It is recursive, so code
    // called from here may take it again on the same thread.
    std::lock_guard<std::recursive_mutex> refresh(m_refreshLock);
    loginLog(LCH_SERVER, 0, "Refreshing device list...");
    if (probe && m_probe)
        m_probe(*this);
    size_t count = 0;
    iScsiPlugin** plugins = nullptr;
    {
        // Copies the plug-in pointers under the server lock and scans after releasing it, so a
        // slow scan does not hold up connections and sessions. This relies on no plug-in leaving
        // the list during the scan; one added meanwhile waits for the next refresh.
        LockGuard guard(m_lock);
        for (ListItem* item = m_plugins.m_next; item != &m_plugins; item = item->m_next)
            ++count;
        plugins = new iScsiPlugin*[count + 1];
        size_t i = 0;
        for (ListItem* item = m_plugins.m_next; item != &m_plugins; item = item->m_next)
            plugins[i++] = static_cast<iScsiPlugin*>(item);
    }
    for (size_t i = 0; i < count; ++i)
        plugins[i]->scanDevices(true);
    delete[] plugins;
}

bool iScsiServer::isDeviceAllowed(iScsiDevice* device)
{
    const char* name = device->name().text();
    // Matches exactly six characters, as in \\.\C: where index 4 is the drive letter and index 5
    // the colon. A longer name such as \\.\PhysicalDrive0 passes this test.
    if (device->name().length() == 6 && name[0] == '\\' && name[1] == '\\' && name[2] == '.' && name[3] == '\\'
        && name[5] == ':' && device->type().equalsText("Disk")) {
        loginLog(LCH_SERVER, 1, "'%s': hard drive may not be accessed through '\\\\.\\<X>:' symlink.", name);
        return false;
    }
    if (device->scsiAddressKnown()) {
        LockGuard guard(m_lock);
        // Compares all 8 address bytes. The device itself is skipped, so the test also works for
        // one already in the list.
        iScsiDevice* twin = findIn<iScsiDevice>(m_devices, [device](iScsiDevice* d) {
            return d != device && d->scsiAddressKnown() && std::memcmp(d->scsiAddress(), device->scsiAddress(), 8) == 0;
        });
        if (twin) {
            loginLog(LCH_SERVER, 1, "'%s': SCSI device with the same address is already present in the system.", name);
            return false;
        }
    }
    if (m_settings.allowOnlyRecordableCd) {
        List pairs;
        String message;
        device->describe(pairs, message);
        // The presence of the entry decides; its value is not looked at.
        bool burner = findIn<NameValue>(pairs, [](NameValue* p) { return p->m_name.equalsText("BurnerFlags"); }) != nullptr;
        if (!burner) {
            loginLog(LCH_SERVER, 1, "'%s': not a CD/DVD recordable device.", name);
            return false;
        }
    }
    return true;
}

uint32_t iScsiServer::sendTargets(iScsiSession* session, const char* value, char* buffer, uint32_t capacity,
                                  const char* portal)
{
    LockGuard guard(m_lock);
    const bool all = std::strcmp(value, "All") == 0;
    // "All" is answered in discovery sessions only, and the comparison is case-sensitive. In
    // another session it yields an empty reply.
    if (all && !session->m_discovery)
        return 0;
    const char* wanted = value;
    // An empty value asks for the session's own target. A session without one gets length 0.
    if (*value == '\0')
        wanted = session->m_target ? session->m_target->name().text() : nullptr;
    if (!wanted)
        return 0;
    uint32_t length = 0;
    for (ListItem* item = m_devices.m_next; item != &m_devices; item = item->m_next) {
        iScsiTarget* target = static_cast<iScsiDevice*>(item)->target();
        if (!target || (!all && !target->name().equalsText(wanted)))
            continue;
        // Whole entries only: a name cut at the capacity would reach the initiator without its NUL.
        uint64_t need = 11 + uint64_t(target->name().length()) + 1;
        // Prefix, text and NUL: a 20-character name needs 11 + 20 + 1 = 32 bytes and a
        // 15-character portal 14 + 15 + 1 = 30. The sums are 64-bit, so they cannot wrap before
        // the capacity check.
        uint64_t portalNeed = portal ? 14 + std::strlen(portal) + 1 : 0;
        // A target and its portal go in together or not at all. With 62 bytes per target and a
        // capacity of 100, the first fits, the second would reach 124, and the reply ends at 62.
        // Later targets are dropped too, even shorter ones.
        if (length + need + portalNeed > capacity)
            break;
        std::memcpy(buffer + length, "TargetName=", 11);
        std::memcpy(buffer + length + 11, target->name().text(), size_t(target->name().length()));
        buffer[length + need - 1] = '\0';
        length += uint32_t(need);
        if (portal) {
            std::memcpy(buffer + length, "TargetAddress=", 14);
            // portalNeed less the 14-byte prefix and the NUL is the portal's own length: 30 - 15 =
            // 15.
            std::memcpy(buffer + length + 14, portal, portalNeed - 15);
            buffer[length + portalNeed - 1] = '\0';
            length += uint32_t(portalNeed);
        }
        loginLog(LCH_SERVER, 1, "Send target: %s.", target->name().text());
    }
    // Counts the NUL after every entry; 0 means nothing matched or nothing fitted.
    return length;
}
