// Pass-through devices on the fake SCSI boundary: open and examination, limits, kept options, recorder
// flags, command execution, description and discovery. Only fake nodes and ordinary files are opened.
#include "sptidevice.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <string>
#include <unistd.h>

#include "enginepriv.h"
#include "list.h"
#include "log.h"
#include "platform/testing/scsi_fake.h"
#include "server.h"
#include "task.h"

namespace {

// Each test gets its own fake and server. The fake is installed through a global pointer before
// the test body runs, so devices opened there reach fake nodes and not the host. TearDown clears
// the pointer because the fake dies with the fixture.
class SptiTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setScsiSystem(&fake); }
    void TearDown() override { platform::setScsiSystem(nullptr); }

    void add(const std::string& line)
    {
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test goes on without the node.
        ASSERT_TRUE(fake.addDescription(line, error)) << error;
    }
    static std::string pair(iScsiDevice& device, const char* name)
    {
        List result;
        String message;
        device.describe(result, message);
        NameValue* p = findPair(result, name);
        return p ? p->m_value.text() : "<none>";
    }
    // Fills the CDB and, for a nonzero readLength, marks the task as a read and gives it a buffer.
    // Write tasks pass 0 and set up their own side by hand.
    static void prepare(iScsiTask& task, std::initializer_list<uint8_t> cdb, uint32_t readLength)
    {
        int i = 0;
        for (uint8_t b : cdb)
            task.m_cdb[i++] = b;
        if (readLength) {
            task.m_read = true;
            task.m_readLength = readLength;
            bufferAllocate(task.m_readData, readLength, 48, 0);
        }
    }
    static void expectSense(const iScsiTask& task, uint8_t key, uint8_t asc, uint8_t ascq)
    {
        // In fixed-format sense data the key is in the low four bits of byte 2, and the additional
        // code and its qualifier are in bytes 12 and 13. Status 2 is CHECK CONDITION, which tells
        // the initiator to look at them.
        EXPECT_EQ(task.m_scsiStatus, 2);
        EXPECT_EQ(task.m_sense[2] & 0x0f, key);
        EXPECT_EQ(task.m_sense[12], asc);
        EXPECT_EQ(task.m_sense[13], ascq);
    }

    // Members are destroyed in reverse order, so the fake outlives the server.
    platform::FakeScsiSystem fake;
    iScsiServer server{"none.conf"};
};

TEST(SptiTables, TypeNames)
{
    // The last case has a bit set above the five-bit type: 0x25 & 0x1f is 5, so it must be named
    // like type 5.
    const struct { uint8_t type; const char* name; } cases[] = {
        {0, "Disk"}, {1, "Tape"}, {4, "WORM"}, {5, "CD/DVD"}, {6, "Scanner"}, {9, "Network"},
        {10, "Defined by ASC IT8 (Graphic arts pre-press devices)"}, {11, "Defined by ASC IT8 (Graphic arts pre-press devices)"},
        {12, "Reserved"}, {30, "Reserved"}, {31, "Unknown"}, {0x25, "CD/DVD"}};
    for (const auto& c : cases)
        EXPECT_STREQ(iScsiSptiDevice::typeName(c.type), c.name) << int(c.type);
}

TEST(SptiTables, CdbLengthByGroup)
{
    // The group is the top three bits of the opcode, so 0x00 and 0x1f share group 0, and 0x60 and
    // 0x7f are the two ends of group 3. Length 0 means the group has no known length;
    // RefusedCommands shows what becomes of such commands.
    const struct { uint8_t opcode, length; } cases[] = {
        {0x00, 6}, {0x1f, 6}, {0x28, 10}, {0x5a, 10}, {0x60, 0}, {0x7f, 0}, {0x88, 16}, {0xa8, 12}, {0xc0, 0}, {0xff, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(iScsiSptiDevice::cdbLength(c.opcode), c.length) << int(c.opcode);
}

TEST_F(SptiTest, DriveWithoutMediumStillOpensExclusively)
{
    add("path=/dev/cd0 kind=cd medium=no maxkb=512 segments=128 address=2,0,1,0");
    iScsiSptiDevice device(&server, "/dev/cd0", nullptr);
    ASSERT_TRUE(device.open());
    EXPECT_EQ(device.type(), "CD/DVD");
    // On Linux, O_EXCL on a block device makes the open fail when the device is in use, for
    // example mounted. O_NONBLOCK lets a drive open without a medium.
    EXPECT_TRUE(fake.openFlags("/dev/cd0") & O_EXCL);
    EXPECT_TRUE(fake.openFlags("/dev/cd0") & O_NONBLOCK);
    // A second open only counts; the node stays open once.
    ASSERT_TRUE(device.open());
    EXPECT_EQ(fake.openCount("/dev/cd0"), 1);
    // The count goes from 2 to 1 here, so the descriptor stays; the next close releases it.
    device.close();
    EXPECT_EQ(fake.liveDescriptors(), 1);
    device.close();
    EXPECT_EQ(fake.liveDescriptors(), 0);
    device.close();   // closing a closed device does nothing
    // The count is unsigned, so one decrement too many would show as a huge number.
    EXPECT_EQ(device.openCount(), 0u);
}

TEST_F(SptiTest, OpenFailuresLeaveNothingOpen)
{
    // The three paths fail at different stages: the first after its node has been opened, the
    // second in the open call, and the third because the fake has no such node. The first is the
    // one that could leak a descriptor.
    add("path=/dev/fail-tur maxkb=512 failtur=1");
    add("path=/dev/denied openerror=13");
    for (const char* path : {"/dev/fail-tur", "/dev/denied", "/dev/missing"}) {
        iScsiSptiDevice device(&server, path, nullptr);
        EXPECT_FALSE(device.open()) << path;
        EXPECT_EQ(device.openCount(), 0u);
        EXPECT_EQ(fake.liveDescriptors(), 0) << path;
    }
}

TEST_F(SptiTest, TransferLimitAndAlignment)
{
    // The adapter's limit is also the largest command: SG_IO cannot pass more; the engine's bound of
    // 32 MiB caps it.
    const struct { const char* limits; bool opens; uint32_t maximum; uint32_t alignment; uint64_t command; } cases[] = {
        {"maxkb=64 segments=17 dmaalign=511", true, 65536, 0xfff, 65536},
        {"maxkb=64 segments=16", false, 0, 0, 0},                     // 61440 bytes < MinBufferSize
        {"maxkb=1024 segments=33 dmaalign=0x1fff", true, 131072, 0x1fff, 131072},
        {"maxkb=256 segments=0", true, 262144, 0xfff, 262144},       // 0 pages: unknown, not a wrap
        {"maxkb=0 segments=64", true, 65536, 0xfff, 65536},          // 0 bytes: the default limit
        {"", true, 65536, 0xfff, 65536},                             // no adapter description
        {"maxkb=16 segments=0", false, 0, 0, 0},                     // 16 KiB < MinBufferSize
        {"maxkb=65536 segments=0", true, 64u << 20, 0xfff, 32u << 20},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = "/dev/disk" + std::to_string(n++);
        add("path=" + path + " " + c.limits);
        iScsiSptiDevice device(&server, path.c_str(), nullptr);
        ASSERT_EQ(device.open(), c.opens) << c.limits;
        if (c.opens) {
            EXPECT_EQ(device.maxTransferLength(), c.maximum) << c.limits;
            EXPECT_EQ(device.alignmentMask(), c.alignment) << c.limits;
            EXPECT_EQ(device.maxCommandLength(), c.command) << c.limits;
            device.close();
        }
        EXPECT_EQ(fake.liveDescriptors(), 0) << c.limits;
    }
    // A smaller MinBufferSize lets the 61440-byte adapter through.
    server.settings().minBufferSize = 4096;
    server.settings().alignmentMask = 0;
    add("path=/dev/small maxkb=64 segments=16 dmaalign=3");
    iScsiSptiDevice device(&server, "/dev/small", nullptr);
    ASSERT_TRUE(device.open());
    EXPECT_EQ(device.maxTransferLength(), 61440u);
    EXPECT_EQ(device.alignmentMask(), 3u);
    device.close();
}

TEST_F(SptiTest, KeptOptionsAndTimeouts)
{
    add("path=/dev/d maxkb=512");
    // A time-out of 0 becomes 108000, 60 is raised to 120, and a value too large for 32 bits is
    // capped. The kept list holds the corrected numbers, not the given text, and leaves out
    // options such as share and sessions. Repeated time-outs all stay in the list, in order.
    const struct { std::vector<std::pair<const char*, const char*>> options; uint32_t timeout; const char* kept; } cases[] = {
        {{{"timeout", "0"}}, 108000, "timeout=108000;"},
        {{{"timeout", "60"}}, 120, "timeout=120;"},
        {{{"timeout", "500"}}, 500, "timeout=500;"},
        {{}, 108000, ""},
        {{{"share", "rw"}, {"clustered", "yes"}, {"sessions", "4"}}, 108000, "clustered=yes;"},
        // The last timeout given wins, and keeps winning on every open.
        {{{"timeout", "60"}, {"clustered", "no"}, {"timeout", "500"}}, 500, "timeout=120;clustered=no;timeout=500;"},
        {{{"timeout", "99999999999"}}, 4294967295u, "timeout=4294967295;"},
    };
    for (const auto& c : cases) {
        List options;
        for (const auto& [name, value] : c.options)
            appendPair(options, name, value);
        iScsiSptiDevice device(&server, "/dev/d", &options);
        // Reopening the same object must neither add options again nor let an earlier time-out
        // take over.
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(device.open());
            EXPECT_EQ(device.timeout(), c.timeout) << c.kept << " round " << round;
            std::string kept;
            for (NameValue* p : device.options().items<NameValue>())
                kept += std::string(p->m_name.text()) + "=" + p->m_value.text() + ";";
            EXPECT_EQ(kept, c.kept) << "round " << round;
            // The command time-out reaches SG_IO in milliseconds.
            iScsiTask task;
            prepare(task, {0x00}, 0);
            device.processCmd(&task);
            // The product is compared in 64 bits because the largest time-out times 1000 does not
            // fit in 32; that case must arrive as UINT32_MAX and not as a wrapped value. 108000
            // seconds become 108000000 and fit.
            EXPECT_EQ(fake.lastCall().timeoutMs, uint64_t(c.timeout) * 1000 > UINT32_MAX ? UINT32_MAX : c.timeout * 1000u);
            device.close();
        }
    }
}

TEST_F(SptiTest, BurnerFlags)
{
    // Flags are joined with OR. In the fourth case 0x1 | 0x5 stays 0x5, while a sum would give
    // 0x6, the value that dvdplusr has alone.
    const struct { const char* line; uint32_t flags; const char* pair; } cases[] = {
        {"kind=cd write=0x12", 0x3, "0x3"},             // CD-RW and DVD-R: combined, not added
        {"kind=cd write=0x01", 0x0, "<none>"},          // CD-R alone adds nothing
        {"kind=cd write=0x20", 0x4, "0x4"},
        {"kind=cd write=0x02 dvdplusrw=1", 0x5, "0x5"}, // 0x1 | 0x5
        {"kind=cd dvdplusr=1", 0x6, "0x6"},
        {"kind=cd write=0x32 dvdplusrw=1 dvdplusr=1", 0x7, "0x7"},
        {"kind=cd", 0x0, "<none>"},                     // a DVD-ROM reader
        {"kind=disk write=0x12", 0x0, "<none>"},        // not a CD/DVD device: no MODE SENSE asked
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = "/dev/sr" + std::to_string(n++);
        add("path=" + path + " maxkb=512 " + c.line);
        iScsiSptiDevice device(&server, path.c_str(), nullptr);
        ASSERT_TRUE(device.open()) << c.line;
        EXPECT_EQ(device.burnerFlags(), c.flags) << c.line;
        // When no flag is set the pair is left out of the description, not reported as 0x0.
        EXPECT_EQ(pair(device, "BurnerFlags"), c.pair) << c.line;
        device.close();
    }
}

TEST_F(SptiTest, DescriptionAfterOpen)
{
    // Fields in a description line are separated by spaces, so the product is written with an
    // underscore, which the inquiry text shows as a space. The address gives adapter, bus, target
    // and LUN in that order.
    add("path=/dev/sr0 kind=cd vendor=ACME product=DVD_RW revision=1.0 address=1,0,3,0 maxkb=512 write=0x12");
    add("path=/dev/noaddr kind=generic maxkb=512");
    iScsiSptiDevice cd(&server, "/dev/sr0", nullptr);
    ASSERT_TRUE(cd.open());
    EXPECT_EQ(pair(cd, "DeviceType"), "CD/DVD");
    EXPECT_EQ(pair(cd, "ScsiInquiry"), "ACME DVD RW 1.0");
    EXPECT_EQ(pair(cd, "ScsiAdapter"), "1");
    EXPECT_EQ(pair(cd, "ScsiBus"), "0");
    EXPECT_EQ(pair(cd, "ScsiTarget"), "3");
    EXPECT_EQ(pair(cd, "ScsiLun"), "0");
    EXPECT_EQ(pair(cd, "BurnerFlags"), "0x3");
    cd.close();

    iScsiSptiDevice scanner(&server, "/dev/noaddr", nullptr);
    ASSERT_TRUE(scanner.open());
    EXPECT_EQ(pair(scanner, "DeviceType"), "Scanner");
    // Without an address the pair must be missing; a value of 0 would look like a real adapter.
    EXPECT_EQ(pair(scanner, "ScsiAdapter"), "<none>");
    EXPECT_FALSE(scanner.scsiAddressKnown());
    scanner.close();
}

TEST_F(SptiTest, CommandsReachTheDevice)
{
    // The blocks below share one device and its medium, so their order matters: the read expects
    // what the write stored.
    add("path=/dev/sda maxkb=512 blocks=64");
    iScsiSptiDevice device(&server, "/dev/sda", nullptr);
    ASSERT_TRUE(device.open());
    {
        // WRITE(10) of 2 blocks at LBA 3, read back.
        iScsiTask task;
        // Bytes 2 to 5 hold the block address and bytes 7 and 8 the block count, both big-endian.
        // Two blocks of 512 bytes match the write length of 1024.
        prepare(task, {0x2a, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 0);
        task.m_write = true;
        task.m_writeLength = 1024;
        bufferAllocate(task.m_writeData, 1024, 48, 0);
        for (uint32_t i = 0; i < 1024; ++i)
            bufferData(task.m_writeData)[i] = uint8_t(i * 7);
        device.processCmd(&task);
        EXPECT_EQ(task.m_scsiStatus, 0);
        EXPECT_EQ(fake.lastCall().direction, SG_DXFER_TO_DEV);
        // Checks the medium itself at byte 5 of block 3, so a wrong offset cannot be hidden by a
        // read that makes the same mistake.
        EXPECT_EQ(fake.medium("/dev/sda")[3 * 512 + 5], uint8_t(5 * 7));
    }
    {
        iScsiTask task;
        prepare(task, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024);
        device.processCmd(&task);
        EXPECT_EQ(task.m_scsiStatus, 0);
        EXPECT_EQ(bufferSize(task.m_readData), 1024u);
        // The last byte shows that the whole transfer arrived: 1023 * 7 = 7161, which is 249 as a
        // byte.
        EXPECT_EQ(bufferData(task.m_readData)[1023], uint8_t(1023 * 7));
        EXPECT_EQ(fake.lastCall().cdbLength, 10);
    }
    {
        // The device sends fewer bytes than the initiator allowed: the read length says so.
        iScsiTask task;
        // The CDB asks for 36 bytes while the buffer has room for 255, so the buffer must shrink
        // to what was transferred.
        prepare(task, {0x12, 0, 0, 0, 36, 0}, 255);
        device.processCmd(&task);
        EXPECT_EQ(bufferSize(task.m_readData), 36u);
    }
    {
        // A SCSI error of the device goes to the initiator with the device's own sense.
        iScsiTask task;
        // Block 63 is the last of 64, so a read of two blocks runs one past the end.
        prepare(task, {0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024);
        device.processCmd(&task);
        expectSense(task, 5, 0x21, 0);
        EXPECT_EQ(task.m_senseLength, 18);
        // The buffer was allocated with 1024 bytes; it must be empty after the error so that none
        // of its contents pass for data.
        EXPECT_EQ(bufferSize(task.m_readData), 0u);
    }
    device.close();
}

TEST_F(SptiTest, RefusedCommands)
{
    add("path=/dev/cd kind=cd medium=no maxkb=512 failopcode=0xbe");
    iScsiSptiDevice device(&server, "/dev/cd", nullptr);
    ASSERT_TRUE(device.open());
    // Opcodes whose group has no CDB length go to the system with length 0, which refuses them.
    for (uint8_t opcode : {uint8_t(0x60), uint8_t(0x7f), uint8_t(0xc0), uint8_t(0xff), uint8_t(0xbe)}) {
        iScsiTask task;
        // 0xbe differs from the other opcodes: its group has a length, as 0xa8 shows in
        // CdbLengthByGroup, and it fails through failopcode. Both kinds of failed call must give
        // the same sense.
        prepare(task, {opcode}, 64);
        device.processCmd(&task);
        expectSense(task, 5, 0x3e, 0x01);
        EXPECT_EQ(bufferSize(task.m_readData), 0u);
    }
    {
        iScsiTask task;
        prepare(task, {0x00}, 0);
        device.processCmd(&task);
        expectSense(task, 2, 0x3a, 0x00);   // "no medium", unchanged
    }
    // Taken only now, because the commands above did reach the fake and were counted.
    const uint64_t before = fake.sgioCount();
    // The first three cases have a nonzero byte at different places in the LUN, so all eight bytes
    // matter and not just the second. The last has LUN 0 but is marked as both read and write,
    // since prepare has already set the read flag.
    const struct { uint8_t lun[8]; bool write; uint8_t asc; } refused[] = {
        {{0, 1, 0, 0, 0, 0, 0, 0}, false, 0x25},
        {{0, 0, 0, 1, 0, 0, 0, 0}, false, 0x25},
        {{0xc0, 0, 0, 0, 0, 0, 0, 0}, false, 0x25},
        {{0, 0, 0, 0, 0, 0, 0, 0}, true, 0x20},
    };
    for (const auto& r : refused) {
        iScsiTask task;
        prepare(task, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048);
        task.m_write = r.write;
        std::memcpy(task.m_lun, r.lun, 8);
        device.processCmd(&task);
        expectSense(task, 5, r.asc, 0);
    }
    EXPECT_EQ(fake.sgioCount(), before);   // none of them reached the device
    device.close();
}

TEST_F(SptiTest, FailedCallLogsDumpsAndWholePointer)
{
    add("path=/dev/sda maxkb=512 failopcode=0x28");
    iScsiSptiDevice device(&server, "/dev/sda", nullptr);
    ASSERT_TRUE(device.open());
    // Level and mask are global to the process, so they are saved here and restored right after
    // the command; otherwise later tests would log differently.
    const int32_t level = logLevel();
    const uint32_t mask = logMask();
    setLogLevel(3);
    setLogMask(mask | (1u << LC_SPTI));
    iScsiTask task;
    prepare(task, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    testing::internal::CaptureStderr();
    device.processCmd(&task);
    const std::string log = testing::internal::GetCapturedStderr();
    setLogLevel(level);
    setLogMask(mask);
    expectSense(task, 5, 0x3e, 0x01);
    EXPECT_NE(log.find("'/dev/sda': DeviceIoControl failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("IOCTL_SCSI_PASS_THROUGH_DIRECT (before):"), std::string::npos);
    EXPECT_NE(log.find("IOCTL_SCSI_PASS_THROUGH_DIRECT (after):"), std::string::npos);
    char expected[64];
    // PRIxPTR prints the address at its full width, so a log line that cut the pointer to 32 bits
    // would not match.
    std::snprintf(expected, sizeof expected, "read buffer: ptr 0x%" PRIxPTR ", size 512",
                  uintptr_t(task.m_readData.area()));
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    device.close();
}

TEST_F(SptiTest, DiscoveryAddsOnlyUsableAllowedDevices)
{
    add("path=/dev/sr0 kind=cd address=1,0,0,0 maxkb=512");
    add("path=/dev/sda address=0,0,0,0 maxkb=512 mounted=1");
    add("path=/dev/sdb address=0,0,1,0 maxkb=512 held=1");
    add("path=/dev/sdc address=0,0,2,0 maxkb=512");
    add("path=/dev/sg0 node=char kind=cd address=1,0,0,0 maxkb=512");        // /dev/sr0 again
    add("path=/dev/sg1 node=char address=0,0,0,0 maxkb=512 mounted=1");       // the generic node of /dev/sda
    add("path=/dev/sg2 node=char kind=generic address=2,0,0,0 failtur=1");
    add("path=/dev/sg3 node=char kind=generic address=3,0,0,0");            // a scanner, no queue
    add("path=/dev/sg4 maxkb=16 address=4,0,0,0");                           // adapter too small
    // Candidates are tried in this order, and the order decides which of two nodes with the same
    // address is listed: /dev/sr0 comes before /dev/sg0 and wins.
    fake.setCandidates({"/dev/sr0", "/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sg0", "/dev/sg1", "/dev/sg2", "/dev/sg3",
                        "/dev/sg4", "/dev/missing"});
    iScsiSptiDevice::installProbe(server);
    server.refreshDeviceList(true);
    std::vector<std::string> names;
    for (iScsiDevice* d : server.devices().items<iScsiDevice>())
        names.push_back(d->name().text());
    // Left out are the mounted and the held disk, the two generic nodes whose addresses were
    // already seen, the node that fails its test, the adapter whose 16 KiB are below the minimum,
    // and the path that does not exist.
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/sr0", "/dev/sdc", "/dev/sg3"}));
    EXPECT_EQ(fake.liveDescriptors(), 0);   // every node closed again

    // A second refresh finds nothing new and does not open listed devices again.
    const int opens = fake.openCount("/dev/sr0");
    server.refreshDeviceList(true);
    EXPECT_EQ(server.devices().count(), 3);
    EXPECT_EQ(fake.openCount("/dev/sr0"), opens);
    // Without the probe flag nothing is tried.
    server.refreshDeviceList(false);
    EXPECT_EQ(fake.openCount("/dev/sr0"), opens);
}

TEST_F(SptiTest, DiscoveryWithOnlyRecordableCd)
{
    add("path=/dev/sr0 kind=cd address=1,0,0,0 maxkb=512");
    add("path=/dev/sr1 kind=cd address=1,0,1,0 maxkb=512 write=0x12");
    add("path=/dev/sda address=0,0,0,0 maxkb=512");
    // Must be set before the refresh. Of the three nodes only /dev/sr1 has burner flags: its
    // write=0x12 gives 0x3 in the BurnerFlags test, while a CD drive without write bits gives 0.
    server.settings().allowOnlyRecordableCd = true;
    iScsiSptiDevice::installProbe(server);
    server.refreshDeviceList(true);
    ASSERT_EQ(server.devices().count(), 1);
    EXPECT_EQ(static_cast<iScsiDevice*>(server.devices().first())->name(), "/dev/sr1");
}

// The host's own calls on ordinary files: a missing path and a regular file are not devices.
TEST(SptiRealKernel, MissingPathAndRegularFile)
{
    char folder[] = "/tmp/vantrell-spti-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/plain", missing = std::string(folder) + "/missing";
    std::ofstream(file) << "not a device\n";
    std::vector<std::string> candidates{missing, file};
    // The system gets the address of the list, so the list is declared first and outlives it.
    platform::LinuxScsiSystem system(&candidates);
    platform::setScsiSystem(&system);
    {
        // The inner scope destroys the devices and the server while the system they use is still
        // installed.
        iScsiServer server("none.conf");
        const int32_t level = logLevel();
        const uint32_t mask = logMask();
        setLogLevel(2);
        setLogMask(mask | (1u << LC_SPTI));
        testing::internal::CaptureStderr();
        iScsiSptiDevice absent(&server, missing.c_str(), nullptr);
        EXPECT_FALSE(absent.open());
        iScsiSptiDevice plain(&server, file.c_str(), nullptr);
        EXPECT_FALSE(plain.open());
        const std::string log = testing::internal::GetCapturedStderr();
        setLogLevel(level);
        setLogMask(mask);
        // The two messages belong to different stages: the missing path fails in the open call,
        // while the regular file opens and then fails the SCSI test command.
        EXPECT_NE(log.find("Cannot open the device: "), std::string::npos) << log;
        EXPECT_NE(log.find("test failed, cannot execute SCSI command."), std::string::npos) << log;

        iScsiSptiDevice::installProbe(server);
        // The same two paths now go through discovery, which must drop both without listing
        // anything.
        server.refreshDeviceList(true);
        EXPECT_TRUE(server.devices().isEmpty());
    }
    platform::setScsiSystem(nullptr);
    // rmdir removes only an empty folder, so the file has to go first.
    unlink(file.c_str());
    rmdir(folder);
}

}  // namespace
