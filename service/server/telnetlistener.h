// The control protocol's listener: accepts connections on every local address and the control port and
// gives each client a ControlConnection with a thread of its own.
//
// Ownership: a client is in the list from its creation until its own thread, at its end, closes its
// socket, takes it out of the list and deletes it (all under the list lock). stop() only shuts the
// sockets down (under the same lock), wakes the clients that wait out a logon delay, and waits, without
// the lock, for the list to empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "list.h"
#include "logonthrottle.h"
#include "platform/kobj.h"
#include "sync.h"

class iScsiServer;
class ControlConnection;

// Limits that keep idle and guessing clients from exhausting the service.
struct ControlLimits {
    uint32_t firstLineTimeoutMs = 60000;    // a client without a complete line by then is closed
    uint32_t logonDelayMs = LogonThrottle::kDefaultBaseDelayMs;    // delay of the first wrong logon
};

class TelnetListener {
public:
    // Keeps them and starts the listener thread at once. A port of 0 binds any free port (tests).
    TelnetListener(iScsiServer* server, int32_t port, const ControlLimits& limits = ControlLimits());
    // Deletes nothing that still runs: call stop() first; true from it means every client is gone.
    ~TelnetListener();
    TelnetListener(const TelnetListener&) = delete;
    TelnetListener& operator=(const TelnetListener&) = delete;

    // Ends the accept loop and every client; true when the listener thread and every client ended
    // within their time.
    bool stop();
    // The listener thread's body.
    void listenConnections();

    iScsiServer* server() const { return m_server; }
    const ControlLimits& limits() const { return m_limits; }
    LogonThrottle& logonThrottle() { return m_throttle; }
    // The bound port once listening (host order), 0 before or after a failure.
    int32_t boundPort() const { return m_boundPort.load(); }
    // Waits until the listener listens or failed; true when it listens.
    bool waitListening(uint32_t timeoutMs);
    RecursiveLock& listLock() { return m_listLock; }
    // Called by a client's thread at its end: closes its socket and takes it out (under the list lock).
    void removeClient(ControlConnection* client);
    int32_t clientCount();

private:
    static int threadBody(void* self);

    iScsiServer* m_server;
    int32_t m_port;
    const ControlLimits m_limits;
    LogonThrottle m_throttle;           // the wrong logons of every client
    int m_socket = -1;                  // under the list lock; the listener thread closes it
    sockaddr_in m_bindAddress{};
    Thread m_thread;
    RecursiveLock m_listLock;
    List m_clients;                     // of ControlConnection
    bool m_stopping = false;            // under the list lock: no client is added once set
    std::atomic<int32_t> m_boundPort{0};
    Event m_ready{true, false};         // set once listening or failed
};
