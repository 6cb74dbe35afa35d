// End to end inside this process: pass-through devices of the fake SCSI boundary found by discovery,
// exported by the engine's server on 127.0.0.1, and driven with libiscsi. No device of the host is opened.
#include "inprocess_target.h"
#include "iscsi_session.h"

#include "device.h"
#include "platform/testing/scsi_fake.h"
#include "server.h"
#include "sptidevice.h"
#include "target.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstring>
#include <string>
#include <vector>

using vantrell::test::InProcessTarget;
using vantrell::test::IscsiSession;

namespace {

// Puts a fake SCSI system beneath the real discovery and server code and exports one CD drive and
// one disk from it, so tests can compare what the initiator sees with what the fake holds.
class SptiInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // The drive has no medium, and the disk has 4096 blocks and fails opcode 0x35, SYNCHRONIZE
        // CACHE (10); the tests below depend on each of these. Underscores in the product name
        // come back as spaces in the INQUIRY text.
        for (const char* line : {
                 "path=/dev/fake-sr0 kind=cd medium=no vendor=VANTRELL product=FAKE_DVD_RW revision=2.0 "
                 "address=1,0,0,0 maxkb=512 segments=129 write=0x12",
                 "path=/dev/fake-sda kind=disk address=0,0,0,0 maxkb=512 segments=129 blocks=4096 failopcode=0x35",
             }) {
            ASSERT_TRUE(fake.addDescription(line, error)) << error;
        }
        // The fake must be in place before the probe is installed and the list refreshed, so that
        // discovery finds its devices.
        platform::setScsiSystem(&fake);
        iScsiSptiDevice::installProbe(target.server());
        target.server().refreshDeviceList(true);
        // Exactly the two described devices may be listed; a third would mean that discovery had
        // looked elsewhere.
        ASSERT_EQ(target.server().devices().count(), 2);
        cdTarget = exportDevice("/dev/fake-sr0");
        diskTarget = exportDevice("/dev/fake-sda");
        ASSERT_FALSE(cdTarget.empty());
        ASSERT_FALSE(diskTarget.empty());
        ASSERT_TRUE(target.start()) << target.error();
    }
    void TearDown() override
    {
        // The order matters: the server stops first, then the devices are closed, and only then
        // must the fake count no open descriptors. The fake is detached last, as closing still
        // needs it.
        EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop";
        target.server().closeAllDevices();
        EXPECT_EQ(fake.liveDescriptors(), 0);
        platform::setScsiSystem(nullptr);
    }

    // What `add` does for a listed device: a target that opens it; the target's name.
    std::string exportDevice(const char* name)
    {
        // Returns an empty string if the device is not listed or the target cannot open it; in the
        // second case the new target is deleted again. The name is copied into the result while
        // the server lock is still held.
        iScsiServer& server = target.server();
        iScsiDevice* device = server.findDevice(name);
        if (!device)
            return "";
        auto* t = new iScsiTarget(&server, nullptr);
        LockGuard guard(server.lock());
        if (!t->open(device)) {
            delete t;
            return "";
        }
        return t->name().text();
    }
    std::string url(const std::string& name) const
    {
        return "iscsi://127.0.0.1:" + std::to_string(target.port()) + "/" + name + "/0";
    }

    // Declared before the target so that it is destroyed after it, since members go in reverse
    // order.
    platform::FakeScsiSystem fake;
    InProcessTarget target;
    std::string cdTarget, diskTarget;
};

// Plain connect and login: the drive has no medium, so the full connect's TEST UNIT READY fails.
struct Initiator : IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:spti-initiator", Login::Plain);
    }
};

TEST_F(SptiInProcess, DiscoveredDriveDescribesItselfAndPassesNoMediumSense)
{
    iScsiDevice* cd = target.server().findDevice("/dev/fake-sr0");
    ASSERT_NE(cd, nullptr);
    List pairs;
    String message;
    cd->describe(pairs, message);
    auto value = [&](const char* name) {
        NameValue* p = findPair(pairs, name);
        return std::string(p ? p->m_value.text() : "<none>");
    };
    EXPECT_EQ(value("DeviceType"), "CD/DVD");
    EXPECT_EQ(value("ScsiAdapter"), "1");
    EXPECT_EQ(value("ScsiBus"), "0");
    EXPECT_EQ(value("ScsiTarget"), "0");
    EXPECT_EQ(value("ScsiLun"), "0");
    EXPECT_EQ(value("BurnerFlags"), "0x3");
    EXPECT_EQ(value("ScsiInquiry"), "VANTRELL FAKE DVD RW 2.0");

    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url(cdTarget))) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "");
    scsi_task* task = iscsi_testunitready_sync(initiator.iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_NOT_READY);
    // libiscsi keeps both sense bytes in this one field: 0x3a00 is ASC 3Ah with ASCQ 00h, medium
    // not present.
    EXPECT_EQ(task->sense.ascq, 0x3a00);
    scsi_free_scsi_task(task);

    // INQUIRY has to succeed without a medium, so the same session that just got NOT READY must
    // now get GOOD.
    task = iscsi_inquiry_sync(initiator.iscsi, 0, 0, 0, 96);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* inquiry = static_cast<scsi_inquiry_standard*>(scsi_datain_unmarshall(task));
    ASSERT_NE(inquiry, nullptr);
    EXPECT_EQ(inquiry->device_type, SCSI_INQUIRY_PERIPHERAL_DEVICE_TYPE_MMC);
    EXPECT_STREQ(inquiry->vendor_identification, "VANTRELL");
    // The unmarshalled inquiry data belongs to the task, so it is read before the task is freed.
    scsi_free_scsi_task(task);
}

// libiscsi's own tool logs in, gets past the drive's "no medium" and shows the device's INQUIRY data.
TEST_F(SptiInProcess, IscsiInqShowsTheDriveWithoutMedium)
{
    std::string output;
    // Exit status 0 shows that the tool carried on after the drive's NOT READY; the text checks
    // then show that the fake's own strings came through.
    ASSERT_EQ(vantrell::test::runProgram({"iscsi-inq", url(cdTarget)}, output), 0) << output;
    EXPECT_NE(output.find("Peripheral Device Type:MMC"), std::string::npos) << output;
    EXPECT_NE(output.find("Removable:1"), std::string::npos) << output;
    EXPECT_NE(output.find("Vendor:VANTRELL"), std::string::npos) << output;
    EXPECT_NE(output.find("Product:FAKE DVD RW"), std::string::npos) << output;
}

TEST_F(SptiInProcess, DiskDataGoesThroughToTheDevice)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url(diskTarget))) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "");
    scsi_task* task = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(capacity, nullptr);
    // READ CAPACITY gives the address of the last block, not the count, so 4096 blocks read as
    // 4095.
    EXPECT_EQ(capacity->lba, 4095u);
    EXPECT_EQ(capacity->block_size, 512u);
    scsi_free_scsi_task(task);

    // 256 KiB: more than one Data-Out burst and Data-In PDU.
    std::vector<unsigned char> data(256 * 1024);
    // i * 13 alone repeats every 256 bytes and would make all blocks equal. Adding i / 512 shifts
    // each block by one: byte 512 is 6656 + 1, stored as 1, where byte 0 is 0. Swapped neighbours
    // are therefore noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + i / 512);
    // 256 KiB are 512 blocks, so the write covers blocks 100 to 611.
    task = iscsi_write10_sync(initiator.iscsi, 0, 100, data.data(), uint32_t(data.size()), 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_GOOD) << iscsi_get_error(initiator.iscsi);
    scsi_free_scsi_task(task);
    // Looks at the fake's medium directly, at byte 100 * 512 = 51200, so a write and a read that
    // are wrong in the same way cannot hide each other.
    std::vector<uint8_t> medium = fake.medium("/dev/fake-sda");
    ASSERT_EQ(medium.size(), 4096u * 512);
    EXPECT_EQ(0, std::memcmp(medium.data() + 100 * 512, data.data(), data.size()));

    task = iscsi_read10_sync(initiator.iscsi, 0, 100, uint32_t(data.size()), 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    // The size is asserted first, because the comparison below reads data.size() bytes from the
    // received buffer.
    ASSERT_EQ(task->datain.size, int(data.size()));
    EXPECT_EQ(0, std::memcmp(task->datain.data, data.data(), data.size()));
    scsi_free_scsi_task(task);

    // Past the end: the device's own ILLEGAL REQUEST / LBA OUT OF RANGE.
    task = iscsi_read10_sync(initiator.iscsi, 0, 4095, 1024, 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(task->sense.ascq, 0x2100);
    scsi_free_scsi_task(task);
}

TEST_F(SptiInProcess, FailingIoctlBecomesCheckCondition)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url(diskTarget))) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "");
    // Sends opcode 0x35, the one the disk was described to fail.
    scsi_task* task = iscsi_synchronizecache10_sync(initiator.iscsi, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    // ASC 3Eh with ASCQ 01h, logical unit failure: the failed call reaches the initiator as sense
    // data and not as a dropped connection.
    EXPECT_EQ(task->sense.ascq, 0x3e01);
    scsi_free_scsi_task(task);
    // The session goes on.
    task = iscsi_testunitready_sync(initiator.iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_GOOD);
    scsi_free_scsi_task(task);
}

}  // namespace
