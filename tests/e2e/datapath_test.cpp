// End to end on 127.0.0.1, full feature phase: SCSI reads and writes with Data-In, R2T and Data-Out checked
// byte for byte, NOP, logout, task management, SNACK, reject, pings and the stop of the service, against
// a RAM disk of the real Sundrel plug-in served by the engine in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "initiator.h"
#include "inprocess_target.h"
#include "server.h"

using vantrell::test::Initiator;
using vantrell::test::InProcessTarget;
using vantrell::test::KeyList;
using vantrell::test::Pdu;

namespace {

constexpr uint8_t OP_NOP_OUT = 0x00, OP_SCSI_CMD = 0x01, OP_TMF = 0x02, OP_DATA_OUT = 0x05, OP_SNACK = 0x10;
constexpr uint8_t OP_NOP_IN = 0x20, OP_SCSI_RSP = 0x21, OP_TMF_RSP = 0x22, OP_DATA_IN = 0x25;
constexpr uint8_t OP_LOGOUT_RSP = 0x26, OP_R2T = 0x31, OP_ASYNC = 0x32, OP_REJECT = 0x3f;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 13 + seed + (i >> 9));
    return v;
}

class DataPathE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(target.loadSundrel()) << target.error();
        targetName = target.addRamDisk("RamDrive0", 8);
        ASSERT_FALSE(targetName.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    // Logs in to the RAM disk; keys as the initiator declares them.
    void loginWith(Initiator& ini, const KeyList& keys = {{"MaxRecvDataSegmentLength", "8192"}})
    {
        ASSERT_TRUE(ini.connect(target.port()));
        ASSERT_TRUE(ini.login(targetName, keys)) << ini.error();
    }

    static void cdb10(uint8_t* cdb, uint8_t opcode, uint32_t lba, uint16_t blocks)
    {
        std::memset(cdb, 0, 16);
        cdb[0] = opcode;
        cdb[2] = uint8_t(lba >> 24);
        cdb[3] = uint8_t(lba >> 16);
        cdb[4] = uint8_t(lba >> 8);
        cdb[5] = uint8_t(lba);
        cdb[7] = uint8_t(blocks >> 8);
        cdb[8] = uint8_t(blocks);
    }

    // Sends a command and takes the next CmdSN.
    void sendCommand(Initiator& ini, uint32_t itt, const uint8_t* cdb, uint32_t edtl, bool read, bool write,
                     const std::vector<uint8_t>& immediate = {}, bool final = true)
    {
        Pdu cmd = vantrell::test::buildScsiCommand(itt, ini.cmdSn++, ini.expStatSn, cdb, edtl, read, write,
                                                   immediate);
        if (!final)
            cmd.bhs[1] &= 0x7f;
        ASSERT_TRUE(ini.sendPdu(cmd));
    }

    static Pdu dataOut(uint32_t itt, uint32_t ttt, uint32_t dataSn, uint32_t offset,
                       const std::vector<uint8_t>& data, bool final)
    {
        Pdu p;
        p.bhs[0] = OP_DATA_OUT;
        p.bhs[1] = final ? 0x80 : 0;
        p.setU32(16, itt);
        p.setU32(20, ttt);
        p.setU32(36, dataSn);
        p.setU32(40, offset);
        p.data = data;
        uint32_t n = uint32_t(data.size());
        p.bhs[5] = uint8_t(n >> 16);
        p.bhs[6] = uint8_t(n >> 8);
        p.bhs[7] = uint8_t(n);
        return p;
    }

    // Reads Data-In PDUs up to and including the status (S bit or a SCSI Response).
    std::vector<Pdu> readUntilStatus(Initiator& ini, std::vector<uint8_t>* data = nullptr)
    {
        std::vector<Pdu> out;
        for (int i = 0; i < 5000; ++i) {
            Pdu p;
            if (!ini.recvPdu(p)) {
                ADD_FAILURE() << "no status";
                break;
            }
            if (p.opcode() == OP_NOP_IN && p.itt() == 0xffffffff)
                continue;       // a ping
            out.push_back(p);
            if (p.opcode() == OP_DATA_IN && data)
                data->insert(data->end(), p.data.begin(), p.data.end());
            if (p.opcode() == OP_SCSI_RSP || (p.opcode() == OP_DATA_IN && (p.flags() & 0x01)))
                break;
        }
        if (!out.empty())
            ini.expStatSn = out.back().statSn() + 1;
        return out;
    }

    // A WRITE(10) of the data with a GOOD status, driven through the R2Ts the target sends.
    void write(Initiator& ini, uint32_t lba, const std::vector<uint8_t>& data, size_t immediateBytes)
    {
        uint8_t cdb[16];
        cdb10(cdb, 0x2a, lba, uint16_t(data.size() / 512));
        uint32_t itt = ini.nextItt++;
        std::vector<uint8_t> imm(data.begin(), data.begin() + std::min(immediateBytes, data.size()));
        sendCommand(ini, itt, cdb, uint32_t(data.size()), false, true, imm);
        for (int i = 0; i < 1000; ++i) {
            Pdu p;
            ASSERT_TRUE(ini.recvPdu(p));
            if (p.opcode() == OP_NOP_IN)
                continue;
            if (p.opcode() == OP_SCSI_RSP) {
                EXPECT_EQ(p.bhs[3], 0) << "status";
                ini.expStatSn = p.statSn() + 1;
                return;
            }
            ASSERT_EQ(p.opcode(), OP_R2T);
            uint32_t offset = p.u32(40), length = p.u32(44);
            ASSERT_LE(uint64_t(offset) + length, data.size());
            std::vector<uint8_t> piece(data.begin() + offset, data.begin() + offset + length);
            ASSERT_TRUE(ini.sendPdu(dataOut(itt, p.u32(20), 0, offset, piece, true)));
        }
        FAIL() << "no SCSI Response";
    }

    std::vector<uint8_t> read(Initiator& ini, uint32_t lba, uint32_t bytes)
    {
        uint8_t cdb[16];
        cdb10(cdb, 0x28, lba, uint16_t(bytes / 512));
        sendCommand(ini, ini.nextItt++, cdb, bytes, true, false);
        std::vector<uint8_t> data;
        readUntilStatus(ini, &data);
        return data;
    }

    Pdu expectOne(Initiator& ini)
    {
        Pdu p;
        for (int i = 0; i < 10; ++i) {
            if (!ini.recvPdu(p)) {
                ADD_FAILURE() << "no answer";
                return Pdu{};
            }
            if (!(p.opcode() == OP_NOP_IN && p.itt() == 0xffffffff))
                break;
        }
        return p;
    }

    // The value the target settled for a key, or the value before negotiation.
    static int negotiated(const Initiator& ini, const std::string& key, int before)
    {
        for (const auto& kv : ini.negotiated)
            if (kv.first == key)
                return std::stoi(kv.second);
        return before;
    }

    InProcessTarget target;
    std::string targetName;
};

TEST_F(DataPathE2E, Read64KiBIsEightDataInWithStatusInTheLast)
{
    Initiator ini;
    loginWith(ini);
    uint8_t cdb[16];
    cdb10(cdb, 0x28, 0, 128);
    uint32_t statSn = ini.expStatSn;
    sendCommand(ini, 0x10, cdb, 65536, true, false);
    std::vector<Pdu> pdus = readUntilStatus(ini);
    ASSERT_EQ(pdus.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        const Pdu& p = pdus[i];
        EXPECT_EQ(p.opcode(), OP_DATA_IN);
        EXPECT_EQ(p.itt(), 0x10u);
        EXPECT_EQ(p.dataSegmentLength(), 8192u);
        EXPECT_EQ(p.u32(36), i) << "DataSN";
        EXPECT_EQ(p.u32(40), i * 8192) << "BufferOffset";
        EXPECT_EQ((p.flags() & 0x80) != 0, i == 7) << "F";
        EXPECT_EQ((p.flags() & 0x01) != 0, i == 7) << "S";
    }
    EXPECT_EQ(pdus[7].statSn(), statSn);
    EXPECT_EQ(pdus[7].bhs[3], 0);
    // No SCSI Response follows: the next answer is the NOP-In of this NOP-Out.
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(0x11, ini.cmdSn, ini.expStatSn)));
    Pdu nop = expectOne(ini);
    EXPECT_EQ(nop.opcode(), OP_NOP_IN);
    EXPECT_EQ(nop.statSn(), statSn + 1);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, FinalBitAtEveryBurst)
{
    Initiator ini;
    loginWith(ini, {{"MaxRecvDataSegmentLength", "8192"}, {"MaxBurstLength", "16384"}});
    uint8_t cdb[16];
    cdb10(cdb, 0x28, 0, 128);
    sendCommand(ini, 0x20, cdb, 65536, true, false);
    std::vector<Pdu> pdus = readUntilStatus(ini);
    ASSERT_EQ(pdus.size(), 8u);
    for (size_t i = 0; i < pdus.size(); ++i) {
        EXPECT_EQ((pdus[i].flags() & 0x80) != 0, i % 2 == 1) << i;
        EXPECT_EQ((pdus[i].flags() & 0x01) != 0, i == 7) << i;
    }
    EXPECT_TRUE(ini.logout());
}

// The device's maximum transfer length (256 KiB for a RAM disk) bounds the burst, not the command: an
// initiator offering larger bursts gets 262144 for both, and a 512 KiB command goes through in two bursts.
TEST_F(DataPathE2E, CommandsAboveTheBurstGoInBurstsOfTheDeviceLimit)
{
    Initiator ini;
    loginWith(ini, {{"MaxRecvDataSegmentLength", "65536"}, {"MaxBurstLength", "16777215"},
                    {"FirstBurstLength", "16777215"}});
    EXPECT_EQ(negotiated(ini, "MaxBurstLength", 0), 262144);
    EXPECT_EQ(negotiated(ini, "FirstBurstLength", 0), 262144);

    const std::vector<uint8_t> data = pattern(524288, 5);
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 64, 1024);
    const uint32_t writeItt = 0x28;
    sendCommand(ini, writeItt, cdb, 524288, false, true);
    for (uint32_t burst = 0; burst < 2; ++burst) {
        Pdu r2t = expectOne(ini);
        ASSERT_EQ(r2t.opcode(), OP_R2T) << burst;
        EXPECT_EQ(r2t.u32(36), burst) << "R2TSN";
        EXPECT_EQ(r2t.u32(40), burst * 262144) << "BufferOffset";
        EXPECT_EQ(r2t.u32(44), 262144u) << "Desired Data Transfer Length";
        for (uint32_t piece = 0; piece < 4; ++piece) {
            uint32_t offset = burst * 262144 + piece * 65536;
            std::vector<uint8_t> part(data.begin() + offset, data.begin() + offset + 65536);
            ASSERT_TRUE(ini.sendPdu(dataOut(writeItt, r2t.u32(20), piece, offset, part, piece == 3)));
        }
    }
    Pdu written = expectOne(ini);
    ASSERT_EQ(written.opcode(), OP_SCSI_RSP);
    EXPECT_EQ(written.bhs[3], 0);
    ini.expStatSn = written.statSn() + 1;

    cdb10(cdb, 0x28, 64, 1024);
    sendCommand(ini, 0x29, cdb, 524288, true, false);
    std::vector<uint8_t> got;
    std::vector<Pdu> pdus = readUntilStatus(ini, &got);
    ASSERT_EQ(pdus.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        const Pdu& p = pdus[i];
        ASSERT_EQ(p.opcode(), OP_DATA_IN) << i;
        EXPECT_EQ(p.dataSegmentLength(), 65536u) << i;
        EXPECT_EQ(p.u32(36), i) << "DataSN";
        EXPECT_EQ(p.u32(40), i * 65536) << "BufferOffset";
        EXPECT_EQ((p.flags() & 0x80) != 0, i == 3 || i == 7) << "F of PDU " << i;
        EXPECT_EQ((p.flags() & 0x01) != 0, i == 7) << "S of PDU " << i;
    }
    EXPECT_EQ(pdus[7].bhs[3], 0);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, ShortDeviceReadSetsUnderflow)
{
    Initiator ini;
    loginWith(ini);
    uint8_t cdb[16];
    cdb10(cdb, 0x28, 0, 1);         // one block, but 4096 bytes expected
    sendCommand(ini, 0x30, cdb, 4096, true, false);
    std::vector<Pdu> pdus = readUntilStatus(ini);
    ASSERT_EQ(pdus.size(), 1u);
    const Pdu& p = pdus[0];
    EXPECT_EQ(p.opcode(), OP_DATA_IN);
    EXPECT_EQ(p.dataSegmentLength(), 512u);
    EXPECT_EQ(p.flags() & 0x83, 0x83) << "F, U and S";
    EXPECT_EQ(p.u32(44), 4096u - 512u);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, CheckConditionCarriesSenseInAResponse)
{
    Initiator ini;
    loginWith(ini);
    uint8_t cdb[16];
    cdb10(cdb, 0x28, 0x7fffffff, 1);      // beyond the end of an 8 MiB disk
    sendCommand(ini, 0x40, cdb, 512, true, false);
    std::vector<Pdu> pdus = readUntilStatus(ini);
    ASSERT_FALSE(pdus.empty());
    const Pdu& rsp = pdus.back();
    ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP);
    EXPECT_EQ(rsp.bhs[3], 0x02);
    ASSERT_EQ(rsp.dataSegmentLength(), 20u);
    EXPECT_EQ(uint16_t(rsp.data[0] << 8 | rsp.data[1]), 18);
    EXPECT_EQ(rsp.data[2] & 0x7f, 0x70);
    EXPECT_EQ(rsp.data[2 + 2] & 0x0f, 0x05);    // ILLEGAL REQUEST
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, WriteWithImmediateDataAndR2TsReadsBack)
{
    Initiator ini;
    loginWith(ini, {{"MaxRecvDataSegmentLength", "8192"}, {"MaxBurstLength", "8192"}});
    std::vector<uint8_t> data = pattern(3 * 8192, 5);
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 16, 48);
    sendCommand(ini, 0x50, cdb, uint32_t(data.size()), false, true,
                std::vector<uint8_t>(data.begin(), data.begin() + 8192));
    for (uint32_t r2tsn = 0; r2tsn < 2; ++r2tsn) {
        Pdu r2t = expectOne(ini);
        ASSERT_EQ(r2t.opcode(), OP_R2T);
        EXPECT_EQ(r2t.itt(), 0x50u);
        EXPECT_EQ(r2t.u32(36), r2tsn) << "R2TSN";
        EXPECT_EQ(r2t.u32(40), (r2tsn + 1) * 8192) << "BufferOffset";
        EXPECT_EQ(r2t.u32(44), 8192u) << "Desired Data Transfer Length";
        EXPECT_EQ(r2t.statSn(), ini.expStatSn);
        uint32_t off = r2t.u32(40);
        ASSERT_TRUE(ini.sendPdu(dataOut(0x50, r2t.u32(20), 0, off,
                                        std::vector<uint8_t>(data.begin() + off, data.begin() + off + 8192), true)));
    }
    Pdu rsp = expectOne(ini);
    ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP);
    EXPECT_EQ(rsp.bhs[3], 0);
    EXPECT_EQ(rsp.flags() & 0x06, 0) << "no residual";
    ini.expStatSn = rsp.statSn() + 1;
    EXPECT_EQ(read(ini, 16, uint32_t(data.size())), data);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, UnsolicitedDataOutThenR2TForTheRest)
{
    Initiator ini;
    loginWith(ini);
    std::vector<uint8_t> data = pattern(16384, 9);
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 64, 32);
    sendCommand(ini, 0x58, cdb, 16384, false, true, {}, false);   // F clear: unsolicited data follow
    ASSERT_TRUE(ini.sendPdu(dataOut(0x58, 0xffffffff, 0, 0,
                                    std::vector<uint8_t>(data.begin(), data.begin() + 4096), true)));
    Pdu r2t = expectOne(ini);
    ASSERT_EQ(r2t.opcode(), OP_R2T);
    EXPECT_EQ(r2t.u32(40), 4096u);
    EXPECT_EQ(r2t.u32(44), 16384u - 4096u);
    ASSERT_TRUE(ini.sendPdu(dataOut(0x58, r2t.u32(20), 0, 4096,
                                    std::vector<uint8_t>(data.begin() + 4096, data.end()), true)));
    Pdu rsp = expectOne(ini);
    ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP);
    EXPECT_EQ(rsp.bhs[3], 0);
    ini.expStatSn = rsp.statSn() + 1;
    EXPECT_EQ(read(ini, 64, 16384), data);
    EXPECT_TRUE(ini.logout());
}

// Writes that reuse one ITT as soon as each response has arrived: the Data-Out reach the new command.
TEST_F(DataPathE2E, WritesReusingTheirItt)
{
    Initiator ini;
    loginWith(ini, {{"MaxRecvDataSegmentLength", "8192"}, {"MaxBurstLength", "8192"}});
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> data = pattern(16384, uint8_t(round));
        write(ini, 128, data, 0);
        ini.nextItt--;
        EXPECT_EQ(read(ini, 128, 16384), data) << round;
        ini.nextItt--;
    }
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, WriteOfZeroLengthRunsAtOnce)
{
    Initiator ini;
    loginWith(ini);
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 0, 0);
    sendCommand(ini, 0x60, cdb, 0, false, true);
    Pdu rsp = expectOne(ini);
    ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP);
    EXPECT_EQ(rsp.bhs[3], 0);
    EXPECT_EQ(rsp.flags(), 0x80);
    ini.expStatSn = rsp.statSn() + 1;
    EXPECT_TRUE(ini.logout());
}

// Lengths above the bound of one command (32 MiB) are refused before anything is allocated; the session
// goes on.
TEST_F(DataPathE2E, OversizedTransferLengthIsRefused)
{
    Initiator ini;
    loginWith(ini);
    struct Case {
        uint8_t opcode;
        uint32_t edtl;
        bool read;
    };
    const Case cases[] = {{0x28, 0x40000000u, true}, {0x2a, 0xffffffffu, false}, {0x28, (32u << 20) + 512u, true},
                          {0x2a, (32u << 20) + 4u, false}};
    uint32_t itt = 0x70;
    for (const Case& c : cases) {
        uint8_t cdb[16];
        cdb10(cdb, c.opcode, 0, 1);
        sendCommand(ini, itt++, cdb, c.edtl, c.read, !c.read);
        Pdu rsp = expectOne(ini);
        ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP) << std::hex << c.edtl;
        EXPECT_EQ(rsp.bhs[3], 0x02);
        ASSERT_EQ(rsp.dataSegmentLength(), 20u);
        EXPECT_EQ(rsp.data[2 + 2] & 0x0f, 0x05);    // ILLEGAL REQUEST
        EXPECT_EQ(rsp.data[2 + 12], 0x24);          // INVALID FIELD IN CDB
        ini.expStatSn = rsp.statSn() + 1;
    }
    EXPECT_EQ(read(ini, 0, 4096).size(), 4096u);
    // Above the device's maximum transfer length but within the bound: 513 blocks.
    EXPECT_EQ(read(ini, 0, 513 * 512).size(), 513u * 512u);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, DataOutOutsideTheBufferFailsTheCommand)
{
    struct Case {
        uint32_t offset;
        uint32_t length;
    };
    const Case cases[] = {{8192, 512}, {4096 - 512, 1024}, {0xfffffe00u, 1024}};
    Initiator ini;
    loginWith(ini);
    uint32_t itt = 0x80;
    for (const Case& c : cases) {
        uint8_t cdb[16];
        cdb10(cdb, 0x2a, 0, 8);
        sendCommand(ini, itt, cdb, 4096, false, true, {}, false);
        ASSERT_TRUE(ini.sendPdu(dataOut(itt, 0xffffffff, 0, c.offset, pattern(c.length, 1), true)));
        Pdu rsp = expectOne(ini);
        ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP) << c.offset;
        EXPECT_EQ(rsp.bhs[3], 0x02);
        ASSERT_EQ(rsp.dataSegmentLength(), 20u);
        EXPECT_EQ(rsp.data[2 + 2] & 0x0f, 0x0b);    // ABORTED COMMAND
        ini.expStatSn = rsp.statSn() + 1;
        ++itt;
    }
    // The stream stayed in step.
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(itt, ini.cmdSn, ini.expStatSn, pattern(8, 3))));
    Pdu nop = expectOne(ini);
    EXPECT_EQ(nop.opcode(), OP_NOP_IN);
    EXPECT_EQ(nop.data, pattern(8, 3));
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, NopOutEchoAndTruncation)
{
    Initiator ini;
    loginWith(ini);
    struct Case {
        size_t length;
        size_t echoed;
    };
    const Case cases[] = {{100, 100}, {0, 0}, {16384, 8192}, {8193, 8192}, {3, 3}};
    uint32_t itt = 7;
    for (const Case& c : cases) {
        std::vector<uint8_t> ping = pattern(c.length, uint8_t(c.length));
        uint32_t statSn = ini.expStatSn;
        ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(itt, ini.cmdSn, ini.expStatSn, ping)));
        Pdu nop = expectOne(ini);
        ASSERT_EQ(nop.opcode(), OP_NOP_IN);
        EXPECT_EQ(nop.itt(), itt);
        EXPECT_EQ(nop.u32(20), 0xffffffffu) << "TTT";
        EXPECT_EQ(nop.statSn(), statSn);
        ASSERT_EQ(nop.data.size(), c.echoed);
        EXPECT_TRUE(std::equal(nop.data.begin(), nop.data.end(), ping.begin()));
        ini.expStatSn = nop.statSn() + 1;
        ++itt;
    }
    // A non-immediate NOP-Out with ITT 0xffffffff gets no answer and consumes its CmdSN.
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(0xffffffff, ini.cmdSn++, ini.expStatSn, {}, false)));
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(itt, ini.cmdSn, ini.expStatSn)));
    Pdu nop = expectOne(ini);
    EXPECT_EQ(nop.itt(), itt);
    EXPECT_EQ(nop.expCmdSn(), ini.cmdSn);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, AdditionalHeaderSegmentIsSkipped)
{
    Initiator ini;
    loginWith(ini);
    Pdu nop = vantrell::test::buildNopOut(0x91, ini.cmdSn, ini.expStatSn, pattern(12, 4));
    nop.ahs.assign(8, 0xee);        // two words
    nop.bhs[4] = 2;
    ASSERT_TRUE(ini.sendPdu(nop));
    Pdu in = expectOne(ini);
    ASSERT_EQ(in.opcode(), OP_NOP_IN);
    EXPECT_EQ(in.itt(), 0x91u);
    EXPECT_EQ(in.data, pattern(12, 4));
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, TaskManagementAnsweredNotSupported)
{
    Initiator ini;
    loginWith(ini);
    for (uint8_t function = 1; function <= 9; ++function) {
        Pdu tmf;
        tmf.bhs[0] = 0x40 | OP_TMF;
        tmf.bhs[1] = 0x80 | function;
        tmf.setU32(16, 0x100u + function);
        tmf.setU32(20, 0x1234);     // the task it names (none)
        tmf.setU32(24, ini.cmdSn);
        tmf.setU32(28, ini.expStatSn);
        ASSERT_TRUE(ini.sendPdu(tmf));
        Pdu rsp = expectOne(ini);
        ASSERT_EQ(rsp.opcode(), OP_TMF_RSP);
        EXPECT_EQ(rsp.flags(), 0x80);
        EXPECT_EQ(rsp.bhs[2], 5) << int(function);
        EXPECT_EQ(rsp.itt(), 0x100u + function);
        ini.expStatSn = rsp.statSn() + 1;
    }
    EXPECT_TRUE(ini.logout());
}

// SNACK is not supported (ErrorRecoveryLevel 0): it is dropped without an answer; an ITT may be reused
// as soon as its response has arrived; a Login request in full feature phase is rejected.
TEST_F(DataPathE2E, SnackItReuseAndRejectOfALogin)
{
    Initiator ini;
    loginWith(ini);
    Pdu snack;
    snack.bhs[0] = OP_SNACK;
    snack.bhs[1] = 0x80;
    snack.setU32(16, 0x42);
    ASSERT_TRUE(ini.sendPdu(snack));

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(read(ini, 0, 512).size(), 512u);
        ini.nextItt--;      // the same ITT again
    }

    vantrell::test::LoginRequest lr;
    lr.itt = 0x99;
    lr.cmdSn = ini.cmdSn;
    lr.keys = {{"InitiatorName", "iqn.2025-01.test:x"}};
    Pdu login = vantrell::test::buildLogin(lr);
    ASSERT_TRUE(ini.sendPdu(login));
    Pdu rej = expectOne(ini);
    ASSERT_EQ(rej.opcode(), OP_REJECT);
    EXPECT_EQ(rej.bhs[2], 4);
    EXPECT_EQ(rej.itt(), 0xffffffffu);
    ASSERT_EQ(rej.data.size(), 48u);
    uint8_t sent[48];
    std::memcpy(sent, login.bhs, 48);
    sent[4] = 0;
    sent[5] = uint8_t(login.data.size() >> 16);
    sent[6] = uint8_t(login.data.size() >> 8);
    sent[7] = uint8_t(login.data.size());
    EXPECT_EQ(0, std::memcmp(rej.data.data(), sent, 48));
    ini.expStatSn = rej.statSn() + 1;
    EXPECT_TRUE(ini.logout());
}

// A Login request in full feature phase with the ITT of a command that waits for its CmdSN (one before it
// is missing) is rejected like any other, and reception goes on: the missing command arrives and both
// are answered. (It used to be taken for the continuation of that command: reception waited for the
// command for ever, so the missing one was never read and the connection hung.)
TEST_F(DataPathE2E, ALoginWithTheIttOfAQueuedCommandIsRejectedAndReceptionGoesOn)
{
    Initiator ini;
    loginWith(ini);
    uint8_t tur[16] = {};
    const uint32_t first = ini.cmdSn;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildScsiCommand(0x50, first + 1, ini.expStatSn, tur, 0, false, false)));

    vantrell::test::LoginRequest lr;
    lr.itt = 0x50;
    lr.cmdSn = first;
    lr.keys = {{"InitiatorName", "iqn.2025-01.test:x"}};
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(lr)));
    Pdu rej = expectOne(ini);
    ASSERT_EQ(rej.opcode(), OP_REJECT);
    EXPECT_EQ(rej.bhs[2], 4);

    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildScsiCommand(0x51, first, ini.expStatSn, tur, 0, false, false)));
    std::vector<uint32_t> answered;
    for (int i = 0; i < 2; ++i) {
        Pdu rsp = expectOne(ini);
        ASSERT_EQ(rsp.opcode(), OP_SCSI_RSP);
        answered.push_back(rsp.itt());
        ini.expStatSn = rsp.statSn() + 1;
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<uint32_t>{0x50, 0x51}));
    ini.cmdSn = first + 2;
    EXPECT_TRUE(ini.logout()) << ini.error();
}

TEST_F(DataPathE2E, LogoutReasonsAndResponses)
{
    struct Case {
        uint8_t reason;
        bool final;
        uint16_t cid;
        uint8_t response;
    };
    const Case cases[] = {{0, true, 0, 0}, {1, true, 0, 0}, {1, true, 9, 1}, {2, true, 0, 3}, {0, false, 0, 3}};
    for (const Case& c : cases) {
        Initiator ini;
        loginWith(ini);
        Pdu lo = vantrell::test::buildLogout(0x77, ini.cmdSn, ini.expStatSn, c.reason);
        if (!c.final)
            lo.bhs[1] &= 0x7f;
        lo.setU16(20, c.cid);
        ASSERT_TRUE(ini.sendPdu(lo));
        Pdu rsp = expectOne(ini);
        ASSERT_EQ(rsp.opcode(), OP_LOGOUT_RSP);
        EXPECT_EQ(rsp.bhs[2], c.response) << int(c.reason);
        EXPECT_EQ(rsp.itt(), 0x77u);
        EXPECT_EQ(rsp.statSn(), ini.expStatSn);
        EXPECT_EQ(rsp.u16(40), negotiated(ini, "DefaultTime2Wait", 2)) << "Time2Wait";
        EXPECT_LE(rsp.u16(42), 3600) << "Time2Retain";
        // Whatever the response, the connection ends, and with it the session (which ends on its own
        // thread after the close: the next login of the same initiator waits for it).
        EXPECT_TRUE(ini.waitClosed(5000));
        EXPECT_TRUE(target.server().liveCount().wait(5000));
    }
}

// The answer to a Logout gives the session's place on the target back before it goes out: the same
// initiator may log in again at once (the target admits one session, and reinstatement is refused).
TEST_F(DataPathE2E, LoginAgainRightAfterTheLogoutResponse)
{
    for (int round = 0; round < 5; ++round) {
        Initiator ini;
        loginWith(ini);
        ASSERT_TRUE(ini.logout()) << ini.error();
    }
}

TEST_F(DataPathE2E, PingAfterFiveSecondsOfSilence)
{
    Initiator ini(9000);
    loginWith(ini);
    Pdu p;
    ASSERT_TRUE(ini.recvPdu(p));
    EXPECT_EQ(p.opcode(), OP_NOP_IN);
    EXPECT_EQ(p.itt(), 0xffffffffu);
    EXPECT_EQ(p.statSn(), ini.expStatSn) << "a ping does not advance StatSN";
    EXPECT_EQ(p.expCmdSn(), ini.cmdSn);
    // One NOP-In per silence: nothing more while the initiator stays silent.
    pollfd quiet{ini.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 6000), 0) << "a second ping without a PDU in between";
    // The initiator's answer (ITT 0xffffffff, I bit) is dropped without a response.
    Pdu answer = vantrell::test::buildNopOut(0xffffffff, ini.cmdSn, ini.expStatSn);
    answer.setU32(20, p.u32(20));
    ASSERT_TRUE(ini.sendPdu(answer));
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(0x5, ini.cmdSn, ini.expStatSn)));
    Pdu echo = expectOne(ini);
    EXPECT_EQ(echo.itt(), 0x5u);
    ini.expStatSn = echo.statSn() + 1;
    // The next silence after a PDU gets its ping again.
    Pdu again;
    ASSERT_TRUE(ini.recvPdu(again));
    EXPECT_EQ(again.opcode(), OP_NOP_IN);
    EXPECT_EQ(again.itt(), 0xffffffffu);
    EXPECT_TRUE(ini.logout());
}

TEST_F(DataPathE2E, NoPingBeforeTheLoginCompletes)
{
    Initiator ini(7000);
    ASSERT_TRUE(ini.connect(target.port()));
    vantrell::test::LoginRequest lr;
    lr.transit = false;
    lr.keys = {{"InitiatorName", "iqn.2025-01.test:quiet"}, {"SessionType", "Normal"}, {"TargetName", targetName},
               {"AuthMethod", "None"}};
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(lr)));
    Pdu rsp;
    ASSERT_TRUE(ini.recvPdu(rsp));
    EXPECT_EQ(rsp.opcode(), 0x23);
    Pdu more;
    EXPECT_FALSE(ini.recvPdu(more)) << "got opcode " << int(more.opcode());
}

// The service stops: a logged-in initiator is asked to log out (AsyncEvent 1, Parameter3 5) and can.
TEST_F(DataPathE2E, StopAsksTheInitiatorToLogOut)
{
    Initiator ini;
    loginWith(ini);
    std::thread stopper([this] { EXPECT_TRUE(target.stop()); });
    Pdu async = expectOne(ini);
    EXPECT_EQ(async.opcode(), OP_ASYNC);
    EXPECT_EQ(async.itt(), 0xffffffffu);
    EXPECT_EQ(async.bhs[36], 1);
    EXPECT_EQ(async.u16(42), 5);
    EXPECT_EQ(async.statSn(), ini.expStatSn);
    ini.expStatSn = async.statSn() + 1;
    EXPECT_TRUE(ini.logout()) << ini.error();
    EXPECT_TRUE(ini.waitClosed(5000));
    stopper.join();
}

// A Logout while a write still waits for its data: nothing more is read, so the write is given up and the
// Logout is answered at once.
TEST_F(DataPathE2E, LogoutWhileAWriteWaitsForData)
{
    Initiator ini;
    loginWith(ini);
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 0, 8);
    sendCommand(ini, 0x120, cdb, 4096, false, true, {}, false);  // unsolicited data announced, never sent
    Pdu lo = vantrell::test::buildLogout(0x121, ini.cmdSn, ini.expStatSn, 0);
    ASSERT_TRUE(ini.sendPdu(lo));
    Pdu rsp = expectOne(ini);
    ASSERT_EQ(rsp.opcode(), OP_LOGOUT_RSP);
    EXPECT_EQ(rsp.bhs[2], 0);
    EXPECT_TRUE(ini.waitClosed(5000));
}

// A connection still waiting for its first Login request is closed by the stop at once.
TEST_F(DataPathE2E, StopClosesAConnectionBeforeItsLogin)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(target.stop());
    EXPECT_TRUE(ini.waitClosed(5000));
}

// An initiator that does not answer the logout request is disconnected 5 seconds later.
TEST_F(DataPathE2E, StopEndsAnInitiatorThatDoesNotLogOut)
{
    Initiator ini(9000);
    loginWith(ini);
    bool stopped = false;
    std::thread stopper([&] { stopped = target.stop(); });
    Pdu async = expectOne(ini);
    EXPECT_EQ(async.opcode(), OP_ASYNC);
    EXPECT_TRUE(ini.waitClosed(9000));
    stopper.join();
    EXPECT_TRUE(stopped);
}

} // namespace
