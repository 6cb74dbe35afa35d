// SCSI commands: immediate and unsolicited data, R2T, execution, Data-In and the SCSI Response.
#include <algorithm>
#include <cinttypes>

#include "connection.h"
#include "device.h"
#include "enginepriv.h"
#include "session.h"
#include "target.h"
#include "task.h"

namespace {

constexpr uint8_t SCSI_STATUS_GOOD = 0x00;
constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr uint8_t SCSI_STATUS_CONDITION_MET = 0x04;
constexpr uint8_t SCSI_STATUS_INTERMEDIATE = 0x10;
constexpr uint8_t SCSI_STATUS_INTERMEDIATE_CONDITION_MET = 0x14;

constexpr uint8_t SENSE_ILLEGAL_REQUEST = 0x05;
constexpr uint8_t SENSE_ABORTED_COMMAND = 0x0b;

bool statusMayRideInDataIn(uint8_t status)
{
    return status == SCSI_STATUS_GOOD || status == SCSI_STATUS_CONDITION_MET ||
           status == SCSI_STATUS_INTERMEDIATE || status == SCSI_STATUS_INTERMEDIATE_CONDITION_MET;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

} // namespace

// The device of the session's target, or none (a discovery session, a target without a device).
static iScsiDevice* taskDevice(iScsiSession* session)
{
    return session && session->m_target ? session->m_target->device() : nullptr;
}

uint32_t iScsiTask::handleScsiCmd(const Bhs& pdu)
{
    ENG_ASSERT_TEXT(state() == ISCSI_TASK_CREATED || state() == ISCSI_TASK_WAIT_4_UNSOLICITED,
                    "(state() == ISCSI_TASK_CREATED) || (state() == ISCSI_TASK_WAIT_4_UNSOLICITED)");
    ENG_ASSERT_TEXT(m_params == nullptr, "m_params == 0");
    if (state() == ISCSI_TASK_CREATED) {
        ENG_ASSERT_TEXT(bufferSize(m_readData) == 0, "m_readData.size() == 0");
        ENG_ASSERT_TEXT(bufferSize(m_writeData) == 0, "m_writeData.size() == 0");
        std::memcpy(m_lun, pdu.lun(), sizeof m_lun);
        std::memcpy(m_cdb, pdu.cdb(), sizeof m_cdb);
        m_read = (pdu.flags() & BHS_FLAG_R) != 0;
        m_write = (pdu.flags() & BHS_FLAG_W) != 0;
        m_attributes = pdu.flags() & 0x07;
        m_readDone = m_writeDone = m_dataSn = m_r2tSn = 0;
        m_statSn = 1;
        uint32_t edtl = pdu.expectedDataTransferLength();
        if (m_write) {
            m_readLength = 0;
            m_writeLength = edtl;
        } else {
            m_readLength = edtl;
            m_writeLength = 0;
        }
        // Lengths come from the initiator: bound them before any allocation. The device's maximum
        // transfer length bounds the bursts (negotiated at login), not the command.
        iScsiDevice* device = taskDevice(m_session);
        uint64_t limit = device ? device->maxCommandLength() : 0;
        if (uint64_t(edtl) > limit) {
            ENG_TASK_ALWAYS(*this, "Expected data transfer length %u exceeds the device's limit %" PRIu64 ".",
                            edtl, limit);
            m_refused = true;
            m_scsiStatus = SCSI_STATUS_CHECK_CONDITION;
            setSense(SENSE_ILLEGAL_REQUEST, 0x24, 0x00);   // INVALID FIELD IN CDB
        } else if (m_write) {
            bufferAllocate(m_writeData, m_writeLength, 0, 0);
        }
        uint64_t lun = 0;
        for (int i = 7; i >= 0; --i)
            lun = (lun << 8) | m_lun[i];
        ENG_TASK_LOG(*this, 1, "SCSI command: LUN 0x%" PRIx64 ", opcode 0x%02x, attrs 0x%02x, read %u bytes, "
                     "write %u bytes.", lun, m_cdb[0], m_attributes, m_readLength, m_writeLength);
        ENG_TASK_LOG(*this, 2, "cdb:\n  %02x %02x %02x %02x %02x %02x %02x %02x\n"
                     "  %02x %02x %02x %02x %02x %02x %02x %02x.", m_cdb[0], m_cdb[1], m_cdb[2], m_cdb[3],
                     m_cdb[4], m_cdb[5], m_cdb[6], m_cdb[7], m_cdb[8], m_cdb[9], m_cdb[10], m_cdb[11],
                     m_cdb[12], m_cdb[13], m_cdb[14], m_cdb[15]);
        if (m_refused) {
            // Immediate data and any unsolicited Data-Out of this command are discarded.
            setState(ISCSI_TASK_EXEC_SCSI);
            return 0;
        }
    } else if (state() != ISCSI_TASK_WAIT_4_UNSOLICITED) {
        return 0;
    }

    uint32_t read = 0;
    uint32_t length = pdu.dataSegmentLength();
    if (length != 0) {
        ENG_TASK_LOG(*this, 1, "Unsolicited data: %u bytes.", length);
        uint32_t room = m_write ? m_writeLength - m_writeDone : 0;
        uint32_t n = std::min(length, room);
        if (n) {
            read = m_connection->recvData(bufferData(m_writeData) + m_writeDone, n);
            m_writeDone += read;
        }
    }
    nextWriteState(pdu.final());
    return read;
}

void iScsiTask::nextWriteState(bool final)
{
    if (!final) {
        setState(ISCSI_TASK_WAIT_4_UNSOLICITED);
    } else if (m_write && m_writeDone < m_writeLength) {
        prepareR2T();
        setState(ISCSI_TASK_SEND_R2T);
    } else {
        if (m_writeDone != 0 || m_writeLength != 0)
            ENG_TASK_LOG(*this, 1, "Write data: expected %u bytes, received %u bytes.", m_writeLength,
                         m_writeDone);
        setState(ISCSI_TASK_EXEC_SCSI);
    }
}

uint32_t iScsiTask::handleDataOut(const Bhs& pdu)
{
    bool waiting = state() == ISCSI_TASK_WAIT_4_UNSOLICITED || state() == ISCSI_TASK_WAIT_4_SOLICITED;
    ENG_ASSERT_TEXT(waiting, "(state() == ISCSI_TASK_WAIT_4_UNSOLICITED) || (state() == ISCSI_TASK_WAIT_4_SOLICITED)");
    ENG_ASSERT_TEXT(bufferSize(m_readData) == 0, "m_readData.size() == 0");
    ENG_ASSERT_TEXT(m_params == nullptr, "m_params == 0");
    if (!waiting)
        return 0;
    uint32_t offset = pdu.bufferOffset();
    uint32_t length = pdu.dataSegmentLength();
    ENG_TASK_LOG(*this, 1, state() == ISCSI_TASK_WAIT_4_UNSOLICITED
                               ? "Unsolicited data: offset %u, length %u bytes, DataSN %u."
                               : "Solicited data: offset %u, length %u bytes, DataSN %u.",
                 offset, length, pdu.dataSn());
    uint32_t read = 0;
    if (length != 0) {
        // Data must continue exactly where the received data end and stay inside the buffer.
        if (offset != m_writeDone || uint64_t(offset) + length > m_writeLength) {
            ENG_TASK_ALWAYS(*this, "Data-Out outside the expected data: offset %u, length %u, received %u of "
                            "%u bytes.", offset, length, m_writeDone, m_writeLength);
            m_refused = true;
            m_scsiStatus = SCSI_STATUS_CHECK_CONDITION;
            setSense(SENSE_ABORTED_COMMAND, 0x0c, 0x0d);   // WRITE ERROR: incorrect amount of data
            setState(ISCSI_TASK_EXEC_SCSI);
            return 0;
        }
        read = m_connection->recvData(bufferData(m_writeData) + m_writeDone, length);
        m_writeDone += read;
    }
    if (pdu.final())
        nextWriteState(true);
    return read;
}

void iScsiTask::prepareR2T()
{
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_R2T);
    m_rsp.setFlags(BHS_FLAG_F);
    m_rsp.setLun(m_lun);
    m_rsp.setItt(m_itt);
    m_rsp.setTtt(m_ttt);
    uint32_t burst;
    {
        LockGuard guard(m_session->lock());
        burst = m_session->m_maxBurstLength;
    }
    uint32_t desired = std::min(m_writeLength - m_writeDone, burst);
    m_rsp.setU32(36, m_r2tSn);
    m_rsp.setU32(40, m_writeDone);
    m_rsp.setU32(44, desired);
    m_statSn = 0;
    m_readLength = 0;
    ENG_TASK_LOG(*this, 1, "R2T: offset %u, transfer length %u bytes, R2TSN %u.", m_writeDone, desired, m_r2tSn);
    ++m_r2tSn;
}

void iScsiTask::execScsiCmd()
{
    iScsiDevice* device = taskDevice(m_session);
    bufferSetSize(m_readData, 0);
    m_rspCode = 0;
    if (!m_refused && !device) {
        m_refused = true;
        m_scsiStatus = SCSI_STATUS_CHECK_CONDITION;
        setSense(SENSE_ILLEGAL_REQUEST, 0x25, 0x00);    // LOGICAL UNIT NOT SUPPORTED
    }
    if (!m_refused) {
        uint64_t room = uint64_t(Bhs::Size) * dataInPdusCount();
        if (room + m_readLength + device->alignmentMask() > UINT32_MAX) {
            m_scsiStatus = SCSI_STATUS_CHECK_CONDITION;
            setSense(SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
        } else {
            if (m_readLength != 0)
                bufferAllocate(m_readData, m_readLength, uint32_t(room), device->alignmentMask());
            device->processCmd(this);
        }
    }
    setState(ISCSI_TASK_SEND_SCSI_RSP);
}

uint32_t iScsiTask::dataInPdusCount()
{
    uint64_t burst, segment;
    {
        LockGuard guard(m_session->lock());
        burst = m_session->m_maxBurstLength & ~3u;
        segment = m_connection ? (m_connection->maxRecvDataSegmentLength() & ~3u) : 8192;
    }
    if (burst == 0)
        burst = 4;
    if (segment == 0)
        segment = 4;
    uint64_t length = m_readLength;
    uint64_t count = (length / burst) * ceilDiv(burst, segment);
    uint64_t rest = length % burst;
    if (rest != 0)
        count += ceilDiv(rest, segment) + (rest % 4 != 0 ? 1 : 0);
    return count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
}

iovec* iScsiTask::prepareDataIn(iovec* bufs)
{
    uint32_t expCmdSn, maxCmdSn, burst, segment;
    {
        LockGuard guard(m_session->lock());
        expCmdSn = m_session->tasks().expCmdSn();
        maxCmdSn = m_session->tasks().maxCmdSn();
        burst = m_session->m_maxBurstLength & ~3u;
        segment = m_connection->maxRecvDataSegmentLength() & ~3u;
    }
    if (burst == 0)
        burst = 4;
    if (segment == 0)
        segment = 4;
    const uint32_t headerRoom = dataInPdusCount();
    uint8_t* headers = bufferBlock(m_readData);
    uint8_t* data = bufferData(m_readData);
    uint32_t remaining = bufferSize(m_readData);
    const bool statusRides = m_senseLength == 0 && !(m_read && m_write) && statusMayRideInDataIn(m_scsiStatus);
    uint32_t k = 0;

    while (m_readDone < m_readLength && remaining > 0 && k < headerRoom) {
        uint32_t burstLeft = burst;
        while (burstLeft > 0 && m_readDone < m_readLength && remaining > 0 && k < headerRoom) {
            uint32_t d = std::min({burstLeft, m_readLength - m_readDone, segment, remaining});
            bool last = d == remaining || m_readDone + d == m_readLength;
            uint8_t* h = headers + size_t(k) * Bhs::Size;
            Bhs& pdu = *reinterpret_cast<Bhs*>(h);
            pdu.clear();
            pdu.setOpcode(ISCSI_OP_DATA_IN);
            uint8_t flags = (d == burstLeft || last) ? BHS_FLAG_F : 0;
            pdu.setLun(m_lun);
            pdu.setItt(m_itt);
            pdu.setTtt(m_ttt);
            pdu.setExpCmdSn(expCmdSn);
            pdu.setMaxCmdSn(maxCmdSn);
            pdu.setU32(36, m_dataSn);
            pdu.setU32(40, m_readDone);
            pdu.setDataSegmentLength(d);
            m_readDone += d;
            if (last && statusRides) {
                flags |= BHS_DATAIN_STATUS;
                pdu.setU8(3, m_scsiStatus);
                if (m_readDone < m_readLength) {
                    flags |= BHS_RSP_UNDERFLOW;
                    pdu.setU32(44, m_readLength - m_readDone);
                }
                pdu.setStatSn(m_connection->nextStatSn());
                m_statSn = 1;
                m_statusSent = true;
            }
            pdu.setFlags(flags);
            ENG_TASK_LOG(*this, 1, "Data-in: ITT 0x%x, TTT 0x%x, ExpCmdSN %u, MaxCmdSN %u, DataSN %u, Offset %u, "
                         "Length %u, F %d.", m_itt, m_ttt, expCmdSn, maxCmdSn, m_dataSn, pdu.bufferOffset(), d,
                         (flags & BHS_FLAG_F) ? 1 : 0);
            ++m_dataSn;
            *bufs++ = {h, Bhs::Size};
            *bufs++ = {data, d};
            if (d % 4)
                *bufs++ = {const_cast<uint8_t*>(s_zeros), size_t(4 - d % 4)};
            data += d;
            remaining -= d;
            burstLeft -= d;
            ++k;
        }
    }
    bufferAdvance(m_readData, bufferSize(m_readData) - remaining);
    return bufs;
}

iovec* iScsiTask::prepareCmdRsp(iovec* bufs)
{
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_SCSI_RSP);
    uint8_t flags = BHS_FLAG_F;
    if (m_write) {
        if (m_writeDone < m_writeLength) {
            flags |= BHS_RSP_UNDERFLOW;
            m_rsp.setU32(44, m_writeLength - m_writeDone);
        } else if (m_writeDone > m_writeLength) {
            flags |= BHS_RSP_OVERFLOW;
            m_rsp.setU32(44, m_writeDone - m_writeLength);
        }
        if (m_read) {
            if (m_readDone < m_readLength) {
                flags |= BHS_RSP_BIDI_UNDERFLOW;
                m_rsp.setU32(40, m_readLength - m_readDone);
            } else if (m_readDone > m_readLength) {
                flags |= BHS_RSP_BIDI_OVERFLOW;
                m_rsp.setU32(40, m_readDone - m_readLength);
            }
        }
    } else if (m_read) {
        if (m_readDone < m_readLength) {
            flags |= BHS_RSP_UNDERFLOW;
            m_rsp.setU32(44, m_readLength - m_readDone);
        } else if (m_readDone > m_readLength) {
            flags |= BHS_RSP_OVERFLOW;
            m_rsp.setU32(44, m_readDone - m_readLength);
        }
    }
    m_rsp.setFlags(flags);
    m_rsp.setU8(2, m_rspCode);
    m_rsp.setU8(3, m_scsiStatus);
    m_rsp.setLun(m_lun);
    m_rsp.setItt(m_itt);
    m_statSn = 1;
    if (m_read && m_rspCode == 0)
        m_rsp.setU32(36, m_dataSn);
    ENG_TASK_LOG(*this, 1, "SCSI rsp: status 0x%02x, response 0x%02x, ouOU %d%d%d%d, ITT 0x%x.", m_scsiStatus,
                 m_rspCode, (flags & BHS_RSP_BIDI_OVERFLOW) ? 1 : 0, (flags & BHS_RSP_BIDI_UNDERFLOW) ? 1 : 0,
                 (flags & BHS_RSP_OVERFLOW) ? 1 : 0, (flags & BHS_RSP_UNDERFLOW) ? 1 : 0, m_itt);
    if (m_senseLength != 0) {
        ENG_TASK_HEXDUMP(*this, 2, "Sense:", m_sense, m_senseLength);
        m_readLength = uint32_t(m_senseLength) + 2;
    } else {
        m_readLength = 0;
    }
    fillSequenceNumbers();
    ENG_TASK_LOG(*this, 1, "<< PDU: OpCode %d, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", m_rsp.opcode(),
                 m_rsp.statSn(), m_rsp.expCmdSn(), m_rsp.maxCmdSn());
    *bufs++ = {m_rsp.bytes, Bhs::Size};
    if (m_senseLength != 0) {
        size_t segment = size_t(m_senseLength) + 2;
        std::memset(m_senseSegment, 0, sizeof m_senseSegment);
        setBe16(m_senseSegment, m_senseLength);
        std::memcpy(m_senseSegment + 2, m_sense, m_senseLength);
        *bufs++ = {m_senseSegment, size_t(padTo4(segment))};
    }
    return bufs;
}
