// The session's task slots: a fixed array that is at the same time a ring in order of allocation (from
// begin(), the oldest, up to the next slot to allocate) and a chain in CmdSN order. It holds the command
// window (ExpCmdSN, MaxCmdSN) and reclaims finished tasks so that the window moves on.
//
// Every operation expects the caller to hold the session lock.
#pragma once

#include <cstdint>

#include "task.h"

class iScsiSession;

class iScsiTaskList {
public:
    iScsiTaskList() = default;
    ~iScsiTaskList();
    iScsiTaskList(const iScsiTaskList&) = delete;
    iScsiTaskList& operator=(const iScsiTaskList&) = delete;

    // At the first Login request: maxPendingRequests + 16 slots; ExpCmdSN = cmdSn,
    // MaxCmdSN = cmdSn + maxPendingRequests - 1. A second call keeps the slots and resets the window.
    void initialize(iScsiSession* session, uint32_t cmdSn, int maxPendingRequests);
    bool initialized() const { return m_tasks != nullptr; }

    // -1 outside [ExpCmdSN, MaxCmdSN] (serial arithmetic), 0 at ExpCmdSN, 1 inside after it.
    int cmdSnInWindow(uint32_t cmdSn) const;

    // The slot of a live task with this ITT, or -1. Finished (COMPLETED) and unused slots never match,
    // so an initiator may reuse the ITT of a task whose response it has received.
    int findByItt(uint32_t itt) const;

    // A new slot for a PDU, inserted into the CmdSN chain after the tasks with the same or an earlier
    // CmdSN; -1 when the ring is full (at most queueLength() - 1 tasks at a time).
    int allocateTask(uint32_t cmdSn, bool immediate, uint32_t itt);

    iScsiTask& at(int i);
    int nextSlot(int i) const;
    int next(int i) const;              // successor in the CmdSN chain, -1 at its end
    int head() const { return m_head; }
    // Chain links by position: where is &m_head or &m_links[i].
    void linkAfter(int* where, int slot);
    void unlinkNext(int* where);
    int* headLink() { return &m_head; }
    int* linkOf(int slot);

    int queueLength() const { return m_queueLength; }
    int begin() const { return m_begin; }
    int end() const { return m_end; }
    int immCount() const { return m_immCount; }

    uint32_t expCmdSn() const { return m_expCmdSn; }
    uint32_t maxCmdSn() const { return m_maxCmdSn; }
    void advanceExpCmdSn() { ++m_expCmdSn; }

    // After each pass of the 'send' thread: moves ExpCmdSN past commands that needed no execution,
    // frees COMPLETED tasks in CmdSN order and reclaims the oldest ring slots (MaxCmdSN grows by one per
    // non-immediate slot).
    void freeCompleted();
    // When a connection is removed: frees its tasks at once (ExpCmdSN unchanged), reclaims ring slots.
    void abortTasks(iScsiConnection* connection);

private:
    void reclaimRing();
    bool checkIndex(int i) const;

    int m_queueLength = 0;
    iScsiTask* m_tasks = nullptr;       // owned array
    int m_begin = 0;
    int m_end = 0;
    int* m_links = nullptr;             // owned array
    int m_head = -1;
    int m_immCount = 0;
    uint32_t m_expCmdSn = 0;
    uint32_t m_maxCmdSn = 0;
};
