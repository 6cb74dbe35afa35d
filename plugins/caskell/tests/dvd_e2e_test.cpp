// End to end: an ISO image exported by the service through Caskell.so over the control port, read
// by an iSCSI initiator on 127.0.0.1.
#include "control_client.h"
#include "iscsi_session.h"
#include "image_fixtures.h"
#include "service_process.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <string>
#include <vector>

using namespace vantrell::test;

namespace {

const char kTarget[] = "iqn.2003-06.test.vantrell:dvd";
constexpr uint32_t kSectors = 80;

// Connects and logs in without the full connect's TEST UNIT READY: the drive reports its medium
// change as NOT READY, which that TEST UNIT READY would take as a failure.
struct Initiator : IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:dvd-initiator", Login::Plain);
    }
};

class DvdService : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = folder.file("disc.iso");
        caskell_test::writeSectors(image, kSectors);
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\naddplugin -module:\"Caskell.so\" "
                         "-symlink:\"Caskell\" -type:\"Virtual DVD\"\n";
        ASSERT_TRUE(service.start(options)) << service.log();
        ASSERT_TRUE(control.connect(service.controlPort()));
        control.readBanner();
        ASSERT_EQ(control.command("login").status, 200);
        ControlReply added =
            control.command("add Caskell3 " + std::string(kTarget) + " -file:\"" + image + "\" -type:\"iso\"");
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        url = "iscsi://127.0.0.1:" + std::to_string(service.port()) + "/" + kTarget + "/0";
    }
    void TearDown() override
    {
        control.close();
        if (service.running()) {
            EXPECT_EQ(service.stop(), 0) << service.log();
        }
    }

    TempFolder folder;
    ServiceProcess service{folder};
    ControlClient control;
    std::string image;
    std::string url;
};

scsi_task* read10(iscsi_context* iscsi, uint32_t lba, uint32_t sectors)
{
    return iscsi_read10_sync(iscsi, 0, lba, sectors * 2048, 2048, 0, 0, 0, 0, 0);
}

}  // namespace

TEST_F(DvdService, ReadsTheImageBytes)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "") << service.log();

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

    task = read10(initiator.iscsi, kSectors, 1);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    scsi_free_scsi_task(task);
}
