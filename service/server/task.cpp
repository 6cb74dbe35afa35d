// Task states, routing of PDUs and executions, sequence numbers and the send hooks of a task.
#include "task.h"

#include <chrono>

#include "connection.h"
#include "enginepriv.h"
#include "keys.h"
#include "session.h"

// Source of the zero bytes that pad a data segment to a multiple of 4; at most 3 are used at a
// time.
const uint8_t iScsiTask::s_zeros[4] = {0, 0, 0, 0};

// The flag stays set until reset(), so a wait that starts later returns at once, and waiting does
// not consume the signal.
void TaskEvent::set()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_set = true;
    m_cond.notify_all();
}

void TaskEvent::reset()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_set = false;
}

bool TaskEvent::isSet()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_set;
}

void TaskEvent::wait()
{
    std::unique_lock<std::mutex> g(m_mutex);
    m_cond.wait(g, [this] { return m_set; });
}

// Returns the flag's value at the end, so a set() that arrives just as the time runs out still
// counts as success.
bool TaskEvent::waitFor(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cond.wait_for(g, std::chrono::milliseconds(milliseconds), [this] { return m_set; });
}

iScsiTask::iScsiTask() = default;

iScsiTask::~iScsiTask()
{
    delete m_params;
    m_readData.release();
    m_writeData.release();
}

// m_state is stored directly instead of through setState(), so no thread is woken. m_event needs
// no change: it is created set, and ISCSI_TASK_COMPLETED also leaves it set, so a CREATED task can
// take its PDU. The buffers, m_rsp, m_cdb and m_challenge are not cleared here.
void iScsiTask::resetForAllocation(uint32_t cmdSn, bool immediate, uint32_t itt)
{
    m_cmdSn = cmdSn;
    m_immediate = immediate;
    m_state = ISCSI_TASK_CREATED;
    m_itt = itt;
    m_statSn = 0;
    m_ttt = 0;
    std::memset(m_lun, 0, sizeof m_lun);
    m_read = m_write = false;
    m_attributes = 0;
    m_readLength = m_readDone = 0;
    m_writeLength = m_writeDone = 0;
    m_dataSn = m_r2tSn = 0;
    m_scsiStatus = 0;
    m_senseLength = 0;
    std::memset(m_sense, 0, sizeof m_sense);
    m_rspCode = 0;
    m_leader = false;
    m_statusClass = m_statusDetail = 0;
    delete m_params;
    m_params = nullptr;
    m_loginRounds = 0;
    m_refused = false;
    m_statusSent = false;
    m_authState = 0;
    m_noSecrets = false;
}

// The caller gives the task away here: once the state is stored, another thread may act on it or
// reclaim the slot, so finish work on its fields first. The masks pick who is woken: SEND_R2T
// (0x8) misses 0x1007, which resets m_event, misses 0x30, and hits 0x708, which wakes the sender.
void iScsiTask::setState(uint32_t state)
{
    ENG_TRACE("iScsiTask::setState");
    LockGuard guard(m_session->lock());
    uint32_t previous = m_state;
    m_state = state;
    ENG_TASK_LOG(*this, 2, "setState 0x%x.", state);
    if (state & ISCSI_TASK_MASK_TAKES_PDU)
        m_event.set();
    else
        m_event.reset();
    if (state & ISCSI_TASK_MASK_EXEC)
        m_session->wakeExec();
    else if ((state & ISCSI_TASK_MASK_SEND) && m_connection)
        m_connection->wakeSender();
    else if (state == ISCSI_TASK_COMPLETED && !(previous & ISCSI_TASK_MASK_SEND) && m_connection)
        m_connection->wakeSender();     // finished without an answer: the 'send' thread reclaims the slot
}

// SEND_R2T counts as well, because the initiator can answer an R2T before sendComplete() has moved
// the task to WAIT_4_SOLICITED.
bool iScsiTask::takesDataOut() const
{
    return m_state == ISCSI_TASK_WAIT_4_UNSOLICITED || m_state == ISCSI_TASK_WAIT_4_SOLICITED ||
           m_state == ISCSI_TASK_SEND_R2T;
}

void iScsiTask::handlePdu(const Bhs& pdu)
{
    // Once a handler has passed the task on (setState), another thread may finish and reclaim it: what
    // is needed afterwards is kept here.
    iScsiConnection* connection = m_connection;
    uint32_t read = 0;
    uint32_t connState = connection->state();
    bool handled = true;
    switch (connState) {
    case CONN_XPT_UP:
        ENG_ASSERT_TEXT(state() == ISCSI_TASK_CREATED, "state() == ISCSI_TASK_CREATED");
        read = handleFirstLoginReq(pdu);
        break;
    case CONN_IN_LOGIN:
        // A Login request with another ITT in mid-login reaches a new task in CREATED without a key list;
        // the login code refuses it.
        if (state() != ISCSI_TASK_CREATED)
            ENG_ASSERT_TEXT(state() == ISCSI_TASK_IN_LOGIN, "state() == ISCSI_TASK_IN_LOGIN");
        read = handleLoginReq(pdu);
        break;
    case CONN_LOGGED_IN:
    case CONN_LOGOUT_REQUESTED: {
        uint8_t op = pdu.opcode();
        // A discovery session accepts only NOP-Out, Text and Logout requests; another opcode shuts
        // the connection down and leaves its data segment to the skip at the end.
        if (m_session->m_discovery && op != ISCSI_OP_NOP_OUT && op != ISCSI_OP_TEXT_REQ &&
            op != ISCSI_OP_LOGOUT_REQ) {
            ENG_TASK_ALWAYS(*this, "Got opcode 0x%02x but only text requests allowed during discovery session.",
                            op);
            m_connection->doTransition(CONN_EV_SHUTDOWN);
            handled = false;
            break;
        }
        switch (op) {
        case ISCSI_OP_NOP_OUT: read = handleNopOut(pdu); break;
        case ISCSI_OP_SCSI_CMD: read = handleScsiCmd(pdu); break;
        case ISCSI_OP_TASK_MGMT_REQ: read = handleTaskMgmtCmd(pdu); break;
        case ISCSI_OP_LOGIN_REQ:
            ENG_TASK_ALWAYS(*this, "A login PDU recevied during full feature phase.");
            read = handleUnknown(pdu, 4);
            break;
        case ISCSI_OP_TEXT_REQ: read = handleTextReq(pdu); break;
        case ISCSI_OP_DATA_OUT: read = handleDataOut(pdu); break;
        case ISCSI_OP_LOGOUT_REQ: read = handleLogoutReq(pdu); break;
        case ISCSI_OP_SNACK_REQ: read = handleSnack(pdu); break;
        default:
            ENG_TASK_ALWAYS(*this, "An unknown PDU (0x%02x) recevied.", op);
            read = handleUnknown(pdu, 5);
            break;
        }
        break;
    }
    default:
        // The connection left the login and full feature phases on another thread (a refused login, a
        // stop) after reception looked at its state: the PDU is dropped.
        ENG_TASK_ALWAYS(*this, "PDU is dropped: the connection is ending (opcode 0x%02x).", pdu.opcode());
        handled = false;
        break;
    }
    // A new task that no handler took would hold its slot and stop the window: it is finished.
    if (!handled && state() == ISCSI_TASK_CREATED) {
        // The task ends without sending a status, so it must not advance StatSN.
        m_statSn = 0;
        setState(ISCSI_TASK_COMPLETED);
    }
    // Handlers return how many bytes of the data segment they took. The rest, padding included,
    // must be drained, or the next header would be read from the middle of this data. A 5-byte
    // segment of which nothing was read leaves 8 bytes to skip.
    uint32_t padded = pdu.paddedDataSegmentLength();
    if (read < padded)
        connection->skipData(padded - read);
}

void iScsiTask::execute()
{
    switch (state()) {
    case ISCSI_TASK_EXEC_LOGOUT: execLogoutReq(); break;
    case ISCSI_TASK_EXEC_SCSI: execScsiCmd(); break;
    case ISCSI_TASK_EXEC_LOGIN: execLoginReq(); break;
    default: ENG_ASSERT_TEXT(0, "0"); break;
    }
}

// StatSN and the command window are read under one hold of the session lock, so the header carries
// values that belong together. The length set is the unpadded one.
void iScsiTask::fillSequenceNumbers()
{
    m_rsp.setDataSegmentLength(m_readLength);
    LockGuard guard(m_session->lock());
    m_rsp.setStatSn(m_connection->takeStatSn(m_statSn));
    m_rsp.setExpCmdSn(m_session->tasks().expCmdSn());
    m_rsp.setMaxCmdSn(m_session->tasks().maxCmdSn());
}

iovec* iScsiTask::fillResponseBufs(iovec* bufs)
{
    *bufs++ = {m_rsp.bytes, Bhs::Size};
    // With 10 bytes of data, 10 % 4 is 2, so two zero bytes follow and three entries are filled.
    // The header still states 10.
    if (m_readLength != 0) {
        *bufs++ = {bufferData(m_readData), m_readLength};
        if (m_readLength % 4)
            *bufs++ = {const_cast<uint8_t*>(s_zeros), size_t(4 - m_readLength % 4)};
    }
    return bufs;
}

// Gives the room sendFillBufs() needs and must be kept in step with it. For a SCSI response it is
// an upper bound: two Data-In PDUs give 3 * 2 + 4 = 10 entries, though fewer may be filled.
size_t iScsiTask::sendBufsCount()
{
    switch (state()) {
    case ISCSI_TASK_SEND_R2T:
    case ISCSI_TASK_SEND_NOP_IN:
    case ISCSI_TASK_SEND_TM_RSP:
    case ISCSI_TASK_SEND_TEXT_RSP:
    case ISCSI_TASK_SEND_REJECT:
    case ISCSI_TASK_SEND_LOGOUT_RSP:
    case ISCSI_TASK_SEND_LOGIN_RSP:
        return 1 + (m_readLength != 0) + (m_readLength % 4 != 0);
    case ISCSI_TASK_SEND_SCSI_RSP:
        // Header, data and padding per Data-In PDU, then the SCSI Response with its sense segment.
        return 3 * size_t(dataInPdusCount()) + 4;
    default:
        return 0;
    }
}

iovec* iScsiTask::sendFillBufs(iovec* bufs)
{
    ENG_ASSERT_TEXT(m_statSn == 0 || m_statSn == 1, "(m_statSn == 0) || (m_statSn == 1)");
    switch (state()) {
    case ISCSI_TASK_SEND_R2T:
    case ISCSI_TASK_SEND_NOP_IN:
    case ISCSI_TASK_SEND_TM_RSP:
    case ISCSI_TASK_SEND_TEXT_RSP:
    case ISCSI_TASK_SEND_REJECT:
    case ISCSI_TASK_SEND_LOGOUT_RSP:
        fillSequenceNumbers();
        ENG_TASK_LOG(*this, 1, "<< PDU: OpCode %d, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", m_rsp.opcode(),
                     m_rsp.statSn(), m_rsp.expCmdSn(), m_rsp.maxCmdSn());
        return fillResponseBufs(bufs);
    // Unlike the group above, this path does not call fillSequenceNumbers(); the header goes out
    // with the numbers already in m_rsp.
    case ISCSI_TASK_SEND_LOGIN_RSP:
        ENG_TASK_LOG(*this, 1, "<< PDU: OpCode %d, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", m_rsp.opcode(),
                     m_rsp.statSn(), m_rsp.expCmdSn(), m_rsp.maxCmdSn());
        return fillResponseBufs(bufs);
    case ISCSI_TASK_SEND_SCSI_RSP:
        // Cleared before prepareDataIn(), so that a value left from an earlier send cannot
        // suppress the SCSI Response.
        m_statusSent = false;
        if (bufferSize(m_readData) != 0)
            bufs = prepareDataIn(bufs);
        // The last Data-In PDU already carried the status, so no separate response follows.
        // takeStatSn() is called only for its advance; the result is not used.
        if (m_statusSent) {
            LockGuard guard(m_session->lock());
            m_connection->takeStatSn(m_statSn);
            return bufs;
        }
        return prepareCmdRsp(bufs);
    default:
        return bufs;
    }
}

// Buffers are recycled before setState(ISCSI_TASK_COMPLETED), because the slot may be reused from
// then on. After an R2T they are kept, since the data transfer goes on.
void iScsiTask::sendComplete()
{
    switch (state()) {
    case ISCSI_TASK_SEND_R2T:
        setState(ISCSI_TASK_WAIT_4_SOLICITED);
        break;
    case ISCSI_TASK_SEND_NOP_IN:
    case ISCSI_TASK_SEND_TM_RSP:
    case ISCSI_TASK_SEND_REJECT:
        recycleBuffer(m_readData);
        setState(ISCSI_TASK_COMPLETED);
        break;
    case ISCSI_TASK_SEND_TEXT_RSP:
    case ISCSI_TASK_SEND_SCSI_RSP:
        recycleBuffer(m_readData);
        recycleBuffer(m_writeData);
        setState(ISCSI_TASK_COMPLETED);
        break;
    case ISCSI_TASK_SEND_LOGOUT_RSP:
        // The connection's transition comes before completion, while the task still owns m_rspCode
        // and m_connection.
        m_connection->doTransition(m_rspCode == 0 ? CONN_EV_LOGOUT_ACCEPT : CONN_EV_LOGOUT_REJECT);
        recycleBuffer(m_readData);
        recycleBuffer(m_writeData);
        setState(ISCSI_TASK_COMPLETED);
        break;
    case ISCSI_TASK_SEND_LOGIN_RSP:
        recycleBuffer(m_writeData);
        if (m_statusClass != 0) {
            // The refusal of a Login request with another ITT goes out on its own and may follow the
            // login's passage to full feature phase on the 'exec' thread: the connection ends all the
            // same, but the login's event would be a forbidden transition there (the end of the process).
            {
                LockGuard guard(m_session->lock());
                const uint32_t connState = m_connection->state();
                if (connState == CONN_IN_LOGIN || connState == CONN_FREE)
                    m_connection->doTransition(CONN_EV_LOGIN_REJECT);
                else
                    m_connection->initiateShutdown();
            }
            recycleBuffer(m_readData);
            // Login needs another round: the same task goes back to waiting for the next Login
            // request, so its slot and key list live on.
            setState(ISCSI_TASK_COMPLETED);
        } else if (m_connection->state() == CONN_IN_LOGIN) {
            setState(ISCSI_TASK_IN_LOGIN);
        } else {
            recycleBuffer(m_readData);
            setState(ISCSI_TASK_COMPLETED);
        }
        break;
    default:
        ENG_ASSERT_TEXT(0, "0");
        break;
    }
}

// Longer sense is cut to 18 bytes: 32 bytes given means 18 copied and m_senseLength 18.
void iScsiTask::setSenseData(const uint8_t* sense, size_t length)
{
    if (length > ISCSI_SENSE_SIZE)
        length = ISCSI_SENSE_SIZE;
    std::memcpy(m_sense, sense, length);
    m_senseLength = uint16_t(length);
}

// Builds fixed-format sense (0x70). Byte 7 counts the bytes after the first 8, so 10 makes 18 in
// total. The upper half of byte 2 and the bytes not written here keep their earlier contents.
void iScsiTask::setSense(uint8_t senseKey, uint8_t asc, uint8_t ascq)
{
    m_sense[0] = 0x70;
    m_sense[2] = uint8_t((m_sense[2] & 0xf0) | (senseKey & 0x0f));
    m_sense[7] = 10;
    m_sense[12] = asc;
    m_sense[13] = ascq;
    m_senseLength = ISCSI_SENSE_SIZE;
}
