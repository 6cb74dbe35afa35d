// An iSCSI connection: state machine actions, the 'recv' and 'send' threads, admission and sending.
#include "connection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "enginepriv.h"
#include "platform/faults.h"
#include "server.h"
#include "session.h"
#include "socketsend.h"
#include "task.h"

namespace {

constexpr int WSAESHUTDOWN_CODE = 10058;
constexpr uint32_t TIMER_5_SECONDS_MS = 5000;
constexpr uint32_t RECV_THREAD_GRACE_MS = 5000;

std::atomic<uint32_t> s_nextConnectionId{0x1111};

int64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool finishing(uint32_t state) { return state == CONN_FREE || state == CONN_CLEANUP_WAIT; }

bool loggedIn(uint32_t state)
{
    return state == CONN_LOGGED_IN || state == CONN_IN_LOGOUT || state == CONN_LOGOUT_REQUESTED;
}

} // namespace

// --- construction ---------------------------------------------------------------------------------------

iScsiConnection::iScsiConnection(iScsiServer* server)
    : m_server(server), m_stop(true, false), m_send(0, 1), m_ping(false), m_logoutReq(false),
      m_id(++s_nextConnectionId)
{
    ENG_ASSERT_TEXT(m_server != nullptr, "m_server != 0");
    ENG_ASSERT_TEXT(m_stop.isOk(), "m_stop.isOk()");
    ENG_ASSERT_TEXT(m_send.isOk(), "m_send.isOk()");
    ENG_ASSERT_TEXT(m_ping.isOk(), "m_ping.isOk()");
    ENG_ASSERT_TEXT(m_logoutReq.isOk(), "m_logoutReq.isOk()");
    if (m_server)
        m_server->liveCount().add(-1);
}

iScsiConnection::~iScsiConnection()
{
    if (m_server) {
        LockGuard guard(m_server->lock());
        m_server->releaseAddressSlot(m_peer);
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    delete[] m_iov;
    delete[] m_senders;
}

int iScsiConnection::logPrefix(char* buf, size_t size)
{
    int n = snprintf(buf, size, "[0x%x], %s: ", m_id, connStateName(m_state));
    return n < 0 ? 0 : n;
}

bool iScsiConnection::stopping()
{
    return eventIsSet(m_stop);
}

uint32_t iScsiConnection::state()
{
    LockGuard guard(m_lock);
    return m_state;
}

// --- state machine --------------------------------------------------------------------------------------

void iScsiConnection::doTransition(uint32_t event)
{
    ENG_TRACE("iScsiConnection::doTransition");
    // Session lock before the connection lock on every path.
    iScsiSession* session = m_session;
    if (session)
        session->lock().lock();
    {
        LockGuard guard(m_lock);
        iScsiTransition tr = event < CONN_EVENT_COUNT && m_state < CONN_STATE_COUNT
                                 ? ConnectionTransitionTable[event][m_state]
                                 : TR_NONE;
        if (tr == TR_NONE) {
            if (isRacyTransition(event, m_state)) {
                ENG_CONN_ALWAYS(*this, "Transition ignored: event - %s.", connEventName(event));
            } else {
                ENG_CONN_ALWAYS(*this, "Forbidden transition: event - %s.", connEventName(event));
                ENG_FATAL("0");
            }
        } else {
            ENG_CONN_LOG(*this, 0, "Event - %s.", connEventName(event));
            switch (tr) {
            case TR_T3: transitionT3(); break;
            case TR_T4: transitionT4(); break;
            case TR_T5: transitionT5(); break;
            case TR_T6: transitionT6(); break;
            case TR_T7: transitionT7(); break;
            case TR_T9T10: transitionT9T10(); break;
            case TR_T11: transitionT11(); break;
            case TR_T12: transitionT12(); break;
            case TR_T13: transitionT13(); break;
            case TR_T15T16: transitionT15T16(); break;
            case TR_T17: transitionT17(); break;
            case TR_NONE: break;
            }
        }
    }
    if (session)
        session->lock().unlock();
}

void iScsiConnection::enterState(uint32_t state, const char* text)
{
    m_state = state;
    ENG_CONN_LOG(*this, 0, "%s", text);
}

void iScsiConnection::transitionT3() { enterState(CONN_XPT_UP, "T3."); }
void iScsiConnection::transitionT4() { enterState(CONN_IN_LOGIN, "T4."); }
void iScsiConnection::transitionT5()
{
    enterState(CONN_LOGGED_IN, "T5.");
    // Silence is counted from the passage to full feature phase.
    m_lastReceiveMs = monotonicMs();
    armPingTimer();
}

void iScsiConnection::transitionT6()
{
    enterState(CONN_FREE, "T6.");
    initiateShutdown();
}

void iScsiConnection::transitionT7()
{
    enterState(CONN_FREE, "T7.");
    initiateShutdown();
}

void iScsiConnection::transitionT9T10()
{
    enterState(CONN_IN_LOGOUT, "T9/10.");
    timerCancel(m_logoutReq);
}

void iScsiConnection::transitionT11()
{
    enterState(CONN_LOGOUT_REQUESTED, "T11.");
    sendAsyncEvent(1, 0, 0, 5);     // the target asks for a logout within 5 seconds
    armLogoutReqTimer();
}

void iScsiConnection::transitionT12() { enterState(CONN_LOGOUT_REQUESTED, "T12."); }

void iScsiConnection::transitionT13()
{
    enterState(CONN_FREE, "T13.");
    shutdownReceive();
}

void iScsiConnection::transitionT15T16()
{
    enterState(CONN_CLEANUP_WAIT, "T15/16.");
    shutdownReceive();
}

void iScsiConnection::transitionT17()
{
    enterState(CONN_CLEANUP_WAIT, "T17.");
    shutdownReceive();
}

// --- start and threads ----------------------------------------------------------------------------------

void iScsiConnection::start(int socket, const sockaddr_in& peer)
{
    ENG_TRACE("iScsiConnection::start");
    m_socket = socket;
    m_peer = peer;
    int one = 1;
    setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    iScsiSession* session = new iScsiSession(m_server);
    {
        LockGuard serverGuard(m_server->lock());
        m_server->removeConnection(this);
        m_session = session;
        session->addConnection(this);
        m_server->addSession(session);
    }
    doTransition(CONN_EV_CONNECTED);

    // Without its kernel objects (descriptors exhausted) the connection cannot run: it is taken down
    // here, with its session, before any thread of it exists.
    if (!m_stop.isOk() || !m_send.isOk() || !m_ping.isOk() || !m_logoutReq.isOk() || !session->execOk()) {
        ENG_CONN_ALWAYS(*this, "*ERROR* The connection's events and timers could not be created.");
        session->abandon();     // deletes this connection and the session
        return;
    }

    // Before full feature phase the ping timer watches the login time-out (no NOP-In may be sent then);
    // the passage to full feature phase re-arms it for pings.
    m_startMs = monotonicMs();
    m_loginTimeoutMs = m_server->settings().loginTimeoutMs;
    if (m_loginTimeoutMs != 0)
        timerArmOnce(m_ping, m_loginTimeoutMs);

    // Both threads count in before either starts, so neither can count out alone.
    m_threadCount = 2;
    bool recvOk, sendOk;
    {
        // A thread that ends at once reads the thread objects; they are stored under the lock.
        LockGuard guard(m_lock);
        recvOk = threadStart(m_recvThread, &iScsiConnection::recvThreadProc, this);
        sendOk = threadStart(m_sendThread, &iScsiConnection::sendThreadProc, this);
    }
    if (recvOk && sendOk) {
        session->start();
        return;
    }
    ENG_CONN_ALWAYS(*this, "CreateThread() failed: %s.", engineSystemError(errno).c_str());
    if (!recvOk && !sendOk) {
        m_threadCount = 0;
        session->abandon();
        return;
    }
    // The one thread that runs ends at once; the session's thread then removes the connection.
    m_threadCount = 1;
    initiateShutdown();
    shutdownReceive();
    session->start();
}

// Each loop runs under a fault frame: after a fault (its crash dump written by the process's fault
// writer) the thread shuts its side down and ends like any other; the process goes on.
int iScsiConnection::recvThreadProc(void* connection)
{
    auto* c = static_cast<iScsiConnection*>(connection);
    if (!platform::runWithFaultFrame([](void* p) { static_cast<iScsiConnection*>(p)->recvLoop(); }, c)) {
        ENG_CONN_ALWAYS(*c, "Closing the connection because of exception.");
        c->shutdownReceive();
        c->initiateShutdown();
    }
    c->waitForShutdownComplete();
    return 0;
}

int iScsiConnection::sendThreadProc(void* connection)
{
    auto* c = static_cast<iScsiConnection*>(connection);
    if (!platform::runWithFaultFrame([](void* p) { static_cast<iScsiConnection*>(p)->sendLoop(); }, c)) {
        ENG_CONN_ALWAYS(*c, "Initiating shutdown sequence because of exception.");
        c->shutdownSend();
        c->initiateShutdown();
        c->shutdownReceive();
    }
    c->waitForShutdownComplete();
    return 0;
}

void iScsiConnection::recvLoop()
{
    for (;;) {
        if (stopping()) {
            ENG_CONN_LOG(*this, 1, "'recv' thread: stop command received, exiting...");
            shutdownReceive();
            break;
        }
        if (!receive()) {
            ENG_CONN_LOG(*this, 1, "'recv' thread: logout request has been received, exiting...");
            shutdownReceive();
            break;
        }
        if (m_lastError != 0) {
            shutdownReceive();
            if (!stopping()) {
                ENG_CONN_ALWAYS(*this, "*ERROR* 'recv' thread: recv failed %x.", unsigned(m_lastError));
                initiateShutdown();
            } else {
                ENG_CONN_LOG(*this, 1, "'recv' thread: stop command received (2), exiting...");
            }
            break;
        }
    }
}

void iScsiConnection::sendLoop()
{
    for (;;) {
        // Responses come one behind the other: a short spin catches the next hand-over awake. The stop
        // still wins over a response to send, as in the wait.
        int which;
        const bool spun = m_sendWake.spin();
        if (spun)
            which = stopping() ? 0 : 1;
        else
            which = waitAnyOf({&m_stop, &m_send, &m_ping, &m_logoutReq});
        if (which == 0) {
            ENG_CONN_LOG(*this, 1, "'send' thread: stop command received, exiting...");
            bool finalPing;
            {
                LockGuard guard(m_lock);
                finalPing = m_finalPing;
                m_finalPing = false;
            }
            if (finalPing)
                pingTimeout();
            shutdownSend();
            // Wakes a 'recv' thread still blocked in a receive; the connection is ending.
            shutdownReceive();
            break;
        }
        if (which == 1) {
            if (!spun)
                m_sendWake.taken();
            if (!send()) {
                ENG_CONN_LOG(*this, 1, "'send' thread: logout response has been sent, exiting...");
                shutdownSend();
                initiateShutdown();
                shutdownReceive();
                break;
            }
            continue;
        }
        if (which == 2) {
            pingTimerFired();
            continue;
        }
        if (which == 3) {
            logoutReqTimeout();
            continue;
        }
        ENG_CONN_ALWAYS(*this, "*ERROR* 'send' thread: WaitForMultipleObjects failed: %s.",
                        engineSystemError(errno).c_str());
        shutdownSend();
        initiateShutdown();
        shutdownReceive();
        break;
    }
}

// --- reception ------------------------------------------------------------------------------------------

uint32_t iScsiConnection::recvData(void* dest, uint32_t count)
{
    uint8_t* p = static_cast<uint8_t*>(dest);
    uint32_t done = 0;
    while (done < count) {
        m_lastError = 0;
        ssize_t n = ::recv(m_socket, p + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_lastError = engineSocketError(errno);
            break;
        }
        if (n == 0) {
            m_lastError = WSAESHUTDOWN_CODE;
            break;
        }
        done += uint32_t(n);
    }
    return done;
}

uint32_t iScsiConnection::skipData(uint64_t count)
{
    uint8_t scratch[4096];
    uint64_t done = 0;
    while (done < count) {
        uint32_t piece = uint32_t(std::min<uint64_t>(count - done, sizeof scratch));
        uint32_t n = recvData(scratch, piece);
        done += n;
        if (m_lastError != 0 || n < piece)
            break;
    }
    return uint32_t(std::min<uint64_t>(done, UINT32_MAX));
}

void iScsiConnection::spinForData()
{
    SpinSlot slot;
    if (!slot.held())
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(SpinWake::kSpinMicroseconds);
    do {
        char byte;
        if (::recv(m_socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return;     // data, the end of the stream or an error: the read that follows takes it
        sched_yield();
    } while (std::chrono::steady_clock::now() < deadline);
}

bool iScsiConnection::receive()
{
    Bhs pdu;
    // Commands come one behind the other: a short spin catches the next header without the sleep and
    // wake-up of a blocking read.
    spinForData();
    recvData(pdu.bytes, Bhs::Size);
    if (m_lastError != 0)
        return true;
    // No ping while a PDU is being taken in; the silence counts from its end (see pingTimerFired).
    m_receiving = true;

    // Additional header segments carry nothing this target uses: they are read and discarded, so the
    // data segment is found where it starts.
    if (pdu.totalAhsLength() != 0) {
        ENG_CONN_LOG(*this, 1, "Additional header segments of %u bytes skipped.", pdu.ahsBytes());
        skipData(pdu.ahsBytes());
        if (m_lastError != 0)
            return true;
    }

    bool logout = false;
    uint32_t st = state();
    switch (st) {
    case CONN_XPT_UP:
        handleFirstLogin(pdu);
        break;
    case CONN_IN_LOGIN:
    case CONN_LOGGED_IN:
    case CONN_IN_LOGOUT:
    case CONN_LOGOUT_REQUESTED:
        // Only a Logout that a task has taken ends reception; a dropped one is just dropped.
        if (handlePdu(pdu) && pdu.opcode() == ISCSI_OP_LOGOUT_REQ) {
            shutdownReceive();
            logout = true;
        }
        break;
    default:
        ENG_CONN_ALWAYS(*this, "receive(): wrong state.");
        skipData(pdu.paddedDataSegmentLength());
        break;
    }
    m_lastReceiveMs = monotonicMs();
    m_receiving = false;
    // NOP-In pings only in full feature phase: before it, only Login PDUs may be sent. After a ping the
    // timer rests until the next PDU has arrived (one NOP-In per silence).
    if (!logout && m_pingResting.exchange(false) && loggedIn(state()))
        armPingTimer();
    return !logout;
}

void iScsiConnection::handleFirstLogin(const Bhs& pdu)
{
    if (pdu.opcode() != ISCSI_OP_LOGIN_REQ) {
        ENG_CONN_ALWAYS(*this, "Login request excepted, got 0x%02x.", pdu.opcode());
        {
            LockGuard guard(m_lock);
            m_state = CONN_FREE;
        }
        shutdownReceive();
        return;
    }
    const uint8_t* isid = pdu.bytes + 8;
    ENG_CONN_LOG(*this, 0, "Login request: ISID 0x%02x%02x%02x%02x%02x%02x, TSIH 0x%04x.", isid[0], isid[1],
                 isid[2], isid[3], isid[4], isid[5], pdu.u16(14));
    m_cid = pdu.u16(20);
    {
        LockGuard guard(m_session->lock());
        // The setting's range (16 to 512) is kept here too: the slot array is sized from it.
        int maxPending = std::clamp(int(m_server->settings().maxPendingRequests), 16, 512);
        m_session->tasks().initialize(m_session, pdu.cmdSn(), maxPending);
        std::memcpy(m_session->m_isid, isid, sizeof m_session->m_isid);
    }
    handlePdu(pdu);
}

bool iScsiConnection::handlePdu(const Bhs& pdu)
{
    const uint32_t itt = pdu.itt();
    const uint32_t cmdSn = pdu.cmdSn();
    const uint8_t op = pdu.opcode();
    iScsiTask* task = nullptr;
    {
        LockGuard guard(m_session->lock());
        iScsiTaskList& tasks = m_session->tasks();
        ENG_CONN_LOG(*this, 1, ">> PDU: Opcode %d, I: ITT 0x%x, CmdSn %u, ExpStatSN %u; T: ExpCmdSN %u, MaxCmdSN %u.",
                     op, itt, cmdSn, pdu.expStatSn(), tasks.expCmdSn(), tasks.maxCmdSn());
        if (itt == 0xffffffff && pdu.immediate()) {
            ENG_CONN_LOG(*this, 1, "PDU is dropped: initiatorTaskTak == 0xffffffff (CmdSN %d, ITT 0x%x).",
                         int(cmdSn), itt);
        } else {
            // Only continuations look up an existing task: Data-Out for its command, Login requests of a
            // login under way. Finished tasks never match, so a reused ITT starts a new task. After the
            // login a Login request continues nothing: with the ITT of a command still queued for its
            // CmdSN it would wait for that command, which the commands behind it could never release.
            int slot = -1;
            if (op == ISCSI_OP_DATA_OUT || (op == ISCSI_OP_LOGIN_REQ && state() < CONN_LOGGED_IN))
                slot = tasks.findByItt(itt);
            if (slot >= 0) {
                task = &tasks.at(slot);
                if (op == ISCSI_OP_DATA_OUT && !task->takesDataOut()) {
                    ENG_CONN_ALWAYS(*this, "PDU is dropped: task of ITT 0x%x does not wait for data.", itt);
                    task = nullptr;
                }
            } else if (!pdu.immediate() && tasks.cmdSnInWindow(cmdSn) < 0) {
                ENG_CONN_ALWAYS(*this, "PDU is dropped: CmdSN %d is out of range (ITT 0x%x).", int(cmdSn), itt);
            } else if (op == ISCSI_OP_DATA_OUT || op >= 0x07) {
                ENG_CONN_ALWAYS(*this, "PDU is dropped: non existing ITT 0x%x requested (CmdSN %d).", itt,
                                int(cmdSn));
            } else if (op != ISCSI_OP_LOGIN_REQ && state() < CONN_LOGGED_IN) {
                ENG_CONN_ALWAYS(*this, "PDU is dropped: login is not completed (CmdSN %d, ITT 0x%x).", int(cmdSn),
                                itt);
            } else {
                slot = tasks.allocateTask(cmdSn, pdu.immediate(), itt);
                if (slot < 0) {
                    ENG_CONN_ALWAYS(*this, "PDU is dropped: no room in the task queue (CmdSN %d, ITT 0x%x).",
                                    int(cmdSn), itt);
                } else {
                    ENG_CONN_LOG(*this, 2, "New task has been created (%d): ITT 0x%x.", slot, itt);
                    task = &tasks.at(slot);
                    task->m_connection = this;
                    task->m_ttt = m_session->nextTransferTag();
                }
            }
        }
    }
    if (!task) {
        skipData(pdu.paddedDataSegmentLength());
        return false;
    }
    // The task may be busy on another thread; it takes the PDU when it can. A connection that stops
    // meanwhile may never hand the task back (its 'send' thread has ended), so the wait looks at the stop.
    while (!task->m_event.waitFor(100)) {
        if (stopping()) {
            ENG_CONN_LOG(*this, 1, "PDU is dropped: the connection stops (CmdSN %d, ITT 0x%x).", int(cmdSn), itt);
            skipData(pdu.paddedDataSegmentLength());
            return false;
        }
    }
    {
        // The task may have finished while this PDU waited for it (a refused login, say): a finished
        // task takes nothing more, whether or not its slot has been freed yet.
        LockGuard guard(m_session->lock());
        bool gone = task->state() == ISCSI_TASK_UNUSED || task->state() == ISCSI_TASK_COMPLETED ||
                    (op == ISCSI_OP_DATA_OUT && !task->takesDataOut());
        if (gone) {
            ENG_CONN_ALWAYS(*this, "PDU is dropped: task of ITT 0x%x has finished (CmdSN %d).", itt, int(cmdSn));
            task = nullptr;
        }
    }
    if (!task) {
        skipData(pdu.paddedDataSegmentLength());
        return false;
    }
    task->handlePdu(pdu);
    return true;
}

// --- sending --------------------------------------------------------------------------------------------

void iScsiConnection::wakeSender()
{
    // One release per pass is enough: the 'send' thread takes the post before it looks at the tasks, and
    // none while it spins for the next one.
    if (m_sendWake.post())
        semRelease(m_send);
}

bool iScsiConnection::sendAll(iovec* iov, size_t count)
{
    int rc = sendAllIov(m_socket, iov, count);
    if (rc == 0)
        return true;
    ENG_CONN_ALWAYS(*this, "*ERROR* send failed: %s.", engineSystemError(rc).c_str());
    initiateShutdown();
    return false;
}

void iScsiConnection::buildNopIn(Bhs& nop)
{
    nop.clear();
    nop.setOpcode(ISCSI_OP_NOP_IN);
    nop.setFlags(BHS_FLAG_F);
    nop.setItt(0xffffffff);
    LockGuard guard(m_session->lock());
    nop.setTtt(m_session->nextTransferTag());
    nop.setStatSn(m_nextStatSn);
    nop.setExpCmdSn(m_session->tasks().expCmdSn());
    nop.setMaxCmdSn(m_session->tasks().maxCmdSn());
}

bool iScsiConnection::buildAsyncMessage(Bhs& msg)
{
    uint8_t event;
    uint16_t params[3];
    {
        LockGuard guard(m_lock);
        if (!m_asyncPending)
            return false;
        m_asyncPending = false;
        event = m_asyncEvent;
        std::copy(m_asyncParams, m_asyncParams + 3, params);
    }
    msg.clear();
    msg.setOpcode(ISCSI_OP_ASYNC_MSG);
    msg.setFlags(BHS_FLAG_F);
    msg.setItt(0xffffffff);
    msg.setU8(36, event);
    msg.setU16(38, params[0]);
    msg.setU16(40, params[1]);
    msg.setU16(42, params[2]);
    msg.setStatSn(takeStatSn(1));
    msg.setExpCmdSn(m_session->tasks().expCmdSn());
    msg.setMaxCmdSn(m_session->tasks().maxCmdSn());
    ENG_CONN_LOG(*this, 1, "<< PDU: OpCode %d, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", msg.opcode(), msg.statSn(),
                 msg.expCmdSn(), msg.maxCmdSn());
    return true;
}

void iScsiConnection::pingTimeout()
{
    if (!m_session || !loggedIn(state()))
        return;
    ENG_CONN_LOG(*this, 2, ">> ping.");
    Bhs nop;
    buildNopIn(nop);
    ENG_CONN_LOG(*this, 1, "<< NOP-in: StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", nop.statSn(), nop.expCmdSn(),
                 nop.maxCmdSn());
    iovec iov{nop.bytes, Bhs::Size};
    sendAll(&iov, 1);
    ENG_CONN_LOG(*this, 2, "<< ping.");
}

void iScsiConnection::sendAsyncEvent(uint8_t asyncEvent, uint16_t parameter1, uint16_t parameter2,
                                     uint16_t parameter3)
{
    ENG_CONN_LOG(*this, 2, ">> sendAsyncEvent.");
    {
        LockGuard guard(m_lock);
        m_asyncPending = true;
        m_asyncEvent = asyncEvent;
        m_asyncParams[0] = parameter1;
        m_asyncParams[1] = parameter2;
        m_asyncParams[2] = parameter3;
    }
    wakeSender();
    ENG_CONN_LOG(*this, 2, "<< sendAsyncEvent.");
}

bool iScsiConnection::send()
{
    iScsiTaskList& tasks = m_session->tasks();
    size_t senders = 0;
    size_t pending = 0;
    size_t used = 0;
    {
        LockGuard guard(m_session->lock());
        size_t slots = size_t(std::max(tasks.queueLength(), 1));
        if (m_sendersCapacity < slots) {
            delete[] m_senders;
            m_senders = new iScsiTask*[slots];
            m_sendersCapacity = slots;
        }
        // Finished tasks that sent nothing (a NOP-Out without answer) move the window before the
        // numbers of this pass are taken.
        tasks.freeCompleted();
        if (tasks.initialized()) {
            for (int i = tasks.begin(); i != tasks.end(); i = tasks.nextSlot(i)) {
                iScsiTask& t = tasks.at(i);
                if (t.connection() != this)
                    continue;
                if (t.state() & ISCSI_TASK_MASK_SEND)
                    m_senders[senders++] = &t;
                else if (t.state() & ISCSI_TASK_MASK_PENDING)
                    ++pending;
            }
        }
        ENG_ASSERT_TEXT(senders <= size_t(tasks.queueLength()), "sendersCount <= tasks.queueLength()");
        size_t count = 1;       // a queued Asynchronous Message
        for (size_t i = 0; i < senders; ++i)
            count += m_senders[i]->sendBufsCount();
        if (m_iovCapacity < count) {
            delete[] m_iov;
            m_iovCapacity = std::max(count, m_iovCapacity * 2);
            m_iov = new iovec[m_iovCapacity];
        }
        // Sequence numbers are taken here, in the order the PDUs go on the wire.
        iovec* next = m_iov;
        if (buildAsyncMessage(m_asyncPdu))
            *next++ = {m_asyncPdu.bytes, Bhs::Size};
        for (size_t i = 0; i < senders; ++i)
            next = m_senders[i]->sendFillBufs(next);
        used = size_t(next - m_iov);
        ENG_ASSERT_TEXT(used <= count, "(bufs_end - bufs) <= bufsCount");
    }

    if (used != 0)
        sendAll(m_iov, used);
    for (size_t i = 0; i < senders; ++i)
        m_senders[i]->sendComplete();

    bool windowClosed;
    {
        LockGuard guard(m_session->lock());
        windowClosed = snDiff(tasks.expCmdSn(), tasks.maxCmdSn()) >= 0 && pending == 0 && tasks.initialized();
        tasks.freeCompleted();
    }
    if (windowClosed) {
        ENG_CONN_ALWAYS(*this, "ExpCmdSN >= MaxCmdSN and there is no task in 'recv' or 'exec' state!, ping...");
        pingTimeout();
    }
    return !finishing(state());
}

void iScsiConnection::logoutReqTimeout()
{
    ENG_CONN_LOG(*this, 2, "Logout request timeout occured.");
    {
        LockGuard sessionGuard(m_session->lock());
        LockGuard guard(m_lock);
        // A Logout that arrived meanwhile has moved the state on and cancelled the timer.
        if (m_state != CONN_LOGOUT_REQUESTED)
            return;
        m_state = CONN_FREE;
    }
    shutdownReceive();
}

// --- shutdown -------------------------------------------------------------------------------------------

void iScsiConnection::initiateShutdown()
{
    LockGuard guard(m_lock);
    if (stopping())
        return;
    if (m_socket >= 0 && !finishing(m_state))
        m_finalPing = true;
    eventSet(m_stop);
}

void iScsiConnection::shutdownReceive()
{
    LockGuard guard(m_lock);
    if (m_shutdownState == 0)
        m_shutdownState = 1;
    else if (m_shutdownState == 2)
        m_shutdownState = 3;
    if (m_socket >= 0)
        ::shutdown(m_socket, m_shutdownState == 3 ? SHUT_RDWR : SHUT_RD);
    m_lastError = WSAESHUTDOWN_CODE;
}

void iScsiConnection::shutdownSend()
{
    LockGuard guard(m_lock);
    if (m_shutdownState == 0)
        m_shutdownState = 2;
    else if (m_shutdownState == 1)
        m_shutdownState = 3;
    if (m_socket >= 0)
        ::shutdown(m_socket, m_shutdownState == 3 ? SHUT_RDWR : SHUT_WR);
}

void iScsiConnection::closeSocket()
{
    // Another thread may still be blocked on the descriptor: shut both sides to wake it; the descriptor
    // itself is closed by the destructor, after both threads have ended.
    LockGuard guard(m_lock);
    m_shutdownState = 3;
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void iScsiConnection::pingTimerFired()
{
    const uint32_t st = state();
    if (st == CONN_XPT_UP || st == CONN_IN_LOGIN) {
        loginTimerFired();
        return;
    }
    // The timer runs from the passage to full feature phase and is re-armed for the rest of the silence
    // here, not after every PDU: that keeps two timer calls off the receive path of each PDU.
    int64_t elapsed = monotonicMs() - m_lastReceiveMs.load();
    if (m_receiving) {
        timerArmOnce(m_ping, TIMER_5_SECONDS_MS);
    } else if (elapsed < int64_t(TIMER_5_SECONDS_MS)) {
        timerArmOnce(m_ping, uint32_t(std::max<int64_t>(int64_t(TIMER_5_SECONDS_MS) - elapsed, 1)));
    } else {
        m_pingResting = true;
        pingTimeout();
    }
}

void iScsiConnection::loginTimerFired()
{
    // A connection that never completes its login (idle, or stalled inside a PDU) would keep its threads
    // and descriptors for ever. It is closed: the stop wakes the 'send' thread, which shuts the socket
    // down and so wakes the 'recv' thread in its receive.
    if (m_loginTimeoutMs == 0)
        return;
    const int64_t elapsed = monotonicMs() - m_startMs;
    if (elapsed < int64_t(m_loginTimeoutMs)) {
        timerArmOnce(m_ping, uint32_t(std::max<int64_t>(int64_t(m_loginTimeoutMs) - elapsed, 1)));
        return;
    }
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &m_peer.sin_addr, address, sizeof address);
    ENG_CONN_ALWAYS(*this, "*ERROR* Login time-out: the connection from %s:%d has not logged in within %u second(s), closing it.",
                    address, int(ntohs(m_peer.sin_port)), unsigned(m_loginTimeoutMs / 1000));
    initiateShutdown();
}

void iScsiConnection::armPingTimer()
{
    timerArmOnce(m_ping, TIMER_5_SECONDS_MS);
}

void iScsiConnection::armLogoutReqTimer()
{
    timerArmOnce(m_logoutReq, TIMER_5_SECONDS_MS);
}

void iScsiConnection::waitForShutdownComplete()
{
    if (!server())
        ENG_FATAL("server()");
    if (--m_threadCount != 0)
        return;
    Thread sendThread, recvThread;
    {
        LockGuard guard(m_lock);
        sendThread = m_sendThread;
        recvThread = m_recvThread;
    }
    bool onSend = threadIsCurrent(sendThread);
    bool onRecv = threadIsCurrent(recvThread);
    if (!onSend && threadStarted(sendThread)) {
        ENG_CONN_LOG(*this, 1, "'send' thread: stopping...");
        threadJoin(sendThread);
        ENG_CONN_LOG(*this, 1, "'send' thread: stopped successfully.");
    }
    if (!onRecv && threadStarted(recvThread)) {
        ENG_CONN_LOG(*this, 1, "'recv' thread: stopping...");
        if (!threadWaitFinished(recvThread, RECV_THREAD_GRACE_MS)) {
            ENG_CONN_ALWAYS(*this, "*ERROR* 'recv' thread: failed to close the socket gracefully.");
            closeSocket();
            ENG_CONN_LOG(*this, 1, "'recv' thread: stopping (2nd run)...");
        }
        threadJoin(recvThread);
        ENG_CONN_LOG(*this, 1, "'recv' thread: stopped successfully.");
    }
    // Nothing of this object may be touched after the hand-over: the 'exec' thread deletes it.
    if (iScsiSession* session = m_session) {
        session->postCommand(new iScsiSession::RemoveConnection(session, this));
    } else {
        iScsiServer* server = m_server;
        {
            LockGuard guard(server->lock());
            server->removeConnection(this);
        }
        delete this;
        server->liveCount().add(1);
    }
}
