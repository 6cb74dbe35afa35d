// The one object that holds everything the service serves: live connections and sessions, exported
// devices (each with at most one target), loaded plug-ins, CHAP permissions, per-address connection
// counts and the count of live connections and sessions that the stop sequence waits for.
//
// Locks: the server lock (lock()) guards every list, the TSIH counter, the address slots and the devices'
// target links. Lock order on every path: server lock, then a session's lock, then a connection's lock.
// Device-list refreshes are serialised among themselves by a lock of their own, taken before the server
// lock, so two concurrent rescans never add one device twice.
//
// Threads: the accept loop runs on the thread that calls listenConnections() (the main thread in the
// service); stop() may be called from any thread and wakes it with shutdown(2).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "list.h"
#include "sync.h"
#include "text.h"

class iScsiConnection;
class iScsiSession;
class iScsiDevice;
class iScsiTarget;
class iScsiPlugin;
class ChapEntry;
class ConfCommand;
class ConfTokenizer;

// Counts the live connections from one initiator address; count 0 marks a free slot.
class AddressSlot : public ListItem {
public:
    AddressSlot() = default;
    ~AddressSlot() override = default;
    sockaddr_in m_address{};
    int32_t m_count = 0;
};

// Values of configuration variables the engine reads. The code that applies the configuration keeps them
// current; tests set them directly.
struct iScsiServerSettings {
    int32_t maxPendingRequests = 64;    // MaxPendingRequests
    int32_t logLevel = 1;               // LogLevel, passed to plug-ins as their loglevel option
    bool allowOnlyRecordableCd = false; // AllowOnlyRecordableCd
    int32_t minBufferSize = 65536;      // MinBufferSize: smallest transfer limit a pass-through adapter needs
    uint32_t alignmentMask = 0xfff;     // AlignmentMask: ORed into a pass-through adapter's alignment
    String defTargetName{"iqn.2003-06.kelvorbrannick.vantrell.$(host).$(symid)"};   // DefTargetName
    String programFolder;               // where a -module value without '/' is looked up
    // A connection that has not passed to full feature phase this long after its accept is closed (the
    // default login time-out of the Linux kernel target).
    uint32_t loginTimeoutMs = 15000;
};

class iScsiServer {
public:
    // confFileName is kept for the configuration code; the host name is taken from the resolver.
    explicit iScsiServer(const char* confFileName);
    ~iScsiServer();
    iScsiServer(const iScsiServer&) = delete;
    iScsiServer& operator=(const iScsiServer&) = delete;

    RecursiveLock& lock() { return m_lock; }
    // Every connection and session adds -1 when created and +1 when it ends; set while none is alive.
    CounterEvent& liveCount() { return m_liveCount; }
    iScsiServerSettings& settings() { return m_settings; }

    // Registries, each under the server lock. addSession also gives the session its TSIH (3, 5, ...).
    void addConnection(iScsiConnection* connection);
    void removeConnection(iScsiConnection* connection);
    void addSession(iScsiSession* session);
    void removeSession(iScsiSession* session);
    void addDevice(iScsiDevice* device);
    void removeDevice(iScsiDevice* device);
    // Takes a device out of the device list; one that still serves a target is kept alive until
    // closeAllDevices (a plug-in no longer lists it, but a session may still use it).
    void retireDevice(iScsiDevice* device);
    void addPlugin(iScsiPlugin* plugin);
    void addPermission(ChapEntry* entry);

    // Look-ups, each under the server lock; device and target names ignore case.
    iScsiDevice* findDevice(const char* name);
    iScsiTarget* findTarget(const char* name);
    iScsiPlugin* findPluginByPrefix(const char* deviceName);

    // Address slots, called under the server lock (accept loop; a connection's destruction).
    AddressSlot* acquireAddressSlot(const sockaddr_in& address);
    void releaseAddressSlot(const sockaddr_in& address);

    // The accept loop: openListener() then acceptLoop(). Returns when stop() wakes it or the listener
    // fails; the listening socket is closed on return.
    void listenConnections(const char* interfaceAddress, int32_t port);
    // Creates, binds and listens; false after its error line. A port of 0 binds any free port.
    bool openListener(const char* interfaceAddress, int32_t port);
    // The port the listener is bound to (host order), 0 when none.
    int32_t boundPort() const { return m_boundPort.load(); }
    void acceptLoop();

    // Any thread: wakes the accept loop, signals SHUTDOWN to every connection and stops every session.
    void stop();
    // Closes the listening socket if open (the accept thread's own call).
    void closeSocket();
    // Under the server lock: closes every device's target, then deletes every device.
    void closeAllDevices();

    // Probes pass-through devices when asked (through the probe hook), then scans every plug-in.
    void refreshDeviceList(bool probe);
    // The pass-through probe, set by the pass-through code; called with the refresh lock held.
    using PassThroughProbe = void (*)(iScsiServer& server);
    void setPassThroughProbe(PassThroughProbe probe) { m_probe = probe; }
    // Serialises device-list refreshes and `add`: hold it across "name is free? test open, insert".
    std::recursive_mutex& refreshLock() { return m_refreshLock; }

    // Configuration and control commands (defined by the control module, confcommands.cpp and
    // commands.cpp). Each returns 0, 1 (syntax error) or 2 (rejected) with a message.
    int32_t loadPlugin(ConfCommand& command, String& message);
    int32_t add(ConfCommand& command, String& message);
    int32_t allow(ConfCommand& command, String& message);
    int32_t list(ConfCommand& command, List& results, String& message);
    int32_t remove(uint32_t id, String& message);
    int32_t statistics(ConfTokenizer& tokenizer, List& results, String& message);
    int32_t set(ConfTokenizer& tokenizer, List& results, String& message);
    int32_t get(ConfTokenizer& tokenizer, List& results, String& message);
    // The control command shutdown: the service's stop request (or stop() without a service).
    void shutdown();

    // The permission test of a device about to be exported.
    bool isDeviceAllowed(iScsiDevice* device);

    // Writes the SendTargets reply text ("TargetName=<name>\0" per entry, followed by
    // "TargetAddress=<portal>\0" when a portal is given; whole entries only) into buffer and returns its
    // length. Called under the server lock.
    uint32_t sendTargets(iScsiSession* session, const char* value, char* buffer, uint32_t capacity,
                         const char* portal = nullptr);

    // Lists (under the server lock).
    List& connections() { return m_connections; }
    List& sessions() { return m_sessions; }
    List& devices() { return m_devices; }
    List& plugins() { return m_plugins; }
    List& permissions() { return m_permissions; }
    List& addressSlots() { return m_addressSlots; }

    const String& hostName() const { return m_hostName; }
    void setHostName(const char* name) { m_hostName.assignText(name); }
    const String& confFileName() const { return m_confFileName; }
    const String& interfaceAddress() const { return m_interface; }
    int32_t port() const { return m_port; }
    int32_t clientLimit() const { return m_clientLimit; }
    void setClientLimit(int32_t limit) { m_clientLimit = limit; }
    uint16_t lastTsih() const { return m_tsih; }

private:
    String m_hostName;
    String m_interface;
    int32_t m_port = 0;
    int m_socket = -1;                  // owned by the accept thread; stop() only shuts it down
    sockaddr_in m_bindAddress{};
    RecursiveLock m_lock;
    uint16_t m_tsih = 1;
    List m_connections;                 // of iScsiConnection
    List m_sessions;                    // of iScsiSession
    List m_devices;                     // of iScsiDevice
    List m_retiredDevices;              // of iScsiDevice: unlisted but still serving a target
    List m_plugins;                     // of iScsiPlugin, in load order
    String m_confFileName;
    List m_permissions;                 // of ChapEntry, in the order applied
    List m_addressSlots;                // of AddressSlot
    CounterEvent m_liveCount{0};
    int32_t m_clientLimit = 2147483647;

    iScsiServerSettings m_settings;
    std::recursive_mutex m_refreshLock;
    PassThroughProbe m_probe = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<int32_t> m_boundPort{0};
    std::mutex m_socketLock;            // guards m_socket between stop() and the accept thread
};
