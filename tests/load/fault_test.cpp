// Faults on 127.0.0.1: initiators that vanish (TCP reset) in the middle of a login, a write waiting for its
// R2T data and a read; a stop of the server under load; a restart after a stop under writes, which keeps
// every acknowledged write of the image-file disk; an image file that loses its data while its target is in
// use. After each, nothing of the vanished clients is left and the target serves again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "load_support.h"
#include "log.h"
#include "server.h"

namespace vantrell::load {
namespace {

using test::Initiator;
using test::InProcessTarget;
using test::Pdu;
using Clock = std::chrono::steady_clock;

constexpr uint8_t OP_R2T = 0x31, OP_DATA_IN = 0x25;

void quietLog()
{
    if (!std::getenv("VANTRELL_TEST_LOGLEVEL"))
        setLogLevel(0);     // only the lines written whatever the level
}

void cdb10(uint8_t* cdb, uint8_t opcode, uint32_t lba, uint32_t blocks)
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

// Receives PDUs until one with the opcode arrives (bounded); false when the connection ends first.
bool recvUntil(Initiator& ini, uint8_t opcode)
{
    for (int i = 0; i < 1000; ++i) {
        Pdu pdu;
        if (!ini.recvPdu(pdu))
            return false;
        if (pdu.opcode() == opcode)
            return true;
    }
    return false;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        quietLog();
        ASSERT_TRUE(target.loadSundrel()) << target.error();
        ramTarget = target.addRamDisk("RamDrive0", 8, {{"clustered", "yes"}});
        ASSERT_FALSE(ramTarget.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    // The target serves a new initiator: a block written reads back the same.
    void expectServing(const std::string& what, uint32_t lba)
    {
        Initiator ini(20000);
        ini.initiatorName = "iqn.2025-01.test:check";
        ASSERT_TRUE(ini.connect(target.port())) << what;
        ASSERT_TRUE(ini.login(ramTarget, r2tOnlyKeys())) << what << ": " << ini.error();
        const std::vector<uint8_t> data = pattern(4096, lba);
        EXPECT_EQ(writeBlocks(ini, lba, data), 0) << what;
        std::vector<uint8_t> back;
        EXPECT_EQ(readBlocks(ini, lba, 8, back), 0) << what;
        EXPECT_EQ(back, data) << what;
        EXPECT_TRUE(ini.logout()) << what << ": " << ini.error();
    }

    TempFolder dir;
    InProcessTarget target;
    std::string ramTarget;
};

struct VanishCase {
    const char* name;
    // Runs up to the moment the initiator vanishes; the connection is then reset.
    std::function<void(Initiator&, const std::string& target)> before;
};

TEST_F(Faults, InitiatorsThatVanishMidLoginMidWriteAndMidReadLeaveNothingBehind)
{
    const int threadsBefore = threadCount();
    auto loggedIn = [](Initiator& ini, const std::string& name) { ASSERT_TRUE(ini.login(name, r2tOnlyKeys())) << ini.error(); };
    const std::vector<VanishCase> cases = {
        {"mid-login, half a header",
         [](Initiator& ini, const std::string&) {
             test::LoginRequest r;
             r.keys = {{"InitiatorName", "iqn.2025-01.test:vanish"}, {"AuthMethod", "None"}};
             Pdu login = test::buildLogin(r);
             ASSERT_TRUE(ini.sendBytes(login.bhs, 24));
         }},
        {"mid-login, data segment cut short",
         [](Initiator& ini, const std::string& name) {
             test::LoginRequest r;
             r.keys = {{"InitiatorName", "iqn.2025-01.test:vanish"}, {"SessionType", "Normal"},
                       {"TargetName", name}, {"AuthMethod", "None"}};
             Pdu login = test::buildLogin(r);
             const uint32_t length = uint32_t(login.data.size());
             login.bhs[5] = uint8_t(length >> 16);
             login.bhs[6] = uint8_t(length >> 8);
             login.bhs[7] = uint8_t(length);
             ASSERT_TRUE(ini.sendBytes(login.bhs, 48));
             ASSERT_TRUE(ini.sendBytes(login.data.data(), login.data.size() / 2));
         }},
        {"mid-login, after the security stage",
         [](Initiator& ini, const std::string& name) {
             test::LoginRequest r;
             r.keys = {{"InitiatorName", "iqn.2025-01.test:vanish"}, {"SessionType", "Normal"},
                       {"TargetName", name}, {"AuthMethod", "None"}};
             ASSERT_TRUE(ini.sendPdu(test::buildLogin(r)));
             Pdu rsp;
             ASSERT_TRUE(ini.recvPdu(rsp));
             EXPECT_EQ(rsp.statusClass(), 0);
         }},
        {"mid-write, R2T not answered",
         [&](Initiator& ini, const std::string& name) {
             loggedIn(ini, name);
             uint8_t cdb[16];
             cdb10(cdb, 0x2a, 64, 128);
             ASSERT_TRUE(ini.sendPdu(test::buildScsiCommand(ini.nextItt++, ini.cmdSn++, ini.expStatSn, cdb, 65536,
                                                            false, true)));
             ASSERT_TRUE(recvUntil(ini, OP_R2T));
         }},
        {"mid-write, reset inside a Data-Out",
         [&](Initiator& ini, const std::string& name) {
             loggedIn(ini, name);
             uint8_t cdb[16];
             cdb10(cdb, 0x2a, 64, 128);
             const uint32_t itt = ini.nextItt++;
             ASSERT_TRUE(ini.sendPdu(test::buildScsiCommand(itt, ini.cmdSn++, ini.expStatSn, cdb, 65536, false, true)));
             Pdu r2t;
             for (int i = 0; i < 100 && r2t.opcode() != OP_R2T; ++i)
                 ASSERT_TRUE(ini.recvPdu(r2t));
             ASSERT_EQ(r2t.opcode(), OP_R2T);
             Pdu out;
             out.bhs[0] = 0x05;
             out.setU32(16, itt);
             out.setU32(20, r2t.u32(20));
             out.setU32(28, ini.expStatSn);
             out.bhs[6] = 0x20;     // 8192 bytes announced, 1000 sent
             std::vector<uint8_t> part(1000, 0xee);
             ASSERT_TRUE(ini.sendBytes(out.bhs, 48));
             ASSERT_TRUE(ini.sendBytes(part.data(), part.size()));
         }},
        {"mid-read, after the first Data-In",
         [&](Initiator& ini, const std::string& name) {
             loggedIn(ini, name);
             int small = 4096;
             setsockopt(ini.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             uint8_t cdb[16];
             cdb10(cdb, 0x28, 0, 512);
             ASSERT_TRUE(ini.sendPdu(test::buildScsiCommand(ini.nextItt++, ini.cmdSn++, ini.expStatSn, cdb, 262144,
                                                            true, false)));
             ASSERT_TRUE(recvUntil(ini, OP_DATA_IN));
         }},
        {"mid-read, many reads queued and nothing read",
         [&](Initiator& ini, const std::string& name) {
             loggedIn(ini, name);
             int small = 4096;
             setsockopt(ini.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             uint8_t cdb[16];
             for (uint32_t i = 0; i < 16; ++i) {
                 cdb10(cdb, 0x28, i * 512, 512);
                 ASSERT_TRUE(ini.sendPdu(test::buildScsiCommand(ini.nextItt++, ini.cmdSn++, ini.expStatSn, cdb,
                                                                262144, true, false)));
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }},
    };
    uint32_t lba = 1024;
    for (const VanishCase& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            {
                Initiator ini(20000);
                ini.initiatorName = "iqn.2025-01.test:vanish";
                ASSERT_TRUE(ini.connect(target.port()));
                c.before(ini, ramTarget);
                // The server has taken the connection before the initiator vanishes.
                ASSERT_TRUE(waitAccepted(target)) << "the connection was never accepted";
                resetConnection(ini);
            }
            ASSERT_TRUE(waitIdle(target)) << "the vanished initiator's connection or session is left";
            EXPECT_EQ(connectionCount(target), 0u);
            EXPECT_EQ(sessionCount(target), 0u);
            expectServing(c.name, lba);
            lba += 8;
            ASSERT_TRUE(waitIdle(target));
        }
    }
    EXPECT_TRUE(waitThreadsAtMost(threadsBefore)) << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(Faults, StopUnderLoadEndsEveryConnectionAndSession)
{
    const int threadsBefore = threadCount();
    ASSERT_TRUE(target.stop());   // the fixture's server is replaced by one with two disks under load
    auto loaded = std::make_unique<InProcessTarget>();
    ASSERT_TRUE(loaded->loadSundrel()) << loaded->error();
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        names.push_back(loaded->addRamDisk("RamDrive" + std::to_string(i), 8, {{"clustered", "yes"}}));
        ASSERT_FALSE(names.back().empty()) << loaded->error();
    }
    ASSERT_TRUE(loaded->start()) << loaded->error();

    // Sixteen initiators write and read back their own blocks until the stop ends their connections.
    constexpr int kClients = 16;
    std::atomic<int> running{0}, loginFailures{0}, mismatches{0}, ended{0};
    std::atomic<bool> giveUp{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Initiator ini(20000);
            ini.initiatorName = "iqn.2025-01.test:stop-" + std::to_string(c);
            if (!ini.connect(loaded->port()) || !ini.login(names[c % 2], r2tOnlyKeys())) {
                ++loginFailures;
                return;
            }
            ++running;
            const uint32_t base = uint32_t(c / 2) * 2048;
            for (uint32_t k = 0; k < 100000 && !giveUp; ++k) {
                const uint32_t lba = base + (k % 256) * 8;
                const std::vector<uint8_t> data = pattern(4096, lba + k);
                if (writeBlocks(ini, lba, data) != 0)
                    break;
                std::vector<uint8_t> back;
                if (readBlocks(ini, lba, 8, back) != 0)
                    break;
                if (back != data)
                    ++mismatches;
            }
            ++ended;
        });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && running + loginFailures < kClients)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(loginFailures, 0);
    EXPECT_EQ(sessionCount(*loaded), size_t(running));
    EXPECT_TRUE(loaded->stop()) << "the stop under load left connections or sessions";
    // Every client sees its connection end (its next read of a PDU fails at once, not after its time-out).
    const auto endDeadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < endDeadline && ended < running)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, running) << "clients still served after the stop";
    giveUp = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(mismatches, 0);
    loaded.reset();
    EXPECT_TRUE(waitThreadsAtMost(threadsBefore)) << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(Faults, RestartAfterAStopUnderWritesKeepsEveryAcknowledgedWriteOfTheImageFile)
{
    const std::string image = dir.path("disk.img");
    std::string error;
    ASSERT_TRUE(makeImage(image, "16M", error)) << error;
    constexpr int kWriters = 4;
    constexpr uint32_t kChunkBlocks = 8;                            // 4 KiB
    constexpr uint32_t kChunksPerWriter = 32768 / kWriters / kChunkBlocks;
    auto chunkLba = [](int writer, uint32_t k) { return uint32_t(writer) * kChunksPerWriter * kChunkBlocks + k * kChunkBlocks; };
    auto chunkData = [](int writer, uint32_t k) { return pattern(kChunkBlocks * 512, uint32_t(writer) * 100000u + k + 7); };

    std::atomic<uint32_t> acked[kWriters] = {};
    {
        auto first = std::make_unique<InProcessTarget>();
        ASSERT_TRUE(loadPellmar(*first, dir.path("pellmar")));
        const std::string name = addImageDisk(*first, "Pellmar3", image);
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(first->start()) << first->error();
        std::vector<std::thread> writers;
        std::atomic<int> loginFailures{0};
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                Initiator ini(20000);
                ini.initiatorName = "iqn.2025-01.test:writer-" + std::to_string(w);
                if (!ini.connect(first->port()) ||
                    !ini.login(name, {{"ImmediateData", "Yes"}, {"MaxRecvDataSegmentLength", "8192"}})) {
                    ++loginFailures;
                    return;
                }
                // Immediate data up to 4 KiB: one PDU per write, answered by its status.
                for (uint32_t k = 0; k < kChunksPerWriter; ++k) {
                    if (writeBlocks(ini, chunkLba(w, k), chunkData(w, k), 4096) != 0)
                        return;
                    acked[w] = k + 1;
                }
            });
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        auto allStarted = [&] {
            for (auto& a : acked)
                if (a < 20)
                    return false;
            return true;
        };
        while (Clock::now() < deadline && !allStarted() && loginFailures == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(first->stop());
        for (auto& t : writers)
            t.join();
        ASSERT_EQ(loginFailures, 0);
    }

    // A new server on the same image file: every acknowledged chunk reads back as written.
    InProcessTarget second;
    ASSERT_TRUE(loadPellmar(second, dir.path("pellmar")));
    const std::string name = addImageDisk(second, "Pellmar3", image);
    ASSERT_FALSE(name.empty()) << "the image file does not open after the stop";
    ASSERT_TRUE(second.start()) << second.error();
    Initiator ini(20000);
    ASSERT_TRUE(ini.connect(second.port()));
    ASSERT_TRUE(ini.login(name)) << ini.error();
    uint32_t checked = 0;
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_GE(acked[w], 1u) << "writer " << w << " wrote nothing";
        for (uint32_t k = 0; k < acked[w]; ++k) {
            std::vector<uint8_t> back;
            ASSERT_EQ(readBlocks(ini, chunkLba(w, k), kChunkBlocks, back), 0);
            ASSERT_EQ(back, chunkData(w, k)) << "writer " << w << ", acknowledged chunk " << k << " lost";
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
    EXPECT_TRUE(ini.logout()) << ini.error();
    EXPECT_TRUE(second.stop());
}

TEST_F(Faults, AnImageFileThatLosesItsDataWhileInUseGivesErrorsNotData)
{
    const std::string image = dir.path("gone.img");
    std::string error;
    ASSERT_TRUE(makeImage(image, "4M", error)) << error;
    ASSERT_TRUE(loadPellmar(target, dir.path("pellmar")));
    // The plug-in keeps its device names for the life of the process: a name no other test uses.
    const std::string name = addImageDisk(target, "Pellmar7", image);
    ASSERT_FALSE(name.empty());

    Initiator ini(20000);
    ini.initiatorName = "iqn.2025-01.test:vanishing-device";
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login(name, r2tOnlyKeys())) << ini.error();
    std::vector<uint8_t> back;
    ASSERT_EQ(readBlocks(ini, 4096, 8, back), 0);

    // The file loses everything past its first 64 KiB, as when its volume goes away under it.
    std::filesystem::resize_file(image, 65536);
    for (uint32_t lba : {4096u, 8000u, 200u}) {
        const int status = readBlocks(ini, lba, 8, back);
        EXPECT_NE(status, 0) << "a read of lost blocks at " << lba << " was answered GOOD";
        EXPECT_NE(status, -1) << "the connection ended instead of a CHECK CONDITION";
    }
    EXPECT_TRUE(ini.logout()) << ini.error();
    ini.close();
    ASSERT_TRUE(waitIdle(target));
    // The other disk of the server is untouched.
    expectServing("after the image file shrank", 64);
}

// A plug-in device whose file vanishes while its target is in use: the image file leaves the plug-in's image
// folder and the device list is scanned again. The session on it goes on without a crash and logs out, the
// server stops in order, and the other disk serves throughout.
TEST_F(Faults, APlugInDeviceWhoseFileVanishesWhileInUse)
{
    ASSERT_TRUE(loadPellmar(target, dir.path("pellmar")));
    const std::string image = dir.path("pellmar/images/vanish.img");
    std::string error;
    ASSERT_TRUE(makeImage(image, "4M", error)) << error;
    const std::string name = addImageDisk(target, "Pellmar5", image);
    ASSERT_FALSE(name.empty());

    Initiator ini(20000);
    ini.initiatorName = "iqn.2025-01.test:vanishing-plugin-device";
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login(name, r2tOnlyKeys())) << ini.error();
    const std::vector<uint8_t> data = pattern(4096, 99);
    ASSERT_EQ(writeBlocks(ini, 16, data), 0);

    std::filesystem::remove(image);
    target.server().refreshDeviceList(false);

    // Commands on the vanished device are answered one way or the other; none ends the connection.
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> back;
        EXPECT_NE(readBlocks(ini, 16, 8, back), -1);
        EXPECT_NE(writeBlocks(ini, 24, data), -1);
    }
    EXPECT_TRUE(ini.logout()) << ini.error();
    ini.close();
    ASSERT_TRUE(waitIdle(target));
    expectServing("after a plug-in device vanished", 256);
    target.server().refreshDeviceList(false);
    EXPECT_TRUE(target.stop());
}

// A connection whose reception ended at a Logout that waits behind an unfinished write: the server's stop
// asks for a logout, and when none comes in time the connection ends, so the stop completes.
TEST_F(Faults, AStopEndsAConnectionWaitingBehindItsLogout)
{
    Initiator ini(20000);
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login(ramTarget, r2tOnlyKeys())) << ini.error();
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 64, 8);
    ASSERT_TRUE(ini.sendPdu(test::buildScsiCommand(ini.nextItt++, ini.cmdSn++, ini.expStatSn, cdb, 4096, false, true)));
    ASSERT_TRUE(recvUntil(ini, OP_R2T));
    ASSERT_TRUE(ini.sendPdu(test::buildLogout(ini.nextItt++, ini.cmdSn++, ini.expStatSn, 0, false)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(target.stop()) << "the stop left the connection behind its Logout";
    EXPECT_TRUE(ini.waitClosed(15000));
}

// A non-immediate Logout queued behind a write whose solicited data comes after it: the Logout is answered
// (the engine stops reading at a Logout, so the write is not) and the connection ends, whatever the
// initiator sends after it.
TEST_F(Faults, ALogoutQueuedBehindAWriteWaitingForItsDataIsAnswered)
{
    Initiator ini(20000);
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login(ramTarget, r2tOnlyKeys())) << ini.error();
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, 64, 8);
    const uint32_t itt = ini.nextItt++;
    ASSERT_TRUE(ini.sendPdu(test::buildScsiCommand(itt, ini.cmdSn++, ini.expStatSn, cdb, 4096, false, true)));
    Pdu r2t;
    for (int i = 0; i < 100 && r2t.opcode() != OP_R2T; ++i)
        ASSERT_TRUE(ini.recvPdu(r2t));
    ASSERT_EQ(r2t.opcode(), OP_R2T);
    ASSERT_TRUE(ini.sendPdu(test::buildLogout(ini.nextItt++, ini.cmdSn++, ini.expStatSn, 0, false)));
    Pdu out;
    out.bhs[0] = 0x05;
    out.bhs[1] = 0x80;
    out.setU32(16, itt);
    out.setU32(20, r2t.u32(20));
    out.setU32(28, ini.expStatSn);
    out.bhs[6] = 0x10;
    out.data.assign(4096, 0x11);
    ini.sendPdu(out);   // may meet a connection that is already closing
    Pdu rsp;
    bool gotLogout = false;
    for (int i = 0; i < 10 && !gotLogout && ini.recvPdu(rsp); ++i)
        gotLogout = rsp.opcode() == 0x26;
    EXPECT_TRUE(gotLogout) << "the Logout behind the write was never answered";
    EXPECT_TRUE(ini.waitClosed(15000));
    ini.close();
    EXPECT_TRUE(waitIdle(target));
    expectServing("after the Logout behind a write", 128);
}

} // namespace
} // namespace vantrell::load
