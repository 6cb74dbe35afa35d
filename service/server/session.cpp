// Sessions: the 'exec' thread, command execution in CmdSN order, the end of a session.
#include "session.h"

#include <cerrno>

#include "connection.h"
#include "enginepriv.h"
#include "platform/faults.h"
#include "server.h"
#include "target.h"

namespace {

uint32_t s_lastSessionNumber = 0x2221;     // guarded by the server lock

} // namespace

bool iScsiSession::RemoveConnection::execute()
{
    m_session->doRemoveConnection(m_connection);
    return true;
}

iScsiSession::iScsiSession(iScsiServer* server) : m_server(server), m_exec(0, 1)
{
    ENG_ASSERT_TEXT(m_server != nullptr, "m_server != 0");
    ENG_ASSERT_TEXT(m_exec.isOk(), "m_exec.isOk()");
    if (m_server) {
        LockGuard guard(m_server->lock());
        m_number = ++s_lastSessionNumber;
    }
    if (m_server)
        m_server->liveCount().add(-1);
}

iScsiSession::~iScsiSession()
{
    delete[] m_execList;
}

void iScsiSession::addConnection(iScsiConnection* connection)
{
    ENG_ASSERT_TEXT(connection->session() == this, "connection->session() == this");
    LockGuard guard(m_connLock);
    listAppend(m_connections, connection);
}

void iScsiSession::removeConnection(iScsiConnection* connection)
{
    ENG_ASSERT_TEXT(connection->session() == this, "connection->session() == this");
    LockGuard guard(m_connLock);
    listUnlink(connection);
}

void iScsiSession::start()
{
    // One reference for the thread, taken before it runs, and one for this call: the thread may run to
    // its end before the thread object is stored here.
    m_refCount += 2;
    if (!threadStart(m_execThread, &iScsiSession::execThreadProc, this)) {
        ENG_SESSION_ALWAYS(*this, "CreateThread() failed: %s.", engineSystemError(errno).c_str());
        initiateShutdown();
        return;     // without its thread the session is never removed; it keeps this reference
    }
    releaseReference();
}

int iScsiSession::execThreadProc(void* session)
{
    auto* s = static_cast<iScsiSession*>(session);
    if (!platform::runWithFaultFrame([](void* p) { static_cast<iScsiSession*>(p)->execLoop(); }, s)) {
        ENG_SESSION_ALWAYS(*s, "'exec' thread: Initiating shutdown sequence because of exception.");
        s->initiateShutdown();
        // No more tasks run; the connections are still removed here before the session ends.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (platform::runWithFaultFrame([](void* p) { static_cast<iScsiSession*>(p)->runLoop(false); }, s))
                break;
        }
    }
    s->waitForShutdownComplete();
    return 0;
}

void iScsiSession::wakeExec()
{
    // One release per wake-up is enough: the 'exec' thread takes the post before it looks for work, and
    // none while it spins for the next one.
    if (m_execWake.post())
        semRelease(m_exec);
}

void iScsiSession::postCommand(Command* command)
{
    // The wake-up happens under the lock that takeCommand takes: the 'exec' thread cannot run the command
    // (the last RemoveConnection deletes this session) before this call is done with the hand-over.
    LockGuard guard(m_commandLock);
    listAppend(m_commands, command);
    wakeExec();
}

iScsiSession::Command* iScsiSession::takeCommand()
{
    LockGuard guard(m_commandLock);
    ListItem* first = listFirst(m_commands);
    if (!first)
        return nullptr;
    listUnlink(first);
    return static_cast<Command*>(first);
}

void iScsiSession::execLoop()
{
    runLoop(true);
}

void iScsiSession::runLoop(bool executeTasks)
{
    bool goOn = true;
    while (goOn) {
        // Commands come one behind the other: a short spin catches the next hand-over awake.
        if (!m_execWake.spin()) {
            if (!semWait(m_exec)) {
                ENG_SESSION_ALWAYS(*this, "'exec' thread: WaitForSingleObject returned %d: %s.", -1,
                                   engineSystemError(errno).c_str());
                initiateShutdown();
                continue;
            }
            m_execWake.taken();
        }
        // Commands first: one queued command or one execution pass per wake-up.
        if (Command* command = takeCommand()) {
            goOn = command->execute();
            delete command;
            // A stop that overtook the removal of a connection waits for it: the connection's threads
            // still hand it to this thread, and the removal of the last one stops the thread again.
            if (!goOn) {
                LockGuard guard(m_connLock);
                goOn = listFirst(m_connections) != nullptr;
            }
        } else if (executeTasks) {
            execute();
        }
        // More work may have arrived while this pass ran with the wake-up already consumed.
        if (goOn && hasWork(executeTasks))
            wakeExec();
    }
}

bool iScsiSession::hasWork(bool tasks)
{
    {
        LockGuard guard(m_commandLock);
        if (listFirst(m_commands))
            return true;
    }
    if (!tasks)
        return false;
    LockGuard guard(m_connLock);
    if (!m_tasks.initialized())
        return false;
    for (int i = m_tasks.head(); i != -1; i = m_tasks.next(i)) {
        iScsiTask& t = m_tasks.at(i);
        int32_t d = snDiff(t.m_cmdSn, m_tasks.expCmdSn());
        if (t.m_state & ISCSI_TASK_MASK_EXECUTED) {
            if (d == 0 && !t.m_immediate)
                return true;
            continue;
        }
        if (t.m_state == ISCSI_TASK_IN_LOGIN)
            continue;
        if (!(t.m_state & ISCSI_TASK_MASK_EXEC))
            return false;
        return t.m_immediate || d <= 0;
    }
    return false;
}

void iScsiSession::execute()
{
    int count = 0;
    {
        LockGuard guard(m_connLock);
        if (!m_tasks.initialized())
            return;
        if (m_execCapacity < m_tasks.queueLength()) {
            delete[] m_execList;
            m_execCapacity = m_tasks.queueLength();
            m_execList = new iScsiTask*[m_execCapacity];
        }
        int i = m_tasks.head();
        for (; i != -1; i = m_tasks.next(i)) {
            iScsiTask& t = m_tasks.at(i);
            int32_t d = snDiff(t.m_cmdSn, m_tasks.expCmdSn());
            bool inTurn = d == 0 && !t.m_immediate;
            if (t.m_state & ISCSI_TASK_MASK_EXECUTED) {
                if (inTurn)
                    m_tasks.advanceExpCmdSn();
                continue;
            }
            // A login between two requests holds no place in the command order; a refused Login with
            // another ITT behind it must still run.
            if (t.m_state == ISCSI_TASK_IN_LOGIN)
                continue;
            if (!(t.m_state & ISCSI_TASK_MASK_EXEC))
                break;
            if (!t.m_immediate && d > 0)
                break;
            if (count < m_execCapacity)
                m_execList[count++] = &t;
            if (inTurn)
                m_tasks.advanceExpCmdSn();
        }
        // Nothing more is read once a Logout request has been taken in, so the data or commands that the
        // tasks before it wait for never come: a Logout behind them runs anyway (it ends them all).
        for (; i != -1; i = m_tasks.next(i)) {
            iScsiTask& t = m_tasks.at(i);
            if (t.m_state == ISCSI_TASK_EXEC_LOGOUT && count < m_execCapacity)
                m_execList[count++] = &t;
        }
        ENG_ASSERT_TEXT(count <= m_tasks.queueLength(), "execsCount <= tasks().queueLength()");
    }
    for (int i = 0; i < count; ++i) {
        iScsiTask* t = m_execList[i];
        ENG_SESSION_LOG(*this, 2, "Executing task: CmdSN %u, ITT 0x%x.", t->m_cmdSn, t->m_itt);
        t->execute();
    }
}

void iScsiSession::stop()
{
    LockGuard guard(m_connLock);
    for (ListItem* item = listFirst(m_connections); item; item = listNext(m_connections, item))
        static_cast<iScsiConnection*>(item)->signalShutdown();
}

void iScsiSession::initiateShutdown()
{
    ENG_SESSION_LOG(*this, 1, "Stopping 'execute' and all 'recv' and 'send' threads belonging to this session...");
    postCommand(new Command(this));
    LockGuard guard(m_connLock);
    for (ListItem* item = listFirst(m_connections); item; item = listNext(m_connections, item))
        static_cast<iScsiConnection*>(item)->initiateShutdown();
}

void iScsiSession::doRemoveConnection(iScsiConnection* connection)
{
    bool last;
    {
        LockGuard guard(m_connLock);
        m_tasks.abortTasks(connection);
        removeConnection(connection);
        last = listFirst(m_connections) == nullptr;
        if (last)
            initiateShutdown();
        connection->setSession(nullptr);
    }
    {
        LockGuard guard(m_server->lock());
        m_server->removeConnection(connection);
    }
    delete connection;
    m_server->liveCount().add(1);
}

void iScsiSession::waitForShutdownComplete()
{
    if (!server())
        ENG_FATAL("server()");
    releaseReference();
}

void iScsiSession::abandon()
{
    for (;;) {
        ListItem* first;
        {
            LockGuard guard(m_connLock);
            first = listFirst(m_connections);
        }
        if (!first)
            break;
        doRemoveConnection(static_cast<iScsiConnection*>(first));
    }
    ++m_refCount;
    releaseReference();
}

void iScsiSession::releaseReference()
{
    if (--m_refCount != 0)
        return;
    iScsiServer* server = m_server;
    {
        LockGuard guard(server->lock());
        server->removeSession(this);
        if (m_target)
            m_target->releaseSession(this);
    }
    // This may run on the session's own thread: its Thread object must not wait for itself.
    threadDetach(m_execThread);
    delete this;
    server->liveCount().add(1);
}
