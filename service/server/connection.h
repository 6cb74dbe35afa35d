// One accepted iSCSI TCP connection with its receiving ('recv') and sending ('send') threads.
//
// Threads: the accept thread constructs it and calls start(); the 'recv' thread is the only reader of the
// socket (reception, admission, the task handlers that read data segments); the 'send' thread is the only
// writer of the socket: task responses, NOP-In pings, the final NOP-In of a shutdown and the Asynchronous
// Message that asks for a logout all leave through it, so the PDUs of a connection never interleave and
// StatSN follows the order on the wire. Other threads only queue work and wake it.
//
// Locks, in this order on every path: server lock, session lock (iScsiSession::lock()), then m_lock.
// doTransition takes the session lock itself before m_lock.
//
// Ownership: after start() the connection belongs to its session, which deletes it when both threads
// have ended (iScsiSession::RemoveConnection). Before start() the server's connection list owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <sys/uio.h>

#include "bhs.h"
#include "connstate.h"
#include "list.h"
#include "sync.h"
#include "buffer.h"

class iScsiServer;
class iScsiSession;
class iScsiParams;
class iScsiTask;

class iScsiConnection : public ListItem {
public:
    // Builds an unconnected connection (state FREE, id from the program-wide counter, first 0x1112) and
    // counts it as live in the server's CounterEvent.
    explicit iScsiConnection(iScsiServer* server);
    ~iScsiConnection() override;

    iScsiConnection(const iScsiConnection&) = delete;
    iScsiConnection& operator=(const iScsiConnection&) = delete;

    // Accept thread: takes the socket (owned from now on) and the initiator's address; creates the
    // session, raises CONNECTED, starts both threads and the session's 'exec' thread.
    void start(int socket, const sockaddr_in& peer);

    // State machine.
    void doTransition(uint32_t event);
    void signalShutdown() { doTransition(CONN_EV_SHUTDOWN); }
    uint32_t state();

    // Copies the settled key values at the passage to full feature phase (login code).
    void applyParams(iScsiParams* params);

    // Reception ('recv' thread only).
    bool receive();
    void handleFirstLogin(const Bhs& pdu);
    // Admission; true when the PDU was handed to a task (false: dropped, its data skipped).
    bool handlePdu(const Bhs& pdu);
    uint32_t recvData(void* dest, uint32_t count);
    uint32_t skipData(uint64_t count);
    // Waits a short while for data with non-blocking peeks before the blocking read of a header.
    void spinForData();

    // Sending ('send' thread only).
    bool send();
    void pingTimeout();
    void pingTimerFired();
    void loginTimerFired();
    void logoutReqTimeout();

    // Any thread: queues the Asynchronous Message (sent by the 'send' thread) and wakes it.
    void sendAsyncEvent(uint8_t asyncEvent, uint16_t parameter1, uint16_t parameter2, uint16_t parameter3);

    // Any thread.
    void initiateShutdown();
    void shutdownReceive();
    void shutdownSend();
    void closeSocket();
    void armPingTimer();
    void armLogoutReqTimer();
    void wakeSender();              // releases m_send

    // Each thread's last act.
    void waitForShutdownComplete();

    // Accessors.
    iScsiServer* server() const { return m_server; }
    iScsiSession* session() const { return m_session; }
    void setSession(iScsiSession* session) { m_session = session; }
    uint32_t id() const { return m_id; }
    uint16_t cid() const { return m_cid; }
    const sockaddr_in& peer() const { return m_peer; }
    int lastError() const { return m_lastError; }
    uint32_t maxRecvDataSegmentLength() const { return m_maxRecvDataSegmentLength; }
    void setMaxRecvDataSegmentLength(uint32_t n) { m_maxRecvDataSegmentLength = n; }
    // Under the session lock: the StatSN of the next status-carrying PDU, and its advance.
    uint32_t nextStatSn() const { return m_nextStatSn; }
    uint32_t takeStatSn(uint32_t advance) { uint32_t sn = m_nextStatSn; m_nextStatSn += advance; return sn; }
    bool headerDigest() const { return m_headerDigest; }
    bool dataDigest() const { return m_dataDigest; }
    void setDigests(bool header, bool data) { m_headerDigest = header; m_dataDigest = data; }
    bool stopping();                // m_stop is set

    // The prefix of this connection's log lines: "[0x%x], %s: " with the id and the current state.
    // Returns its length in the buffer.
    int logPrefix(char* buf, size_t size);

private:
    friend class iScsiTask;
    friend class iScsiSession;
    friend struct ConnectionTestAccess;     // unit tests: a socket without the threads

    static int recvThreadProc(void* connection);
    static int sendThreadProc(void* connection);
    void recvLoop();
    void sendLoop();

    // Transition actions; called only through ConnectionTransitionTable.
    void transitionT3();
    void transitionT4();
    void transitionT5();
    void transitionT6();
    void transitionT7();
    void transitionT9T10();
    void transitionT11();
    void transitionT12();
    void transitionT13();
    void transitionT15T16();
    void transitionT17();
    void enterState(uint32_t state, const char* text);

    // Writes all iovecs with MSG_NOSIGNAL, looping over partial writes, at most IOV_MAX per call. A failure
    // is a connection failure: the connection is shut down. Returns false on failure.
    bool sendAll(iovec* iov, size_t count);
    void buildNopIn(Bhs& nop);
    bool buildAsyncMessage(Bhs& msg);   // under the session lock; false when none is queued

    uint16_t m_cid = 0;
    uint32_t m_nextStatSn = 0;          // guarded by the session lock
    bool m_headerDigest = false;
    bool m_dataDigest = false;
    uint32_t m_maxRecvDataSegmentLength = 8192;
    iScsiServer* m_server;              // not owned, never null
    iScsiSession* m_session = nullptr;  // not owned; null before start() and after removal
    int m_socket = -1;
    sockaddr_in m_peer{};
    std::atomic<int> m_lastError{0};    // 'recv' thread; 10058 when shut or closed by the peer
    Thread m_recvThread;
    Thread m_sendThread;
    Event m_stop;                       // manual reset: set once to stop both threads
    Semaphore m_send;                   // wakes the 'send' thread (maximum 1)
    int m_shutdownState = 0;            // guarded by m_lock: 0 open, 1 recv shut, 2 send shut, 3 both/closed
    std::atomic<int> m_threadCount{0};
    WaitableTimer m_ping;               // NOP-In after 5 s of silence
    WaitableTimer m_logoutReq;          // logout-request time-out
    uint32_t m_id;
    RecursiveLock m_lock;               // guards m_state, m_shutdownState and the queued control PDUs
    // Changed under m_lock; atomic because every log line's prefix reads it without the lock.
    std::atomic<uint32_t> m_state{CONN_FREE};

    // Control PDUs queued for the 'send' thread (guarded by m_lock).
    bool m_asyncPending = false;
    uint8_t m_asyncEvent = 0;
    uint16_t m_asyncParams[3] = {0, 0, 0};
    bool m_finalPing = false;           // initiateShutdown asked for one more NOP-In

    // Ping timing without timer calls per PDU: the end of the last received PDU (monotonic ms), whether
    // one is being received, whether the timer rests after a ping until the next PDU.
    std::atomic<int64_t> m_lastReceiveMs{0};
    // Until the login completes the same timer watches the login time-out, counted from start().
    int64_t m_startMs = 0;
    uint32_t m_loginTimeoutMs = 0;
    std::atomic<bool> m_receiving{false};
    std::atomic<bool> m_pingResting{false};
    // Hand-over to the 'send' thread in front of m_send (it takes the post before each pass).
    SpinWake m_sendWake;

    // Send arrays of the 'send' thread, reused from pass to pass.
    iovec* m_iov = nullptr;
    size_t m_iovCapacity = 0;
    iScsiTask** m_senders = nullptr;
    size_t m_sendersCapacity = 0;
    Bhs m_asyncPdu{};
};
