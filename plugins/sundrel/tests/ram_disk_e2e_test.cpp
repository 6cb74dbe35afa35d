// End to end: a pre-formatted RAM disk exported by the service through Sundrel.so, used by an iSCSI
// initiator on 127.0.0.1: identity and capacity, data across the disk's memory parts, refused ranges,
// and a volume that the FAT tools accept when read back over the wire.
#include "ram_disk_iscsi.h"
#include "service_test_fixture.h"

using namespace vantrell::test;
using namespace sundrel_e2e;

namespace {

const char kTarget[] = "iqn.2003-06.test.vantrell:ramdisk";

class RamDiskService : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\naddplugin -module:\"Sundrel.so\" "
                         "-symlink:\"RamDrive\" -type:\"RAM disk\"\n";
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(options));
        ControlReply added =
            control.command("add RamDrive0 " + std::string(kTarget) + " -size:\"16\" -format:\"yes\"");
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        url = targetUrl(kTarget);
    }

    std::string url;
};

}  // namespace

TEST_F(RamDiskService, IdentityAndCapacity)
{
    Output inquiry = run("iscsi-inq " + shellWord(url));
    ASSERT_EQ(inquiry.status, 0) << inquiry.text << service.log();
    EXPECT_NE(inquiry.text.find("KELVOR"), std::string::npos) << inquiry.text;
    EXPECT_NE(inquiry.text.find("RAM DISK 16 MB"), std::string::npos) << inquiry.text;

    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << initiator.error() << service.log();
    scsi_task* task = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr) << initiator.error();
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* rc = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->lba, 32767u);
    EXPECT_EQ(rc->block_size, 512u);
    scsi_free_scsi_task(task);
}

TEST_F(RamDiskService, DataAcrossTheDiskAndRefusedRanges)
{
    checkDataAndRanges(url);
    EXPECT_TRUE(service.running());
}

TEST_F(RamDiskService, PreFormattedVolumePassesTheFatTools)
{
    checkFormattedVolume(url, folder.path());
}
