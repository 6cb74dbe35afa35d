// The service program under load: SIGINT while initiators write and read on a RAM disk and an image-file
// disk stops it in order (exit status 0 within its limit, every client's connection ended), and the service
// started again on the same image file holds every write it acknowledged before the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "load_support.h"
#include "service_process.h"

namespace vantrell::load {
namespace {

using test::ControlClient;
using test::ControlReply;
using test::Initiator;
using test::ServiceOptions;
using test::ServiceProcess;
using Clock = std::chrono::steady_clock;

const char kRamTarget[] = "iqn.2003-06.test.vantrell:load-ram";
const char kImageTarget[] = "iqn.2003-06.test.vantrell:load-image";

// Prepares the image file and the configuration but starts no service, so that a test can run two
// services in turn on the same image.
class ServiceFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration below names both folders, so they are made before any service starts.
        std::filesystem::create_directories(folder.file("images"));
        std::filesystem::create_directories(folder.file("sys"));
        image = folder.file("load.img");
        std::string error;
        ASSERT_TRUE(makeImage(image, "16M", error)) << error;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\n"
                         "addplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"\n"
                         "addplugin -module:\"Pellmar.so\" -symlink:\"Pellmar\" -type:\"Image file\" -imagedir:\"" +
                         folder.file("images") + "\" -sysfsroot:\"" + folder.file("sys") + "\"\n";
    }

    // Starts the service and adds the disks over the control port (the image-file disk always, the RAM
    // disk when asked).
    void startService(ServiceProcess& service, bool withRamDisk)
    {
        // A failed ASSERT leaves only this helper, not the test, so callers must check
        // HasFatalFailure afterwards.
        ASSERT_TRUE(service.start(options)) << service.log();
        ControlClient control;
        ASSERT_TRUE(control.connect(service.controlPort()));
        // The banner is taken off the connection first, so the next reply read belongs to the
        // login command.
        control.readBanner();
        ASSERT_EQ(control.command("login").status, 200);
        ControlReply added = control.command("add Pellmar2 " + std::string(kImageTarget) + " -file:\"" + image +
                                             "\" -clustered:\"yes\"");
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        if (withRamDisk) {
            added = control.command("add RamDrive0 " + std::string(kRamTarget) + " -size:\"16\" -clustered:\"yes\"");
            ASSERT_EQ(added.status, 200) << added.raw << service.log();
        }
    }

    test::TempFolder folder;
    ServiceOptions options;
    std::string image;
};

TEST_F(ServiceFaults, SigintUnderLoadStopsInOrderAndARestartKeepsEveryAcknowledgedWrite)
{
    constexpr int kRamClients = 8, kImageClients = 4;
    constexpr uint32_t kChunkBlocks = 8;
    // The 16 MiB image has 32768 blocks; split over 4 writers in chunks of 8 blocks, that is 1024
    // chunks of 4 KiB each.
    constexpr uint32_t kChunksPerWriter = 32768 / kImageClients / kChunkBlocks;
    // Ranges of different writers do not overlap: writer 1 starts at block 8192, and its chunk 2
    // is at 8192 + 16 = 8208.
    auto chunkLba = [](int writer, uint32_t k) { return uint32_t(writer) * kChunksPerWriter * kChunkBlocks + k * kChunkBlocks; };
    // The seed depends on writer and chunk, so a chunk landing in the wrong place is noticed.
    // Writer 2, chunk 3 uses seed 200014. The same call rebuilds the expected data after the
    // restart.
    auto chunkData = [](int writer, uint32_t k) { return pattern(kChunkBlocks * 512, uint32_t(writer) * 100000u + k + 11); };
    // Declared outside the inner block because the counts are needed after the first service is
    // gone. Each writer stores only its own element.
    std::atomic<uint32_t> acked[kImageClients] = {};

    {
        ServiceProcess service(folder);
        startService(service, true);
        if (HasFatalFailure())
            return;
        const int port = service.port();
        // Only clients that logged in count in running and ended; a failed login counts in
        // loginFailures alone, so the two can be compared below.
        std::atomic<int> running{0}, loginFailures{0}, mismatches{0}, ended{0};
        std::atomic<bool> giveUp{false};
        std::vector<std::thread> clients;
        // RAM disk: write a block, read it back.
        for (int c = 0; c < kRamClients; ++c)
            clients.emplace_back([&, c] {
                Initiator ini(20000);
                ini.initiatorName = "iqn.2025-01.test:ram-" + std::to_string(c);
                // These keys send each write through R2T and Data-Out, while the image writers
                // below use immediate data, so both write paths are under load at the stop.
                if (!ini.connect(uint16_t(port)) || !ini.login(kRamTarget, r2tOnlyKeys())) {
                    ++loginFailures;
                    return;
                }
                ++running;
                for (uint32_t k = 0; k < 100000 && !giveUp; ++k) {
                    // Each client cycles through its own 2048 blocks: client 1 with k = 257 writes
                    // at 2048 + 8 = 2056. When it comes back to a block the seed has grown by 256,
                    // so stale data differs.
                    const uint32_t lba = uint32_t(c) * 2048 + (k % 256) * 8;
                    const std::vector<uint8_t> data = pattern(4096, lba + k);
                    std::vector<uint8_t> back;
                    // A failed transfer just ends the loop, since losing the connection is what
                    // the stop is expected to cause.
                    if (writeBlocks(ini, lba, data) != 0 || readBlocks(ini, lba, 8, back) != 0)
                        break;
                    if (back != data)
                        ++mismatches;
                }
                ++ended;
            });
        // Image file: every writer its own range, chunk after chunk, each acknowledged one counted.
        for (int w = 0; w < kImageClients; ++w)
            clients.emplace_back([&, w] {
                Initiator ini(20000);
                ini.initiatorName = "iqn.2025-01.test:image-" + std::to_string(w);
                if (!ini.connect(uint16_t(port)) ||
                    !ini.login(kImageTarget, {{"ImmediateData", "Yes"}, {"MaxRecvDataSegmentLength", "8192"}})) {
                    ++loginFailures;
                    return;
                }
                ++running;
                for (uint32_t k = 0; k < kChunksPerWriter && !giveUp; ++k) {
                    if (writeBlocks(ini, chunkLba(w, k), chunkData(w, k), 4096) != 0)
                        break;
                    // Stored only after a good status. A writer stops at its first failure, so the
                    // count n means that chunks 0 to n - 1 were acknowledged without a gap.
                    acked[w] = k + 1;
                }
                ++ended;
            });
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        // True once every client has logged in or failed and each writer has 20 chunks
        // acknowledged. A writer that could not log in stays at 0, so the wait then runs to its
        // deadline.
        auto loaded = [&] {
            if (running + loginFailures < kRamClients + kImageClients)
                return false;
            for (auto& a : acked)
                if (a < 20)
                    return false;
            return true;
        };
        while (Clock::now() < deadline && !loaded())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(loginFailures, 0) << service.log();

        // giveUp is still false here, so clients go on sending while the service stops.
        EXPECT_EQ(service.stop(), 0) << "SIGINT under load: " << service.log();
        const auto endDeadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < endDeadline && ended < running)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ended, running) << "clients still connected after the service ended";
        // Set only after the check above, so that clients are seen to end without being told to.
        // It then releases those still looping, and the joins must finish before the locals they
        // refer to go away.
        giveUp = true;
        for (auto& t : clients)
            t.join();
        EXPECT_EQ(mismatches, 0);
    }

    // Started again on the same image file: every acknowledged chunk is there.
    ServiceProcess again(folder);
    startService(again, false);
    if (HasFatalFailure())
        return;
    Initiator ini(20000);
    ASSERT_TRUE(ini.connect(uint16_t(again.port())));
    ASSERT_TRUE(ini.login(kImageTarget)) << ini.error();
    for (int w = 0; w < kImageClients; ++w) {
        // Without this a writer with no acknowledged chunk would pass, as the loop below would
        // have nothing to check.
        EXPECT_GE(acked[w], 1u) << "writer " << w << " wrote nothing";
        // The chunk after the last acknowledged one is left out: its write may or may not have
        // reached the file.
        for (uint32_t k = 0; k < acked[w]; ++k) {
            std::vector<uint8_t> back;
            ASSERT_EQ(readBlocks(ini, chunkLba(w, k), kChunkBlocks, back), 0);
            ASSERT_EQ(back, chunkData(w, k)) << "writer " << w << ", acknowledged chunk " << k << " lost";
        }
    }
    EXPECT_TRUE(ini.logout()) << ini.error();
    ini.close();
    EXPECT_EQ(again.stop(), 0) << again.log();
}

} // namespace
} // namespace vantrell::load
