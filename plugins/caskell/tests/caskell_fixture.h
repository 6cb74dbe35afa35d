// Caskell.so loaded through dlopen, with image files written by the test.
#pragma once

#include "image_fixtures.h"
#include "plugin_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace caskell_test {

using Options = std::vector<std::pair<std::string, std::string>>;

// Loads the plugin for each test, opens devices on image files in a temporary folder and sends
// SCSI requests to them. create keeps the handle of a successful open in opened and TearDown
// closes what is listed there, so a test that closes a handle itself must take it off the list.
// openIso builds on create and send, and the free functions check the status, sense and big-endian
// fields of a finished request.
class CaskellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(library.load("Caskell.so")) << library.error();
        // Level 1: errors only, so the test output stays short.
        ASSERT_EQ(library.init({{"loglevel", "1"}}), STATUS_SUCCESS);
    }
    // Runs before the fixture's members are destroyed, so the handles are closed while library and
    // dir still exist.
    void TearDown() override
    {
        for (SSC_HANDLE h : opened)
            library.Close(h);
    }

    // A device name no other test uses.
    std::string deviceName(const std::string& suffix = "") const
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("Caskell.") + info->test_suite_name() + "." + info->name() + suffix;
    }

    NTSTATUS create(SSC_HANDLE& handle, const Options& options, const std::string& suffix = "")
    {
        handle = 0;
        NTSTATUS status = library.create(&handle, deviceName(suffix).c_str(), options);
        if (status == STATUS_SUCCESS)
            opened.push_back(handle);
        return status;
    }

    // Opens an ISO of `sectors` patterned sectors; the first media-changed report is consumed when
    // ready is set.
    SSC_HANDLE openIso(uint64_t sectors, bool ready = true)
    {
        // The number of open handles names both the file and the device, so a second call in one
        // test uses disc1.iso and a device name ending in 1.
        std::string path = dir.file("disc" + std::to_string(opened.size()) + ".iso");
        writeSectors(path, sectors);
        SSC_HANDLE handle = 0;
        EXPECT_EQ(create(handle, {{"file", path}}, std::to_string(opened.size())), STATUS_SUCCESS);
        if (ready && handle != 0)
            send(handle, {0x00}, 0);
        return handle;
    }

    std::unique_ptr<TestRequest> send(SSC_HANDLE handle, std::initializer_list<uint8_t> cdb, uint32_t transfer)
    {
        auto request = std::make_unique<TestRequest>(cdb, transfer);
        // Only the return value of the dispatch is checked; the SCSI outcome stays in the block
        // for the caller, so a refused command passes here.
        EXPECT_EQ(request->send(library, handle), STATUS_SUCCESS);
        return request;
    }

    PluginLibrary library;
    TempDir dir;
    std::vector<SSC_HANDLE> opened;
};

inline void expectGood(const TestRequest& r, uint32_t transfer)
{
    EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_GOOD);
    EXPECT_EQ(r.block.SscStatus, SSC_STATUS_SUCCESS);
    EXPECT_EQ(r.block.TransferLength, transfer);
}

inline void expectCheck(const TestRequest& r, uint8_t key, uint8_t asc)
{
    EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_CHECK_CONDITION);
    // The sense-valid bit is required, so this fits only requests sent with autosense.
    EXPECT_EQ(r.block.SscStatus, SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID);
    EXPECT_EQ(r.block.TransferLength, 0u);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[7], 10);
    EXPECT_EQ(r.senseKey(), key);
    EXPECT_EQ(r.asc(), asc);
}

inline uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before the shift, because 0x80 << 24 does not fit a signed int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace caskell_test
