// The SG_IO layer, SCSI address, INQUIRY texts, queue limits and disk-in-use test, on the fake boundary,
// plus the real boundary's negative paths on ordinary files (never a device node).
#include "platform/scsi_io.h"
#include "platform/testing/scsi_fake.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <unistd.h>

namespace platform {
namespace {

// A fake system holding the single device of one description line. A line that does not parse
// fails the case with the parser's reason.
struct Fake {
    FakeScsiSystem system;
    explicit Fake(const std::string& line)
    {
        std::string error;
        EXPECT_TRUE(system.addDescription(line, error)) << error;
    }
    // Cases may leave the descriptor open: it is a number known only to the fake, not a descriptor
    // of the process.
    int open(const std::string& path = "/dev/fake0")
    {
        int fd = system.open(path.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

// Builds a six-byte INQUIRY. The allocation length in byte 4 tells the device how much to send,
// while dataLength is the size of the buffer; a case can change one without the other.
ScsiCommand inquiry(uint8_t* data, uint32_t length)
{
    ScsiCommand c;
    c.cdb[0] = 0x12;
    // The field is one byte, so a length above 255 would be cut.
    c.cdb[4] = uint8_t(length);
    c.cdbLength = 6;
    c.direction = ScsiDirection::In;
    c.data = data;
    c.dataLength = length;
    c.timeoutSeconds = 5;
    return c;
}

TEST(ScsiIo, InquiryDeliversTextsAndCount)
{
    Fake f("path=/dev/fake0 kind=cd vendor=ACME_CO product=Writer_9000 revision=1.2b");
    int fd = f.open();
    uint8_t data[96] = {};
    ScsiResult r;
    scsiExecute(f.system, fd, inquiry(data, 96), r);
    ASSERT_TRUE(r.delivered());
    EXPECT_EQ(r.scsiStatus, 0);
    EXPECT_EQ(r.transferred, 96u);
    ScsiInquiryData parsed;
    ASSERT_TRUE(scsiParseInquiry(data, r.transferred, parsed));
    EXPECT_EQ(parsed.deviceType, 5);
    // The description writes blanks as '_', and the fake turns them back before it answers.
    EXPECT_EQ(parsed.vendor, "ACME CO");
    EXPECT_EQ(parsed.product, "Writer 9000");
    EXPECT_EQ(parsed.revision, "1.2b");
    // The command gives seconds and SG_IO takes milliseconds: 5 becomes 5000.
    EXPECT_EQ(f.system.lastCall().timeoutMs, 5000u);
    EXPECT_EQ(f.system.lastCall().direction, SG_DXFER_FROM_DEV);
}

TEST(ScsiIo, ShortAnswerCountsOnlyDeliveredBytes)
{
    Fake f("path=/dev/fake0");
    int fd = f.open();
    uint8_t data[96] = {};
    ScsiCommand c = inquiry(data, 96);
    c.cdb[4] = 36;   // the device sends 36 bytes into a 96-byte buffer
    ScsiResult r;
    scsiExecute(f.system, fd, c, r);
    // The other 60 bytes of the buffer were never written and must not be reported as data.
    EXPECT_EQ(r.transferred, 36u);
}

TEST(ScsiIo, CheckConditionIsDeliveredWithSense)
{
    Fake f("path=/dev/fake0 kind=cd medium=no");
    int fd = f.open();
    ScsiCommand tur;
    // Operation code 0x00 is TEST UNIT READY, so only the CDB length has to be filled in.
    tur.cdbLength = 6;
    ScsiResult r;
    scsiExecute(f.system, fd, tur, r);
    // "Delivered" means that the device answered, not that the command succeeded. CHECK CONDITION
    // (status 2) is such an answer, and the caller has to look at the status and sense.
    EXPECT_TRUE(r.delivered());
    EXPECT_EQ(r.scsiStatus, 2);
    ASSERT_EQ(r.senseLength, kScsiSenseLength);
    // 0x70 marks fixed-format sense, with the sense key in byte 2 and the additional code in byte
    // 12. Key 2 with 0x3A reads as not ready, medium not present.
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2], 2);
    EXPECT_EQ(r.sense[12], 0x3a);
}

TEST(ScsiIo, RefusedRequestsAreNotDelivered)
{
    const struct { const char* line; uint8_t opcode; uint8_t cdbLength; int error; } cases[] = {
        {"path=/dev/fake0 failopcode=0x28", 0x28, 10, EIO},
        {"path=/dev/fake0 failtur=1", 0x00, 6, EIO},
        {"path=/dev/fake0", 0x60, 0, EINVAL},   // a CDB of length 0 never reaches the device
    };
    for (const auto& c : cases) {
        Fake f(c.line);
        int fd = f.open();
        uint8_t data[512];
        ScsiCommand cmd;
        cmd.cdb[0] = c.opcode;
        // In a READ(10) this is the low byte of the block count: one block of 512 bytes, which
        // matches the buffer.
        cmd.cdb[8] = 1;
        cmd.cdbLength = c.cdbLength;
        cmd.direction = c.opcode == 0x28 ? ScsiDirection::In : ScsiDirection::None;
        cmd.data = data;
        cmd.dataLength = sizeof data;
        ScsiRawBlock before, after;
        ScsiResult r;
        scsiExecute(f.system, fd, cmd, r, &before, &after);
        EXPECT_FALSE(r.delivered()) << c.line;
        EXPECT_EQ(r.error, c.error) << c.line;
        // The raw blocks are filled in for refused requests too, and hold more than the bare SG_IO
        // header. Both snapshots must have the same size so that they can be compared.
        EXPECT_GT(before.size, sizeof(sg_io_hdr_t));
        EXPECT_EQ(before.size, after.size);
    }
}

TEST(ScsiIo, TimeoutInMillisecondsIsClamped)
{
    // The limit is 4294967295 ms. 4294967 s gives 4294967000 and still fits; one second more gives
    // 4294968000 and is clamped. The last row would overflow even 64 bits when multiplied by 1000,
    // so the clamp must not rely on the product.
    const struct { uint64_t seconds; uint32_t ms; } cases[] = {
        {108000, 108000000u}, {120, 120000u}, {4294967, 4294967000u}, {4294968, UINT_MAX}, {UINT64_MAX / 2, UINT_MAX}};
    Fake f("path=/dev/fake0");
    int fd = f.open();
    for (const auto& c : cases) {
        ScsiCommand tur;
        tur.cdbLength = 6;
        tur.timeoutSeconds = c.seconds;
        ScsiResult r;
        scsiExecute(f.system, fd, tur, r);
        EXPECT_EQ(f.system.lastCall().timeoutMs, c.ms) << c.seconds;
    }
}

TEST(ScsiIo, AddressRecordFromIdLun)
{
    Fake f("path=/dev/fake0 address=3,1,7,2");
    uint8_t address[8];
    ASSERT_EQ(scsiGetAddress(f.system, f.open(), address), 0);
    // Byte 0 is the record's own length, 8, followed by host, channel, target and LUN in the order
    // of the description; the rest is zero.
    const uint8_t expected[8] = {8, 3, 1, 7, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(address, expected, 8));

    Fake none("path=/dev/fake0");
    EXPECT_EQ(scsiGetAddress(none.system, none.open(), address), -EINVAL);
    // The buffer still held the 8 of the successful call, so a 0 here shows that a failure clears
    // the length byte.
    EXPECT_EQ(address[0], 0);
}

TEST(ScsiIo, ParseInquiryEdges)
{
    ScsiInquiryData d;
    uint8_t tiny[4] = {5, 0, 0, 0};
    // Four bytes end before the text fields begin.
    EXPECT_FALSE(scsiParseInquiry(tiny, sizeof tiny, d));
    EXPECT_FALSE(scsiParseInquiry(nullptr, 36, d));
    // Texts cut by a short answer, padding and NULs removed.
    uint8_t data[20] = {0x25, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', ' ', ' ', 0, 0, 0, 0, 'X', 'Y', 'Z', ' '};
    ASSERT_TRUE(scsiParseInquiry(data, sizeof data, d));
    // The type is the low five bits of byte 0: 0x25 & 0x1F is 5, and the upper three bits are the
    // qualifier.
    EXPECT_EQ(d.deviceType, 5);
    EXPECT_EQ(d.vendor, "AB");
    // The product field runs from byte 16 to 31, but the answer ends after byte 19, so only the
    // bytes present are used. The revision would start at byte 32 and comes out empty.
    EXPECT_EQ(d.product, "XYZ");
    EXPECT_EQ(d.revision, "");
}

TEST(ScsiIo, QueueLimitsOfBlockAndGenericNodes)
{
    // maxkb is in KiB, so 512 becomes 524288 bytes. The alignment is a mask: 511 asks for 512-byte
    // alignment, and it is the default where the line gives none, as in the third row.
    const struct { const char* line; int rc; uint64_t bytes; uint32_t segments, alignment; } cases[] = {
        {"path=/dev/fake0 maxkb=512 segments=128 dmaalign=511", 0, 512u << 10, 128, 511},
        {"path=/dev/fake0 node=char maxkb=64 segments=17 dmaalign=3", 0, 65536, 17, 3},
        {"path=/dev/fake0 maxkb=64 segments=0", 0, 65536, 0, 511},
        {"path=/dev/fake0", -ENODEV, 0, 0, 0},                          // no queue attributes
        {"path=/dev/fake0 node=char kind=generic maxkb=64", -ENODEV, 0, 0, 0},   // no block device at all
    };
    for (const auto& c : cases) {
        Fake f(c.line);
        ScsiQueueLimits limits;
        // The result is 0 or a negative errno. After a failure the limits must read as zero, even
        // in the last row, where the description does give maxkb.
        EXPECT_EQ(scsiQueueLimits(f.system, f.open(), limits), c.rc) << c.line;
        EXPECT_EQ(limits.maxTransferBytes, c.bytes) << c.line;
        EXPECT_EQ(limits.maxSegments, c.segments) << c.line;
        EXPECT_EQ(limits.alignmentMask, c.alignment) << c.line;
    }
}

TEST(ScsiIo, DiskInUse)
{
    const struct { const char* line; bool inUse; const char* reasonPart; } cases[] = {
        {"path=/dev/fake0", false, ""},
        {"path=/dev/fake0 mounted=1", true, "mounted at '/mnt/fake0'"},
        {"path=/dev/fake0 node=char mounted=1", true, "mounted"},   // the generic node of a mounted disk
        {"path=/dev/fake0 held=1", true, "held by 'dm-9'"},
        {"path=/dev/fake0 node=char kind=generic", false, ""},
    };
    for (const auto& c : cases) {
        Fake f(c.line);
        std::string reason;
        EXPECT_EQ(scsiDiskInUse(f.system, f.open(), reason), c.inUse) << c.line;
        // An empty reasonPart is found at position 0 of any text, so for the rows that are not in
        // use only the result above counts.
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.line << ": " << reason;
    }
}

TEST(ScsiFake, DescriptionErrorsAndExclusiveOpen)
{
    FakeScsiSystem system;
    std::string error;
    // In order: no path, an unknown kind, three address numbers instead of four, a type beyond the
    // five-bit field (40 > 31), an unknown key, and a word without '='.
    for (const char* bad : {"kind=disk", "path=/dev/a kind=tape", "path=/dev/a address=1,2,3", "path=/dev/a type=40",
                            "path=/dev/a bogus=1", "path=/dev/a medium"}) {
        EXPECT_FALSE(system.addDescription(bad, error)) << bad;
    }
    // A line with nothing but a comment is accepted and adds no device, as the candidate list
    // below shows.
    EXPECT_TRUE(system.addDescription("  # only a comment", error));
    EXPECT_TRUE(system.addDescription("path=/dev/a openerror=13", error));
    EXPECT_TRUE(system.addDescription("path=/dev/b", error));
    EXPECT_EQ(system.candidateDevices(), (std::vector<std::string>{"/dev/a", "/dev/b"}));
    // Errors come back as negative errno values, so openerror=13 is seen as -13.
    EXPECT_EQ(system.open("/dev/a", O_RDWR), -13);
    EXPECT_EQ(system.open("/dev/missing", O_RDWR), -ENOENT);
    int fd = system.open("/dev/b", O_RDWR | O_EXCL);
    ASSERT_GE(fd, 0);
    // An exclusive open is refused as long as the first one is held.
    EXPECT_EQ(system.open("/dev/b", O_RDWR | O_EXCL), -EBUSY);
    system.close(fd);
    // The refused opens must not have left descriptors behind either.
    EXPECT_EQ(system.liveDescriptors(), 0);
}

// The host's calls on files this test makes: no device node is opened.
TEST(LinuxScsiSystem, NegativePathsOnOrdinaryFiles)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a string literal.
    char folder[] = "/tmp/vantrell-scsi-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/plain";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(file) << "12\n";

    // Null means no candidate list of its own, so the built-in list applies.
    LinuxScsiSystem system(nullptr);
    EXPECT_EQ(system.open((std::string(folder) + "/missing").c_str(), O_RDWR), -ENOENT);
    int fd = system.open(file.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ScsiCommand tur;
    tur.cdbLength = 6;
    ScsiResult r;
    scsiExecute(system, fd, tur, r);
    EXPECT_FALSE(r.delivered());
    // An ordinary file does not support SG_IO, so the ioctl's errno ends up in the result.
    EXPECT_NE(r.error, 0);
    uint8_t address[8];
    EXPECT_LT(scsiGetAddress(system, fd, address), 0);
    ScsiQueueLimits limits;
    EXPECT_EQ(scsiQueueLimits(system, fd, limits), -ENODEV);
    std::string reason;
    // No disk stands behind the file, which counts as "not in use" and not as an error.
    EXPECT_FALSE(scsiDiskInUse(system, fd, reason));
    system.close(fd);

    std::string text;
    EXPECT_TRUE(system.readFile(file, text));
    EXPECT_EQ(text, "12\n");
    EXPECT_FALSE(system.readFile(folder, text));   // a folder is no attribute file
    std::vector<std::string> names;
    EXPECT_TRUE(system.listDirectory(folder, names));
    EXPECT_EQ(names, std::vector<std::string>{"plain"});
    // rmdir only removes an empty folder, so the file has to go first.
    unlink(file.c_str());
    rmdir(folder);

    // The built-in candidates: drives, whole disks, tapes, then generic nodes; never a partition.
    auto list = LinuxScsiSystem::defaultCandidates();
    // The groups lie one after another, 122 names in all, so index 32 is the first whole disk
    // after the 32 drives.
    ASSERT_EQ(list.size(), 32u + 26u + 32u + 32u);
    EXPECT_EQ(list.front(), "/dev/sr0");
    EXPECT_EQ(list[32], "/dev/sda");
    EXPECT_EQ(list.back(), "/dev/sg31");
    std::vector<std::string> own{"/nowhere/a"};
    // A list passed by pointer replaces the built-in one completely.
    EXPECT_EQ(LinuxScsiSystem(&own).candidateDevices(), own);
}

TEST(ScsiSystemSelection, OverrideWinsAndResets)
{
    FakeScsiSystem fake;
    setScsiSystem(&fake);
    EXPECT_EQ(&scsiSystem(), &fake);
    // The override is a pointer to a local object, so it has to be cleared before the fake goes
    // out of scope.
    setScsiSystem(nullptr);
    EXPECT_NE(&scsiSystem(), &fake);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Each case sets the variables in this test process only (ctest runs every case in a process of its own).
TEST(ScsiSystemSelection, FromEnvironment)
{
    char folder[] = "/tmp/vantrell-scsienv-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string good = std::string(folder) + "/good", bad = std::string(folder) + "/bad";
    // The comment and the empty line are skipped, which leaves two devices in file order.
    std::ofstream(good) << "# two fake devices\npath=/dev/fake-a kind=cd\n\npath=/dev/fake-b\n";
    // The first line is good and only the second is not understood, yet the first device must not
    // be offered either.
    std::ofstream(bad) << "path=/dev/fake-a\npath=/dev/fake-b kind=tape\n";
    // Null means "variable not set", which differs from an empty string: an empty device list
    // gives no candidates, an unset one gives the built-in list. Empty parts between or after
    // colons are dropped.
    const struct { const char* fake; const char* devices; std::vector<std::string> candidates; } cases[] = {
        {good.c_str(), nullptr, {"/dev/fake-a", "/dev/fake-b"}},
        {good.c_str(), "/dev/sr0", {"/dev/fake-a", "/dev/fake-b"}},   // the fake wins
        {bad.c_str(), nullptr, {}},                                     // a bad line: no device at all
        {"/nowhere/devices.txt", nullptr, {}},                          // unreadable: still no host device
        {nullptr, "", {}},
        {nullptr, "/dev/x::/dev/y:", {"/dev/x", "/dev/y"}},
        {nullptr, nullptr, LinuxScsiSystem::defaultCandidates()},
    };
    for (const auto& c : cases) {
        // Each row sets or removes both variables, so nothing carries over from the row before.
        if (c.fake)
            setenv("VANTRELL_SCSI_FAKE", c.fake, 1);
        else
            unsetenv("VANTRELL_SCSI_FAKE");
        if (c.devices)
            setenv("VANTRELL_SCSI_DEVICES", c.devices, 1);
        else
            unsetenv("VANTRELL_SCSI_DEVICES");
        auto system = makeScsiSystemFromEnvironment();
        EXPECT_EQ(system->candidateDevices(), c.candidates) << (c.fake ? c.fake : "-") << " " << (c.devices ? c.devices : "-");
        // A set VANTRELL_SCSI_FAKE must yield the fake type even if its file is bad or unreadable;
        // falling back to the host's system would reach real devices.
        EXPECT_EQ(dynamic_cast<FakeScsiSystem*>(system.get()) != nullptr, c.fake != nullptr);
    }
    unsetenv("VANTRELL_SCSI_FAKE");
    unsetenv("VANTRELL_SCSI_DEVICES");
    unlink(good.c_str());
    unlink(bad.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace platform
