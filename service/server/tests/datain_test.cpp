// Data-In preparation, the SCSI Response and the send hooks of a task, checked on the exact headers and
// buffers the 'send' thread would send (no socket, no threads).
#include "connection.h"
#include "enginepriv.h"
#include "server.h"
#include "session.h"
#include "task.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// One PDU cut out of the byte stream. Header and data are copies, so they outlive the task's
// buffers.
struct SentPdu {
    Bhs header;
    std::vector<uint8_t> data;      // the data segment without padding
    size_t padding = 0;
};

// Joins a session and a connection to a server and gives the session a window of 64 commands from
// CmdSN 100. A read test calls setLimits, then readTask, then send; the order matters because the
// limits decide how much header room readTask reserves.
struct DataInFixture : ::testing::Test {
    iScsiServer server{""};
    iScsiSession* session = new iScsiSession(&server);
    iScsiConnection* connection = new iScsiConnection(&server);
    std::vector<iovec> iov;

    DataInFixture()
    {
        connection->setSession(session);
        LockGuard guard(session->lock());
        session->tasks().initialize(session, 100, 64);
    }
    ~DataInFixture() override
    {
        {
            // The tasks refer to the connection, so they are aborted before it is deleted. The
            // inner scope lets go of the lock before the session that holds it is deleted.
            LockGuard guard(session->lock());
            session->tasks().abortTasks(connection);
        }
        connection->setSession(nullptr);
        delete connection;
        delete session;
    }

    // A READ task that the device has answered with `produced` bytes of a pattern and `status`.
    iScsiTask& readTask(uint32_t expected, uint32_t produced, uint8_t status = 0)
    {
        LockGuard guard(session->lock());
        int slot = session->tasks().allocateTask(100, false, 0x77);
        iScsiTask& t = session->tasks().at(slot);
        t.m_connection = connection;
        t.m_ttt = 0x1234;
        t.m_read = true;
        t.m_statSn = 1;
        t.m_readLength = expected;
        t.m_lun[1] = 0;
        // Reserves room for one header per Data-In PDU in front of the data.
        bufferAllocate(t.m_readData, expected, uint32_t(Bhs::Size) * t.dataInPdusCount(), 0);
        uint8_t* p = bufferData(t.m_readData);
        // Values are taken modulo 256, so the pattern starts 7, 38, 69.
        for (uint32_t i = 0; i < produced; ++i)
            p[i] = uint8_t(i * 31 + 7);
        // May be less than the expected length; the difference is what the response reports as
        // residual.
        bufferSetSize(t.m_readData, produced);
        t.m_scsiStatus = status;
        t.m_state = ISCSI_TASK_SEND_SCSI_RSP;
        return t;
    }

    // Runs the task's send hooks like the 'send' thread and cuts the buffers into PDUs.
    std::vector<SentPdu> send(iScsiTask& t)
    {
        LockGuard guard(session->lock());
        // sendBufsCount is an upper bound for the array. sendFillBufs may use fewer entries and
        // returns the end of those it filled.
        iov.assign(t.sendBufsCount(), iovec{});
        iovec* end = t.sendFillBufs(iov.data());
        EXPECT_LE(size_t(end - iov.data()), iov.size());
        // Joining the buffers drops their boundaries, so PDUs are then found as a receiver finds
        // them, by the length in each header.
        std::vector<uint8_t> stream;
        for (iovec* v = iov.data(); v != end; ++v) {
            auto* b = static_cast<uint8_t*>(v->iov_base);
            stream.insert(stream.end(), b, b + v->iov_len);
        }
        std::vector<SentPdu> out;
        size_t pos = 0;
        // Goes on only while a whole header is left; the cap bounds how many PDUs a bad stream can
        // yield.
        while (pos + Bhs::Size <= stream.size() && out.size() < 10000) {
            SentPdu pdu;
            std::memcpy(pdu.header.bytes, &stream[pos], Bhs::Size);
            pos += Bhs::Size;
            uint32_t len = pdu.header.dataSegmentLength();
            pdu.data.assign(stream.begin() + pos, stream.begin() + pos + len);
            // The header carries the true length while the stream is padded to a multiple of 4:
            // 1001 bytes occupy 1004, so 3 zero bytes follow.
            pdu.padding = padTo4(len) - len;
            for (size_t i = 0; i < pdu.padding; ++i)
                EXPECT_EQ(stream[pos + len + i], 0);
            pos += padTo4(len);
            out.push_back(pdu);
        }
        // Nothing may be left over, or header lengths and buffers disagree.
        EXPECT_EQ(pos, stream.size());
        return out;
    }

    void setLimits(uint32_t maxBurst, uint32_t maxRecv)
    {
        session->m_maxBurstLength = maxBurst;
        connection->setMaxRecvDataSegmentLength(maxRecv);
    }
};

TEST_F(DataInFixture, Read64KiBAt8KiBSegmentsIsEightDataInWithStatusInTheLast)
{
    setLimits(262144, 8192);
    iScsiTask& t = readTask(65536, 65536);
    auto pdus = send(t);
    ASSERT_EQ(pdus.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        const Bhs& h = pdus[i].header;
        EXPECT_EQ(h.opcode(), ISCSI_OP_DATA_IN);
        EXPECT_EQ(h.dataSegmentLength(), 8192u);
        EXPECT_EQ(h.u32(36), i) << "DataSN";
        EXPECT_EQ(h.bufferOffset(), i * 8192);
        EXPECT_EQ(h.itt(), 0x77u);
        EXPECT_EQ(h.ttt(), 0x1234u);
        bool last = i == 7;
        EXPECT_EQ(h.final(), last);
        EXPECT_EQ((h.flags() & BHS_DATAIN_STATUS) != 0, last);
        EXPECT_EQ(pdus[i].data[0], uint8_t(i * 8192 * 31 + 7));
    }
    EXPECT_EQ(pdus[7].header.u8(3), 0);
    EXPECT_EQ(pdus[7].header.statSn(), 0u);
    // Nothing has been executed, so ExpCmdSN is still 100, and a window of 64 ends at 100 + 64 - 1
    // = 163.
    EXPECT_EQ(pdus[7].header.expCmdSn(), 100u);
    EXPECT_EQ(pdus[7].header.maxCmdSn(), 163u);
    EXPECT_EQ(connection->nextStatSn(), 1u);   // the status rode: StatSN advanced once, no SCSI Response
}

TEST_F(DataInFixture, FinalBitEndsEveryBurstStatusOnlyAtTheEnd)
{
    setLimits(262144, 65536);
    iScsiTask& t = readTask(524288, 524288);
    auto pdus = send(t);
    ASSERT_EQ(pdus.size(), 8u);
    for (size_t i = 0; i < pdus.size(); ++i) {
        // 262144 / 65536 gives four segments per burst, so F falls on PDUs 3 and 7, while the
        // status rides only on the last.
        EXPECT_EQ(pdus[i].header.final(), i == 3 || i == 7) << i;
        EXPECT_EQ((pdus[i].header.flags() & BHS_DATAIN_STATUS) != 0, i == 7) << i;
    }
}

TEST_F(DataInFixture, ShortReadSetsUnderflowAndPadsTheData)
{
    setLimits(262144, 8192);
    iScsiTask& t = readTask(4096, 1001);
    auto pdus = send(t);
    ASSERT_EQ(pdus.size(), 1u);
    const Bhs& h = pdus[0].header;
    EXPECT_EQ(h.dataSegmentLength(), 1001u);
    EXPECT_EQ(pdus[0].padding, 3u);
    // A single PDU ends the burst, carries the status and reports the residual, 4096 - 1001 =
    // 3095, in the word at byte 44.
    EXPECT_EQ(h.flags() & (BHS_FLAG_F | BHS_DATAIN_STATUS | BHS_RSP_UNDERFLOW),
              BHS_FLAG_F | BHS_DATAIN_STATUS | BHS_RSP_UNDERFLOW);
    EXPECT_EQ(h.u32(44), 4096u - 1001u);
}

TEST_F(DataInFixture, CheckConditionSendsDataWithoutStatusThenAResponseWithSense)
{
    setLimits(262144, 8192);
    // 0x02 is CHECK CONDITION. Its sense data has no place in a Data-In PDU, so the status moves
    // to a SCSI Response of its own.
    iScsiTask& t = readTask(8192, 512, 0x02);
    t.setSense(0x05, 0x21, 0x00);
    auto pdus = send(t);
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[0].header.opcode(), ISCSI_OP_DATA_IN);
    EXPECT_EQ(pdus[0].header.flags() & BHS_DATAIN_STATUS, 0);
    const Bhs& rsp = pdus[1].header;
    EXPECT_EQ(rsp.opcode(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(rsp.u8(3), 0x02);
    EXPECT_EQ(rsp.flags() & BHS_RSP_UNDERFLOW, BHS_RSP_UNDERFLOW);
    EXPECT_EQ(rsp.u32(44), 8192u - 512u);
    // One Data-In PDU, DataSN 0, went before, so the next number expected is 1.
    EXPECT_EQ(rsp.u32(36), 1u) << "ExpDataSN";
    // A two-byte big-endian length of 18 comes before 18 bytes of fixed-format sense, 20 in all
    // and already a multiple of 4. Sense offsets are therefore shifted by 2 below: the key is byte
    // 2 and the additional sense code byte 12.
    ASSERT_EQ(pdus[1].data.size(), 20u);
    EXPECT_EQ(pdus[1].padding, 0u);
    EXPECT_EQ(be16(pdus[1].data.data()), 18);
    EXPECT_EQ(pdus[1].data[2], 0x70);
    EXPECT_EQ(pdus[1].data[2 + 2] & 0x0f, 0x05);
    EXPECT_EQ(pdus[1].data[2 + 12], 0x21);
    // The Data-In PDU without status used up no StatSN, so the response gets 0.
    EXPECT_EQ(rsp.statSn(), 0u);
    EXPECT_EQ(connection->nextStatSn(), 1u);
}

TEST_F(DataInFixture, HeaderRoomCoversEveryDataInPdu)
{
    struct Case {
        uint32_t burst, segment, length;
    };
    // Covers lengths one byte past a burst and bursts that are no multiple of the segment: 65536
    // at 1000 takes 65 full PDUs and one of 536, so dividing the total length by the segment is
    // not enough in general.
    const Case cases[] = {
        {262144, 8192, 65536}, {262144, 8192, 1}, {8192, 8192, 8193}, {262144, 512, 262145},
        {65536, 1000, 100003}, {16777212, 8192, 16777216},
    };
    for (const Case& c : cases) {
        setLimits(c.burst, c.segment);
        iScsiTask& t = readTask(c.length, c.length);
        uint32_t room = t.dataInPdusCount();
        auto pdus = send(t);
        // The headers lie in the room reserved by readTask, so more PDUs than counted would not
        // fit.
        EXPECT_LE(pdus.size(), room) << c.burst << "/" << c.segment << "/" << c.length;
        uint64_t total = 0;
        for (auto& p : pdus)
            total += p.data.size();
        EXPECT_EQ(total, c.length);
        EXPECT_TRUE(pdus.back().header.flags() & BHS_DATAIN_STATUS);
        LockGuard guard(session->lock());
        // Completed tasks can be freed, which clears CmdSN 100 for the next case to allocate
        // again.
        t.m_state = ISCSI_TASK_COMPLETED;
        session->tasks().freeCompleted();
    }
}

TEST_F(DataInFixture, NoReadDataGivesOneResponseWithResidual)
{
    setLimits(262144, 8192);
    iScsiTask& t = readTask(4096, 0);
    // Without data there is no Data-In to carry the status, and the whole 4096 bytes are residual.
    auto pdus = send(t);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].header.opcode(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(pdus[0].header.flags(), BHS_FLAG_F | BHS_RSP_UNDERFLOW);
    EXPECT_EQ(pdus[0].header.u32(44), 4096u);
    EXPECT_EQ(pdus[0].header.dataSegmentLength(), 0u);
}

TEST_F(DataInFixture, WriteResponseCountsTheMissingBytes)
{
    // send takes the session lock again under this guard, which works because the lock is
    // recursive.
    LockGuard guard(session->lock());
    int slot = session->tasks().allocateTask(100, false, 5);
    iScsiTask& t = session->tasks().at(slot);
    t.m_connection = connection;
    t.m_write = true;
    // 24576 bytes are expected and 8192 arrived, which leaves a residual of 16384.
    t.m_writeLength = 3 * 8192;
    t.m_writeDone = 8192;
    t.m_statSn = 1;
    t.m_state = ISCSI_TASK_SEND_SCSI_RSP;
    auto pdus = send(t);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].header.flags(), BHS_FLAG_F | BHS_RSP_UNDERFLOW);
    EXPECT_EQ(pdus[0].header.u32(44), 2u * 8192u);
    EXPECT_EQ(pdus[0].header.u32(36), 0u);     // no ExpDataSN without R
}

} // namespace
