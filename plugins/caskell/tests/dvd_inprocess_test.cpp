// End to end inside this process: the engine's server on 127.0.0.1 serves an ISO image through the
// real Caskell.so, loaded by the service's plug-in host, and libiscsi reads it back.
#include "image_fixtures.h"
#include "inprocess_target.h"
#include "iscsi_session.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <string>
#include <vector>

using vantrell::test::InProcessTarget;
using vantrell::test::IscsiSession;

namespace {

constexpr uint32_t kSectors = 80;

class DvdInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir.file("disc.iso");
        caskell_test::writeSectors(image, kSectors);
        ASSERT_TRUE(target.loadPlugin("Caskell", "Caskell.so", "Virtual DVD", {{"loglevel", "1"}})) << target.error();
        // An `add` of a virtual DVD on the ISO image.
        targetName = target.addDevice("Caskell0", {{"file", image}, {"type", "iso"}});
        ASSERT_FALSE(targetName.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
        url = "iscsi://127.0.0.1:" + std::to_string(target.port()) + "/" + targetName + "/0";
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    caskell_test::TempDir dir;
    InProcessTarget target;
    std::string image;
    std::string targetName;
    std::string url;
};

// Connects and logs in without the full connect's TEST UNIT READY: the drive reports its medium
// change as NOT READY, which that TEST UNIT READY would take as a failure.
struct Initiator : IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:dvd-initiator", Login::Plain);
    }
};

scsi_task* read10(iscsi_context* iscsi, uint32_t lba, uint32_t sectors)
{
    return iscsi_read10_sync(iscsi, 0, lba, sectors * 2048, 2048, 0, 0, 0, 0, 0);
}

TEST_F(DvdInProcess, ReadsTheImageBytesThroughIscsi)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "");

    // The medium change after the open is reported once, as NOT READY / 0x28.
    scsi_task* task = iscsi_testunitready_sync(initiator.iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_NOT_READY);
    EXPECT_EQ(task->sense.ascq, 0x2800);
    scsi_free_scsi_task(task);
    task = iscsi_testunitready_sync(initiator.iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_GOOD);
    scsi_free_scsi_task(task);

    task = read10(initiator.iscsi, 0, kSectors);
    ASSERT_NE(task, nullptr) << iscsi_get_error(initiator.iscsi);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    ASSERT_EQ(task->datain.size, static_cast<int>(kSectors * 2048));
    for (uint32_t s = 0; s < kSectors; ++s) {
        std::vector<uint8_t> got(task->datain.data + s * 2048, task->datain.data + (s + 1) * 2048);
        ASSERT_EQ(got, caskell_test::sectorData(s)) << "sector " << s;
    }
    scsi_free_scsi_task(task);

    task = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(capacity, nullptr);
    EXPECT_EQ(capacity->lba, kSectors - 1);
    EXPECT_EQ(capacity->block_size, 2048u);
    scsi_free_scsi_task(task);

    task = iscsi_inquiry_sync(initiator.iscsi, 0, 0, 0, 96);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* inquiry = static_cast<scsi_inquiry_standard*>(scsi_datain_unmarshall(task));
    ASSERT_NE(inquiry, nullptr);
    EXPECT_EQ(inquiry->device_type, 5);
    EXPECT_EQ(inquiry->rmb, 1);
    scsi_free_scsi_task(task);

    task = read10(initiator.iscsi, kSectors, 1);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    scsi_free_scsi_task(task);
}

}  // namespace
