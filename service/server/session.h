// One iSCSI session: its connection (one per session), its task list, the queue of commands for its
// executing ('exec') thread, and that thread, which runs ready tasks in CmdSN order against the target's
// device.
//
// Locks: the server lock may be held when lock() is taken, never the other way round; a connection's own
// lock is taken inside lock(). The command lock guards only the command queue and is never held while a
// command runs. The 'exec' thread holds lock() only while it collects tasks, never while a task runs.
//
// Ownership: the server's session list holds the session; the session owns its connection list, task
// list and queued commands. It deletes itself on its 'exec' thread when it ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "list.h"
#include "sync.h"
#include "tasklist.h"
#include "text.h"

class iScsiServer;
class iScsiTarget;
class iScsiConnection;

class iScsiSession : public ListItem {
public:
    // A command for the 'exec' thread. The plain Command is the stop command: execute() returns false.
    class Command : public ListItem {
    public:
        explicit Command(iScsiSession* session) : m_session(session) {}
        ~Command() override = default;
        virtual bool execute() { return false; }
        iScsiSession* session() const { return m_session; }
    protected:
        iScsiSession* m_session;
    };

    // Removes an ended connection (queued by iScsiConnection::waitForShutdownComplete).
    class RemoveConnection : public Command {
    public:
        RemoveConnection(iScsiSession* session, iScsiConnection* connection)
            : Command(session), m_connection(connection) {}
        bool execute() override;
    private:
        iScsiConnection* m_connection;
    };

    // Takes the next session number (first 0x2222) under the server lock and counts the session as live
    // in the server's CounterEvent.
    explicit iScsiSession(iScsiServer* server);
    ~iScsiSession() override;
    iScsiSession(const iScsiSession&) = delete;
    iScsiSession& operator=(const iScsiSession&) = delete;

    void addConnection(iScsiConnection* connection);
    void removeConnection(iScsiConnection* connection);

    // Creates the 'exec' thread; on failure logs and initiates the shutdown.
    void start();
    // Whether the 'exec' thread's semaphore exists (descriptors may be exhausted).
    bool execOk() const { return m_exec.isOk(); }
    // For a session whose threads never started: removes its connections and ends it on the calling
    // thread (the session is deleted).
    void abandon();
    // Any thread: appends to the command queue and wakes the 'exec' thread.
    void postCommand(Command* command);
    Command* takeCommand();

    // Login code, under the server lock: admits the session on the target set in it and registers it
    // with the device; true when admitted.
    bool openTarget();

    // 'exec' thread: one execution pass over the ready tasks in CmdSN order.
    void execute();
    // Any thread: feeds SHUTDOWN to every connection (under lock()).
    void stop();
    // Any thread: queues the stop command and sets every connection's stop event.
    void initiateShutdown();
    // 'exec' thread.
    void doRemoveConnection(iScsiConnection* connection);
    void waitForShutdownComplete();

    // Wakes the 'exec' thread (a task became ready for execution).
    void wakeExec();

    iScsiServer* server() const { return m_server; }
    RecursiveLock& lock() { return m_connLock; }
    iScsiTaskList& tasks() { return m_tasks; }
    List& connections() { return m_connections; }
    // The transfer-tag counter (under lock()): grows by 2 per use.
    uint32_t nextTransferTag() { m_transferTag += 2; return m_transferTag; }
    uint32_t number() const { return m_number; }

    // Identity and negotiated parameters (set by the login code; the values before login as below).
    uint32_t m_number = 0;
    uint8_t m_isid[6] = {};
    uint16_t m_tsih = 0;
    String m_initiatorName;
    uint16_t m_maxConnections = 1;
    bool m_initialR2T = false;
    bool m_immediateData = true;
    uint32_t m_maxBurstLength = 262144;
    uint32_t m_firstBurstLength = 65536;
    uint16_t m_defaultTime2Wait = 2;
    uint16_t m_defaultTime2Retain = 1;
    uint16_t m_maxOutstandingR2T = 1;
    bool m_dataPduInOrder = true;
    bool m_dataSequenceInOrder = true;
    uint8_t m_errorRecoveryLevel = 0;
    bool m_discovery = false;
    uint8_t m_versionMax = 0;
    uint8_t m_versionActive = 0;
    iScsiServer* m_server;              // never null
    iScsiTarget* m_target = nullptr;    // kept after a refused admission so the end releases it

private:
    static int execThreadProc(void* session);
    void execLoop();
    // Serves queued commands (and, when executeTasks, execution passes) until a stop with no connection left.
    void runLoop(bool executeTasks);
    // Whether a queued command or a task that execute() would act on is waiting.
    bool hasWork(bool tasks);
    // Drops one reference (the 'exec' thread's or start()'s); the last ends and deletes the session.
    void releaseReference();

    Thread m_execThread;
    std::atomic<int> m_refCount{0};
    RecursiveLock m_connLock;           // guards m_connections, m_tasks, m_transferTag, StatSN
    List m_connections;                 // of iScsiConnection, at most one
    iScsiTaskList m_tasks;
    Semaphore m_exec;                   // maximum 1
    SpinWake m_execWake;                // hand-over to the 'exec' thread in front of m_exec
    RecursiveLock m_commandLock;        // guards m_commands only
    List m_commands;                    // of Command
    uint32_t m_transferTag = 0;
    iScsiTask** m_execList = nullptr;   // reused by execute()
    int m_execCapacity = 0;
};
