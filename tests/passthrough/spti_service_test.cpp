// End to end through the service program: pass-through devices of a fake SCSI device description
// (VANTRELL_SCSI_FAKE) exported with the control command `add` and driven with libiscsi; and the host's
// own calls refusing a path that is not a device. No device of the host is opened.
#include "iscsi_session.h"
#include "service_test_fixture.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace vantrell::test;

namespace {

const char kCdTarget[] = "iqn.2003-06.test.vantrell:spti-cd";
const char kDiskTarget[] = "iqn.2003-06.test.vantrell:spti-disk";

// Plain connect and login: the drive has no medium, so the full connect's TEST UNIT READY fails.
struct Initiator : IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:spti-initiator", Login::Plain);
    }
};

class SptiService : public ServiceTest {
protected:
    // ServiceProcess sets these variables in the child after its own empty VANTRELL_SCSI_DEVICES,
    // so an entry of that name given here replaces that default.
    void start(const std::map<std::string, std::string>& environment)
    {
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n";
        options.environment = environment;
        startAndLogIn(options);
    }
    void startWithFakeDevices()
    {
        // The device file has to exist before the start, because its path reaches the service
        // through the environment of the new process. The tests below expect values taken from
        // these lines: address=1,0,2,0 comes back as adapter 1, bus 0, target 2 and LUN 0, and
        // failopcode=0x35 is the opcode of SYNCHRONIZE CACHE (10).
        folder.write("devices.txt",
                     "# fake devices for the pass-through end-to-end test\n"
                     "path=/dev/fake-sr0 kind=cd medium=no vendor=VANTRELL product=FAKE_DVD_RW address=1,0,2,0 "
                     "maxkb=512 segments=129 write=0x12\n"
                     "path=/dev/fake-sda kind=disk address=0,0,0,0 maxkb=512 segments=129 blocks=2048 failopcode=0x35\n");
        start({{"VANTRELL_SCSI_FAKE", folder.file("devices.txt")}});
    }
    std::string url(const char* target) const { return targetUrl(target); }

};

TEST_F(SptiService, AddedDriveDescribesItselfAndPassesNoMediumSense)
{
    startWithFakeDevices();
    ControlReply added = control.command("add /dev/fake-sr0 " + std::string(kCdTarget));
    ASSERT_EQ(added.status, 200) << added.raw << service.log();
    EXPECT_EQ(added.value("DeviceType"), "CD/DVD");
    EXPECT_EQ(added.value("ScsiAdapter"), "1");
    EXPECT_EQ(added.value("ScsiBus"), "0");
    EXPECT_EQ(added.value("ScsiTarget"), "2");
    EXPECT_EQ(added.value("ScsiLun"), "0");
    EXPECT_EQ(added.value("BurnerFlags"), "0x3");
    EXPECT_EQ(added.value("TargetName"), kCdTarget);

    Initiator initiator;
    // The error text is read only when a context exists, since connect can fail before it has made
    // one.
    ASSERT_TRUE(initiator.connect(url(kCdTarget))) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "")
                                                   << service.log();
    // The plain login sent no TEST UNIT READY, so this one is the test's own. A null task means
    // that no result came back at all, hence the assertion before the fields are read.
    scsi_task* task = iscsi_testunitready_sync(initiator.iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_NOT_READY);
    // libiscsi joins both sense bytes in ascq: ASC 0x3a in the high byte and ASCQ 0x00 in the low
    // one, which is "medium not present".
    EXPECT_EQ(task->sense.ascq, 0x3a00);
    scsi_free_scsi_task(task);
}

TEST_F(SptiService, DiskDataAndFailingIoctl)
{
    startWithFakeDevices();
    ControlReply added = control.command("add /dev/fake-sda " + std::string(kDiskTarget));
    ASSERT_EQ(added.status, 200) << added.raw << service.log();
    EXPECT_EQ(added.value("DeviceType"), "Disk");

    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url(kDiskTarget))) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "")
                                                     << service.log();
    std::vector<unsigned char> data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31 + 7);
    scsi_task* task = iscsi_write10_sync(initiator.iscsi, 0, 8, data.data(), uint32_t(data.size()), 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_GOOD);
    scsi_free_scsi_task(task);
    task = iscsi_read10_sync(initiator.iscsi, 0, 8, uint32_t(data.size()), 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    ASSERT_EQ(task->datain.size, int(data.size()));
    EXPECT_EQ(0, std::memcmp(task->datain.data, data.data(), data.size()));
    scsi_free_scsi_task(task);

    // The adapter takes 512 KiB per command (SG_IO cannot pass more): that much is read, more is refused
    // before it reaches the device.
    task = iscsi_read10_sync(initiator.iscsi, 0, 0, 512 * 1024, 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_GOOD);
    EXPECT_EQ(task->datain.size, 512 * 1024);
    scsi_free_scsi_task(task);
    task = iscsi_read10_sync(initiator.iscsi, 0, 0, 512 * 1024 + 512, 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(task->sense.ascq, 0x2400);
    scsi_free_scsi_task(task);

    task = iscsi_synchronizecache10_sync(initiator.iscsi, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(task->sense.ascq, 0x3e01);
    scsi_free_scsi_task(task);
}

// The host's calls, with no candidate for discovery: paths that are no SCSI device are refused by `add`.
TEST_F(SptiService, AddRefusesPathsThatAreNoDevice)
{
    start({{"VANTRELL_SCSI_DEVICES", ""}});
    folder.write("plain", "not a device\n");
    // Only "plain" is written; "missing" is just a name in the same folder, so the loop covers an
    // existing file and an absent one.
    const std::string plain = folder.file("plain"), missing = folder.file("missing");
    for (const std::string& path : {plain, missing}) {
        ControlReply reply = control.command("add \"" + path + "\"");
        EXPECT_NE(reply.status, 200) << reply.raw;
        // The text is searched in the raw reply, so it does not matter in which part of the reply
        // the service puts it.
        EXPECT_NE(reply.raw.find("Device test failed for '" + path + "'."), std::string::npos) << reply.raw;
    }
    // The log is written by another process, so the check waits for the line for a bounded time
    // instead of reading the log once.
    EXPECT_TRUE(service.waitForLog("Cannot open the device: ")) << service.log();
}

}  // namespace
