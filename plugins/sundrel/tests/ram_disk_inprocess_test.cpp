// End to end with the engine in this process: RAM disks of Sundrel.so served on 127.0.0.1 and used by
// libiscsi: data across the disk's memory parts, refused ranges, the pre-formatted volume read back over
// the wire, and the INQUIRY identity.
#include "inprocess_target.h"
#include "ram_disk_iscsi.h"

#include <filesystem>

using namespace vantrell::test;
using namespace sundrel_e2e;

namespace {

// Loads the plugin into an engine inside the test process, adds one plain and one formatted 16 MB
// disk, and only then starts serving. Each test gets fresh disks, builds its address from the
// running target's port and reaches the disk through an iSCSI session like a remote client.
class RamDiskInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(target.loadSundrel()) << target.error();
        plainName = target.addRamDisk("RamDrive0", 16);
        formattedName = target.addRamDisk("RamDrive1", 16, {{"format", "yes"}});
        ASSERT_FALSE(plainName.empty()) << target.error();
        ASSERT_FALSE(formattedName.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
        char pattern[] = "/tmp/sundrel-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        EXPECT_TRUE(target.stop()) << target.error();
        // The folder name is set last in SetUp, so it is still empty when an earlier step failed
        // and there is nothing to remove.
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
    std::string url(const std::string& name) const
    {
        // The port is read at each call, so this belongs after target.start(); the trailing 0 is
        // the LUN.
        return "iscsi://127.0.0.1:" + std::to_string(target.port()) + "/" + name + "/0";
    }

    InProcessTarget target;
    std::string plainName;
    std::string formattedName;
    std::string folder;
};

}  // namespace

TEST_F(RamDiskInProcess, DataAcrossTheDiskAndRefusedRanges)
{
    checkDataAndRanges(url(plainName));
}

TEST_F(RamDiskInProcess, PreFormattedVolumePassesTheFatTools)
{
    checkFormattedVolume(url(formattedName), folder);
}

TEST_F(RamDiskInProcess, IdentityAndCapacity)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url(plainName))) << initiator.error();
    scsi_task* task = iscsi_inquiry_sync(initiator.iscsi, 0, 0, 0, 96);
    ASSERT_NE(task, nullptr) << initiator.error();
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    // The identity text ends at byte 36: offset 8 plus 8 bytes of vendor, 16 of product and 4 of
    // revision, each padded with spaces.
    ASSERT_GE(task->datain.size, 36);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(task->datain.data + 8), 28), "KELVOR  RAM DISK 16 MB  0001");
    scsi_free_scsi_task(task);
    task = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr) << initiator.error();
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* rc = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(rc, nullptr);
    // READ CAPACITY returns the last sector's number, not the count: 32768 - 1.
    EXPECT_EQ(rc->lba, 32767u);
    scsi_free_scsi_task(task);
}
