// NOP-Out, Logout, Task Management, SNACK and Reject.
#include <algorithm>

#include "connection.h"
#include "enginepriv.h"
#include "server.h"
#include "session.h"
#include "target.h"
#include "task.h"

namespace {

const char* managementLine(uint8_t function)
{
    switch (function) {
    case 1: return "Management command: abort task (CmdSN %d).";
    case 2: return "Management command: abort task set (CmdSN %d).";
    case 3: return "Management command: clear ACA (CmdSN %d).";
    case 4: return "Management command: clear task set (CmdSN %d).";
    case 5: return "Management command: LUN reset (CmdSN %d).";
    case 6: return "Management command: warm reset (CmdSN %d).";
    case 7: return "Management command: cold reset (CmdSN %d).";
    case 8: return "Management command: reassign (CmdSN %d).";
    default: return nullptr;
    }
}

} // namespace

void iScsiTask::checkFreshRequest(bool checkState)
{
    ENG_ASSERT_TEXT(bufferSize(m_readData) == 0, "m_readData.size() == 0");
    ENG_ASSERT_TEXT(bufferSize(m_writeData) == 0, "m_writeData.size() == 0");
    ENG_ASSERT_TEXT(m_params == nullptr, "m_params == 0");
    if (checkState)
        ENG_ASSERT_TEXT(state() == ISCSI_TASK_CREATED, "state() == ISCSI_TASK_CREATED");
}

uint32_t iScsiTask::handleNopOut(const Bhs& pdu)
{
    checkFreshRequest(true);
    m_ttt = 0xffffffff;
    m_read = true;
    m_write = false;
    m_readDone = m_readLength = m_writeDone = m_writeLength = 0;
    if (pdu.itt() == 0xffffffff) {
        m_statSn = 0;
        setState(ISCSI_TASK_COMPLETED);
        return 0;
    }
    m_statSn = 1;
    m_readLength = std::min(pdu.dataSegmentLength(), m_connection->maxRecvDataSegmentLength());
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_NOP_IN);
    m_rsp.setFlags(BHS_FLAG_F);
    m_rsp.setItt(m_itt);
    m_rsp.setTtt(0xffffffff);
    uint32_t read = 0;
    if (m_readLength != 0) {
        bufferAllocate(m_readData, m_readLength, 0, 0);
        uint32_t want = uint32_t(std::min<uint64_t>(padTo4(m_readLength), pdu.paddedDataSegmentLength()));
        read = m_connection->recvData(bufferData(m_readData), want);
    }
    setState(ISCSI_TASK_SEND_NOP_IN);
    return read;
}

uint32_t iScsiTask::handleLogoutReq(const Bhs& pdu)
{
    checkFreshRequest(true);
    m_read = m_write = false;
    m_readLength = m_readDone = m_writeLength = m_writeDone = 0;
    m_statSn = 1;
    uint8_t reason = pdu.flags() & 0x7f;
    if (!pdu.final()) {
        ENG_TASK_ALWAYS(*this, "A logout request should have F bit be set to 1.");
        m_rspCode = 3;
    } else if (reason != 0 && reason != 1) {
        ENG_TASK_ALWAYS(*this, "Invalid logout reason code.");
        m_rspCode = 3;
    } else {
        m_rspCode = (reason == 1 && pdu.u16(20) != m_connection->cid()) ? 1 : 0;
    }
    setState(ISCSI_TASK_EXEC_LOGOUT);
    return 0;
}

void iScsiTask::execLogoutReq()
{
    m_connection->doTransition(CONN_EV_LOGOUT);
    // Whatever the answer, the connection and with it the session end after it (one connection per
    // session): the session gives its place on the target back now, before the initiator, having the
    // answer, can log in again. The release at the session's end then finds nothing to do.
    {
        LockGuard guard(m_session->server()->lock());
        if (m_session->m_target)
            m_session->m_target->releaseSession(m_session);
    }
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_LOGOUT_RSP);
    m_rsp.setFlags(BHS_FLAG_F);
    m_rsp.setU8(2, m_rspCode);
    m_rsp.setItt(m_itt);
    {
        LockGuard guard(m_session->lock());
        m_rsp.setU16(40, m_session->m_defaultTime2Wait);
        m_rsp.setU16(42, m_session->m_defaultTime2Retain);
    }
    m_readLength = 0;
    setState(ISCSI_TASK_SEND_LOGOUT_RSP);
}

uint32_t iScsiTask::handleTaskMgmtCmd(const Bhs& pdu)
{
    checkFreshRequest(true);
    m_read = m_write = false;
    m_readLength = m_readDone = m_writeLength = m_writeDone = 0;
    m_statSn = 1;
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_TASK_MGMT_RSP);
    m_rsp.setFlags(BHS_FLAG_F);
    m_rsp.setU8(2, 5);      // task management function not supported
    m_rsp.setItt(m_itt);
    uint8_t function = pdu.flags() & 0x7f;
    if (const char* line = managementLine(function))
        ENG_TASK_LOG(*this, 2, line, int(pdu.cmdSn()));
    else
        ENG_TASK_LOG(*this, 2, "Unknown management command %d (CmdSN %d).", function, int(pdu.cmdSn()));
    setState(ISCSI_TASK_SEND_TM_RSP);
    return 0;
}

uint32_t iScsiTask::handleSnack(const Bhs&)
{
    checkFreshRequest(false);
    ENG_TASK_LOG(*this, 0, "SNACK.");
    m_statSn = 0;
    setState(ISCSI_TASK_COMPLETED);
    return 0;
}

uint32_t iScsiTask::handleUnknown(const Bhs& pdu, uint8_t reason)
{
    checkFreshRequest(true);
    m_read = true;
    m_readDone = 0;
    m_readLength = Bhs::Size;
    bufferAllocate(m_readData, Bhs::Size, 0, 0);
    std::memcpy(bufferData(m_readData), pdu.bytes, Bhs::Size);
    m_write = false;
    m_writeDone = m_writeLength = 0;
    m_statSn = 1;
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_REJECT);
    m_rsp.setFlags(BHS_FLAG_F);
    m_rsp.setU8(2, reason);
    m_rsp.setItt(0xffffffff);
    setState(ISCSI_TASK_SEND_REJECT);
    return 0;
}
