/*
 * Keeps each task slot in two orders at once: in the ring between m_begin and m_end by time of
 * allocation, and in the chain from m_head by CmdSN. allocateTask puts a task in both. Completion
 * or an abort takes it out of the chain at once, but its ring slot comes back only when it is the
 * oldest one left. reclaimRing does that last step and raises MaxCmdSN with it, so one old
 * unfinished task holds the window back. initialize must run first, because it creates the slot
 * arrays.
 */
#include "tasklist.h"

#include "enginepriv.h"

iScsiTaskList::~iScsiTaskList()
{
    delete[] m_links;
    delete[] m_tasks;
}

void iScsiTaskList::initialize(iScsiSession* session, uint32_t cmdSn, int maxPendingRequests)
{
    if (!m_tasks) {
        // The window is only maxPendingRequests wide; the 16 further slots leave room for
        // immediate tasks and for the one slot the ring keeps empty.
        m_queueLength = maxPendingRequests + 16;
        m_tasks = new iScsiTask[m_queueLength];
        m_links = new int[m_queueLength];
        for (int i = 0; i < m_queueLength; ++i) {
            m_tasks[i].m_state = ISCSI_TASK_UNUSED;
            m_tasks[i].m_session = session;
            m_links[i] = -1;
        }
        m_begin = m_end = 0;
        m_immCount = 0;
        m_head = -1;
    }
    m_expCmdSn = cmdSn;
    m_maxCmdSn = cmdSn + uint32_t(maxPendingRequests) - 1;
}

int iScsiTaskList::cmdSnInWindow(uint32_t cmdSn) const
{
    // Signed distances keep this right across the wrap: in a window from 0xfffffffe to 0x1d, CmdSN
    // 5 is 24 before the end and 7 after the start, so it is inside.
    if (snDiff(m_maxCmdSn, cmdSn) < 0 || snDiff(cmdSn, m_expCmdSn) < 0)
        return -1;
    return cmdSn == m_expCmdSn ? 0 : 1;
}

bool iScsiTaskList::checkIndex(int i) const
{
    bool ok = 0 <= i && i < m_queueLength;
    ENG_ASSERT_TEXT(ok, "(0 <= i) && (i < queueLength())");
    return ok;
}

iScsiTask& iScsiTaskList::at(int i)
{
    checkIndex(i);
    return m_tasks[i];
}

int iScsiTaskList::nextSlot(int i) const
{
    checkIndex(i);
    return i + 1 < m_queueLength ? i + 1 : 0;
}

int iScsiTaskList::next(int i) const
{
    return checkIndex(i) ? m_links[i] : -1;
}

int* iScsiTaskList::linkOf(int slot)
{
    return checkIndex(slot) ? &m_links[slot] : &m_head;
}

int iScsiTaskList::findByItt(uint32_t itt) const
{
    // The newest live task wins: an initiator reuses an ITT once it has the response, which may be
    // before the 'send' thread has marked the old task COMPLETED.
    int found = -1;
    for (int i = m_begin; i != m_end; i = nextSlot(i)) {
        const iScsiTask& t = m_tasks[i];
        if (t.m_itt == itt && t.m_state != ISCSI_TASK_UNUSED && t.m_state != ISCSI_TASK_COMPLETED)
            found = i;
    }
    return found;
}

void iScsiTaskList::linkAfter(int* where, int slot)
{
    ENG_ASSERT_TEXT(-1 <= *where && *where < m_queueLength, "(-1 <= *where) && (*where < queueLength())");
    ENG_ASSERT_TEXT(next(slot) == -1, "next(what) == -1");
    m_links[slot] = *where;
    *where = slot;
}

// Afterwards the same link names the successor, so a caller walking the chain must not advance
// after a removal.
void iScsiTaskList::unlinkNext(int* where)
{
    bool ok = 0 <= *where && *where < m_queueLength;
    ENG_ASSERT_TEXT(ok, "(0 <= *where) && (*where < queueLength())");
    if (!ok)
        return;
    int slot = *where;
    *where = m_links[slot];
    m_links[slot] = -1;
}

int iScsiTaskList::allocateTask(uint32_t cmdSn, bool immediate, uint32_t itt)
{
    ENG_TRACE("iScsiTaskList::allocateTask");
    // One slot stays empty, since m_begin == m_end already means an empty ring.
    if (!m_tasks || nextSlot(m_end) == m_begin)
        return -1;
    int slot = m_end;
    m_end = nextSlot(m_end);
    iScsiTask& task = m_tasks[slot];
    ENG_ASSERT_TEXT(task.state() == ISCSI_TASK_UNUSED, "task.state() == ISCSI_TASK_UNUSED");
    ENG_ASSERT_TEXT(task.connection() == nullptr, "task.connection() == 0");
    task.resetForAllocation(cmdSn, immediate, itt);
    if (immediate)
        ++m_immCount;

    ENG_ASSERT_TEXT(next(slot) == -1, "next(t) == -1");
    // Insert before the first task whose CmdSN is later; equal CmdSNs keep their order of arrival.
    int* where = &m_head;
    // With 5 and 7 in the chain, a new 6 passes 5, stops at the link to 7 and goes in between.
    while (*where != -1 && snDiff(m_tasks[*where].m_cmdSn, cmdSn) <= 0)
        where = &m_links[*where];
    linkAfter(where, slot);
    return slot;
}

void iScsiTaskList::reclaimRing()
{
    // Stops at the first slot in use, even if later ones are free. Immediate tasks took no number
    // from the window, so only the others raise MaxCmdSN.
    while (m_begin != m_end && m_tasks[m_begin].m_state == ISCSI_TASK_UNUSED) {
        ENG_ASSERT_TEXT(next(m_begin) == -1, "next(begin()) == -1");
        if (m_tasks[m_begin].m_immediate) {
            --m_immCount;
            ENG_ASSERT_TEXT(m_immCount >= 0, "m_immCount >= 0");
        } else {
            ++m_maxCmdSn;
        }
        m_begin = nextSlot(m_begin);
    }
}

void iScsiTaskList::freeCompleted()
{
    ENG_TRACE("iScsiTaskList::freeCompleted");
    if (!m_tasks)
        return;
    while (m_head != -1) {
        iScsiTask& t = m_tasks[m_head];
        // A task at the head counts as soon as it has executed, before it is COMPLETED. The
        // comparison with ExpCmdSN keeps a later pass from counting it again.
        if ((t.m_state & ISCSI_TASK_MASK_EXECUTED) && !t.m_immediate && t.m_cmdSn == m_expCmdSn)
            ++m_expCmdSn;
        if (t.m_state != ISCSI_TASK_COMPLETED)
            break;
        // allocateTask asserts both the UNUSED state and the null connection when it hands this
        // slot out again.
        t.m_state = ISCSI_TASK_UNUSED;
        t.m_connection = nullptr;
        unlinkNext(&m_head);
    }
    reclaimRing();
}

void iScsiTaskList::abortTasks(iScsiConnection* connection)
{
    if (!m_tasks)
        return;
    int* where = &m_head;
    while (*where != -1) {
        iScsiTask& t = m_tasks[*where];
        if (t.m_connection == connection) {
            ENG_LOG(LOG_TASK_CH, 1, "[%u]: Task aborted.", t.m_itt);
            t.m_state = ISCSI_TASK_UNUSED;
            t.m_connection = nullptr;
            unlinkNext(where);
        } else {
            where = &m_links[*where];
        }
    }
    reclaimRing();
}
