// Sundrel.so loaded through dlopen and driven through its exports as the service drives it.
#include "plugin_loader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

// Reads four bytes, highest first. The first byte is widened to uint32_t before the shift, because
// as an int a value of 0x80 or more would reach the sign bit; the others stay below bit 24.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }


// Builds a ten-byte CDB: the opcode in byte 0, the block address in bytes 2 to 5 and the block
// count in bytes 7 and 8, both highest byte first. For example rw10(0x28, 32767, 2) gives 28 00 00
// 00 7F FF 00 00 02 00.
std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t count)
{
    return {op, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
}

// A request from a CDB given as a vector.
struct Request : TestRequest {
    // The base class sets up a request with an empty CDB and the given transfer size, then the
    // bytes are copied in. A short vector such as {0x25} sets just the leading bytes; bytes beyond
    // the size of Cdb are dropped.
    Request(const std::vector<uint8_t>& cdb, uint32_t transfer) : TestRequest({}, transfer)
    {
        for (size_t i = 0; i < cdb.size() && i < sizeof(block.Cdb); ++i)
            block.Cdb[i] = cdb[i];
    }
};

// Each test gets a fresh fixture object, so the library is loaded and initialised before the body
// and the handles still open are closed after it. Tests must open disks through create() and close
// them through close(), which keep the list of open handles right.
class SundrelPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, yet TearDown still runs; the handle list is
        // then empty, so no export is called.
        ASSERT_TRUE(lib.load("Sundrel.so")) << lib.error() << " (" << lib.path() << ")";
        ASSERT_EQ(lib.init(initOptions()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Handles have to be closed before the unload, since Close is code inside the library.
        for (SSC_HANDLE h : open)
            lib.Close(h);
        lib.unload();
    }
    // Virtual so that a derived fixture can start the plug-in with other options. SetUp calls it,
    // not a constructor, so the override takes effect.
    virtual std::vector<std::pair<std::string, std::string>> initOptions()
    {
        return {{"module", "Sundrel.so"}, {"symlink", "RamDrive"}, {"type", "RAM disk"}, {"loglevel", "-1"}};
    }

    // Opens a disk and records its handle for TearDown. The checks don't end the test, so after a
    // failure the caller may get 0, which is not recorded.
    SSC_HANDLE create(const char* name, const std::vector<std::pair<std::string, std::string>>& options = {})
    {
        SSC_HANDLE h = 0;
        EXPECT_EQ(lib.create(&h, name, options), STATUS_SUCCESS) << name;
        EXPECT_NE(h, 0u);
        if (h != 0)
            open.push_back(h);
        return h;
    }
    void close(SSC_HANDLE h)
    {
        EXPECT_EQ(lib.Close(h), STATUS_SUCCESS);
        // Forgetting the handle keeps TearDown from closing it a second time, which the plug-in
        // refuses with STATUS_INVALID_PARAMETER.
        std::erase(open, h);
    }
    // Asks twice, first with a null buffer to learn the size, then with a real entry. The
    // parameters are copied into a map of strings, so the result compares by content and doesn't
    // depend on the order or the lifetime of the plug-in's array.
    std::map<std::string, std::string> info(SSC_HANDLE h, std::string* name = nullptr)
    {
        uint32_t size = 0;
        EXPECT_EQ(lib.GetDeviceInfo(h, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, sizeof(SSC_DEVICE_ENTRY));
        SSC_DEVICE_ENTRY entry{};
        EXPECT_EQ(lib.GetDeviceInfo(h, &entry, &size), STATUS_SUCCESS);
        std::map<std::string, std::string> params;
        // The entry starts out zeroed, so a failed call that wrote nothing ends here with an empty
        // map and the null parameter list is not walked.
        if (entry.DeviceName == nullptr)
            return params;
        if (name != nullptr)
            *name = entry.DeviceName;
        // The parameter array carries no count; an element with a null Name ends it.
        for (const SSC_PARAMETER* p = entry.Parameters; p->Name != nullptr; ++p)
            params[p->Name] = p->Value;
        return params;
    }
    // Sends READ CAPACITY (0x25), whose eight-byte answer starts with the address of the last
    // block, not the number of blocks. An 8 MB disk has 8 * 2048 = 16384 sectors and so answers
    // 16383.
    uint32_t lastLba(SSC_HANDLE h)
    {
        Request r({0x25}, 8);
        EXPECT_EQ(r.send(lib, h), STATUS_SUCCESS);
        return be32(r.data.data());
    }

    PluginLibrary lib;
    std::vector<SSC_HANDLE> open;
};

TEST_F(SundrelPluginTest, ExportsTheRequiredSixAndDone)
{
    EXPECT_NE(lib.Done, nullptr);
    // The session exports are optional: the loader leaves their pointers null when the library
    // doesn't have them.
    EXPECT_EQ(lib.RegisterSession, nullptr);
    EXPECT_EQ(lib.UnregisterSession, nullptr);
}

TEST_F(SundrelPluginTest, BufferSizeProtocolWithoutDevices)
{
    uint32_t size = 0;
    EXPECT_EQ(lib.EnumerateDevices(nullptr, &size, 1), STATUS_BUFFER_TOO_SMALL);
    // Even with no devices the list needs room for one entry, the terminator.
    EXPECT_EQ(size, sizeof(SSC_DEVICE_ENTRY));
    // The name starts as a non-null dummy pointer, so the null seen afterwards must have been
    // written by the call.
    SSC_DEVICE_ENTRY entry{reinterpret_cast<const char*>(1), nullptr};
    EXPECT_EQ(lib.EnumerateDevices(&entry, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(entry.DeviceName, nullptr);
    EXPECT_EQ(entry.Parameters, nullptr);
    // A size that claims room for a null buffer is an error, but the size needed is still reported
    // in place of the 1000.
    size = 1000;
    EXPECT_EQ(lib.EnumerateDevices(nullptr, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, sizeof(SSC_DEVICE_ENTRY));
    EXPECT_EQ(lib.EnumerateDevices(&entry, nullptr, 0), STATUS_INVALID_PARAMETER);

    size = 50;
    EXPECT_EQ(lib.GetDeviceInfo(0x777, nullptr, &size), STATUS_NOT_FOUND);
    // An unknown handle sets the size to 0, so the caller's old 50 can't be taken for a needed
    // size.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(lib.GetDeviceInfo(0x777, &entry, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SundrelPluginTest, CreateCloseAndCreateAgainWithOtherOptions)
{
    SSC_HANDLE h = create("RamDrive0", {{"size", "8"}});
    std::string name;
    auto params = info(h, &name);
    EXPECT_EQ(name, "RamDrive0");
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"size", "8"}, {"format", "no"}, {"clustered", "no"}}));
    EXPECT_EQ(lastLba(h), 16383u);

    SSC_HANDLE busy = 0;
    // A name that is already open is refused whatever the options, and the handle variable keeps
    // its 0.
    EXPECT_EQ(lib.create(&busy, "RamDrive0", {{"size", "16"}}), STATUS_DEVICE_BUSY);
    EXPECT_EQ(busy, 0u);
    EXPECT_EQ(lastLba(h), 16383u);   // the open disk is left alone

    // Data does not survive a close: a re-created disk is new and empty, and described as opened now.
    Request w(rw10(0x2A, 5, 1), 512);
    // The filled sector differs from the zeros of a new disk, so the read of sector 5 after the
    // re-creation would show any data left over.
    std::memset(w.data.data(), 0x5A, 512);
    ASSERT_EQ(w.send(lib, h), STATUS_SUCCESS);
    close(h);
    EXPECT_EQ(lib.Close(h), STATUS_INVALID_PARAMETER);
    SSC_HANDLE h2 = create("RamDrive0", {{"size", "16"}, {"format", "yes"}, {"clustered", "yes"}});
    EXPECT_EQ(info(h2), (std::map<std::string, std::string>{{"size", "16"}, {"format", "yes"}, {"clustered", "yes"}}));
    EXPECT_EQ(lastLba(h2), 32767u);
    Request r(rw10(0x28, 5, 1), 512);
    ASSERT_EQ(r.send(lib, h2), STATUS_SUCCESS);
    EXPECT_EQ(r.data, std::vector<uint8_t>(512, 0));

    // The enumeration shows one descriptor per name.
    SSC_HANDLE other = create("RamDrive1");
    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(lib.enumerate(entries), STATUS_SUCCESS);
    // Two names and the terminator make three entries. RamDrive0 was created twice and appears
    // once, and the name created last comes first.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_STREQ(entries[0].DeviceName, "RamDrive1");
    EXPECT_STREQ(entries[1].DeviceName, "RamDrive0");
    EXPECT_EQ(entries[2].DeviceName, nullptr);
    close(other);
}

TEST_F(SundrelPluginTest, CreateRefusesNullArguments)
{
    EXPECT_EQ(lib.Create(nullptr, "RamDrive0", nullptr, 0), STATUS_INVALID_PARAMETER);
    SSC_HANDLE h = 0;
    EXPECT_EQ(lib.Create(&h, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(h, 0u);
}

TEST_F(SundrelPluginTest, SizeIsClamped)
{
    // The last address follows from the described size in megabytes: size * 2048 - 1, so 1024
    // gives 2097151.
    struct Case {
        const char* size;   // null: no size option
        const char* described;
        uint32_t lastLba;
    };
    // One size below the lower limit of 8, one above the upper limit of 1024, and none at all,
    // which gives the default of 16.
    const Case cases[] = {{"4", "8", 16383}, {"5000", "1024", 2097151}, {nullptr, "16", 32767}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> options;
        if (c.size != nullptr)
            options.emplace_back("size", c.size);
        // The same name serves each round, so the close at the end of the loop is needed, or the
        // next create would answer STATUS_DEVICE_BUSY.
        SSC_HANDLE h = create("RamDrive9", options);
        EXPECT_EQ(info(h)["size"], c.described) << (c.size ? c.size : "absent");
        EXPECT_EQ(lastLba(h), c.lastLba) << (c.size ? c.size : "absent");
        close(h);
    }
}

TEST_F(SundrelPluginTest, CommandTable)
{
    // No size is given, so the disk has 16 MB and 32768 sectors; the read and write rows of the
    // table depend on 32767 being the last address.
    SSC_HANDLE h = create("RamDrive0");
    // One command and its full outcome. The return value and the status in the block are separate
    // results: MODE SENSE for page 0x08 returns 0 from the call and still reports an error with
    // sense data.
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t transfer;
        NTSTATUS status;
        uint8_t sscStatus;
        uint32_t transferOut;
        uint8_t senseKey;   // with sense data
        uint8_t asc;
    };
    const uint8_t good = SSC_STATUS_SUCCESS;
    const uint8_t bad = SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID;
    // Page sizes add up: 12 bytes of header and block descriptor, 24 for page 0x04 and 12 for page
    // 0x1C make the 48 of page 0x3F. Short buffers give sense key 3, bad addresses and unknown
    // commands key 5. The addresses near ffffffff catch a range check done in 32 bits: 0xFFFFFFFE
    // + 0x10 would wrap to 0xE and look valid. VERIFY of 8 blocks reports 4096 bytes although it
    // has no buffer.
    const Case cases[] = {
        {"TEST UNIT READY", {0x00}, 0, 0, good, 0, 0, 0},
        {"INQUIRY 36", {0x12, 0, 0, 0, 36}, 36, 0, good, 36, 0, 0},
        {"INQUIRY 96", {0x12, 0, 0, 0, 96}, 96, 0, good, 96, 0, 0},
        {"INQUIRY 255", {0x12, 0, 0, 0, 255}, 255, 0, good, 96, 0, 0},
        {"INQUIRY EVPD", {0x12, 1, 0x80, 0, 255}, 255, 0, good, 96, 0, 0},
        {"INQUIRY 35", {0x12, 0, 0, 0, 35}, 35, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"MODE SENSE 0x04", {0x1A, 0, 0x04, 0, 36}, 36, 0, good, 36, 0, 0},
        {"MODE SENSE 0x1C", {0x1A, 0, 0x1C, 0, 24}, 24, 0, good, 24, 0, 0},
        {"MODE SENSE 0x3F", {0x1A, 0, 0x3F, 0, 48}, 48, 0, good, 48, 0, 0},
        {"MODE SENSE 0x00", {0x1A, 0, 0x00, 0, 12}, 12, 0, good, 12, 0, 0},
        {"MODE SENSE 0x08", {0x1A, 0, 0x08, 0, 64}, 64, 0, bad, 0, 5, 0x24},
        {"MODE SENSE 11", {0x1A, 0, 0x3F, 0, 11}, 11, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"MODE SENSE(10)", {0x5A, 0, 0x3F}, 64, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
        {"START STOP UNIT", {0x1B, 0, 0, 0, 1}, 0, 0, good, 0, 0, 0},
        {"READ CAPACITY", {0x25}, 8, 0, good, 8, 0, 0},
        {"READ CAPACITY 4", {0x25}, 4, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"VERIFY 8", {0x2F, 0, 0, 0, 0, 0, 0, 0, 8}, 0, 0, good, 4096, 0, 0},
        {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 16, 0, good, 16, 0, 0},
        {"REPORT LUNS 8", {0xA0}, 8, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"READ last", rw10(0x28, 32767, 1), 512, 0, good, 512, 0, 0},
        {"WRITE last", rw10(0x2A, 32767, 1), 512, 0, good, 512, 0, 0},
        {"READ beyond end", rw10(0x28, 32768, 1), 512, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"READ across end", rw10(0x28, 32767, 2), 1024, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"READ lba ffffffff", rw10(0x28, 0xFFFFFFFF, 1), 512, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"WRITE lba ffffffff", rw10(0x2A, 0xFFFFFFFF, 2), 1024, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"WRITE lba fffffffe", rw10(0x2A, 0xFFFFFFFE, 0x10), 0x2000, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"READ buffer short", rw10(0x28, 0, 2), 1000, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"RESERVE(6)", {0x16}, 0, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
        {"READ(16)", {0x88}, 512, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
        {"SYNCHRONIZE CACHE", {0x35}, 0, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
    };
    for (const Case& c : cases) {
        // A new request for each row keeps status and sense bytes of one command from showing up
        // in the next.
        Request r(c.cdb, c.transfer);
        EXPECT_EQ(r.send(lib, h), c.status) << c.what;
        EXPECT_EQ(r.block.SscStatus, c.sscStatus) << c.what;
        EXPECT_EQ(r.block.TransferLength, c.transferOut) << c.what;
        // Sense bytes are checked just where the row expects them to be valid; 0x70 marks a
        // current error in the fixed format.
        if (c.sscStatus & SSC_STATUS_SENSE_VALID) {
            EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_CHECK_CONDITION) << c.what;
            EXPECT_EQ(r.sense[0], 0x70) << c.what;
            EXPECT_EQ(r.senseKey(), c.senseKey) << c.what;
            EXPECT_EQ(r.asc(), c.asc) << c.what;
        } else {
            EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_GOOD) << c.what;
        }
    }
}

TEST_F(SundrelPluginTest, AnswerData)
{
    SSC_HANDLE h = create("RamDrive0");
    Request inquiry({0x12, 0, 0, 0, 96}, 96);
    ASSERT_EQ(inquiry.send(lib, h), STATUS_SUCCESS);
    const uint8_t* d = inquiry.data.data();
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[2], 2);
    // The additional length counts the bytes after byte 4, so 31 describes the 36 standard bytes
    // even when 96 are transferred.
    EXPECT_EQ(d[4], 31);
    EXPECT_EQ(d[7], 0x71);
    // Three fields padded with spaces: 8 characters of vendor, 16 of product and 4 of revision.
    // The default product text includes the disk size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 8), 28), "KELVOR  RAM DISK 16 MB  0001");

    Request mode({0x1A, 0, 0x3F, 0, 48}, 48);
    ASSERT_EQ(mode.send(lib, h), STATUS_SUCCESS);
    // The length byte doesn't count itself: 48 - 1 = 47. The first page starts at 12, after 4
    // header bytes and an 8-byte block descriptor.
    EXPECT_EQ(mode.data[0], 47);
    EXPECT_EQ(mode.data[12], 0x04);
    // The cylinder count has three bytes, 14 to 16. be32 also takes in byte 17, the number of
    // heads, and the shift drops it again.
    EXPECT_EQ(be32(mode.data.data() + 14) >> 8, 64u);   // cylinders of 16 MB
    EXPECT_EQ(mode.data[17], 32);
    // The second page follows the 24 bytes of the first: 12 + 24 = 36.
    EXPECT_EQ(mode.data[36], 0x1C);

    // Bytes 6 to 9 hold the allocation length, here 0x100 = 256. The list has one 8-byte entry,
    // for LUN 0, so apart from the length in byte 3 the whole answer is zero.
    Request luns({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 256);
    ASSERT_EQ(luns.send(lib, h), STATUS_SUCCESS);
    EXPECT_EQ(be32(luns.data.data()), 8u);
    EXPECT_EQ(luns.data, [] {
        std::vector<uint8_t> v(256, 0);
        v[3] = 8;
        return v;
    }());

    // A round trip of 64 sectors and the sense of a failure seen by REQUEST SENSE when autosense is off.
    Request w(rw10(0x2A, 1000, 64), 64 * 512);
    // 251 doesn't divide the sector size, so the sectors differ: sector 0 starts with 0, sector 1
    // with 512 % 251 = 10. A swapped or shifted sector would be noticed.
    for (size_t i = 0; i < w.data.size(); ++i)
        w.data[i] = static_cast<uint8_t>(i % 251);
    ASSERT_EQ(w.send(lib, h), STATUS_SUCCESS);
    Request r(rw10(0x28, 1000, 64), 64 * 512);
    ASSERT_EQ(r.send(lib, h), STATUS_SUCCESS);
    EXPECT_EQ(r.data, w.data);

    Request bad({0xFF}, 0);
    // With autosense off the sense has to be fetched by a command of its own, so REQUEST SENSE
    // follows directly on the same handle.
    bad.block.Flags = SSC_FLAG_NO_AUTOSENSE;
    EXPECT_EQ(bad.send(lib, h), STATUS_INVALID_DEVICE_REQUEST);
    Request sense({0x03, 0, 0, 0, 18}, 18);
    ASSERT_EQ(sense.send(lib, h), STATUS_SUCCESS);
    EXPECT_EQ(sense.data[0], 0x70);
    EXPECT_EQ(sense.data[2], 5);
    // 10 more bytes after the first 8 make up the 18 requested; byte 2 holds the sense key and
    // byte 12 the additional code.
    EXPECT_EQ(sense.data[7], 10);
    EXPECT_EQ(sense.data[12], 0x24);
}

TEST_F(SundrelPluginTest, FormattedDiskStartsWithPartitionAndVolume)
{
    SSC_HANDLE h = create("RamDrive0", {{"size", "32"}, {"format", "yes"}});
    // 17 sectors cover both structures: the partition table in sector 0 and the boot sector of the
    // volume in sector 16.
    Request r(rw10(0x28, 0, 17), 17 * 512);
    ASSERT_EQ(r.send(lib, h), STATUS_SUCCESS);
    const uint8_t* mbr = r.data.data();
    // The first partition entry starts at byte 446: 0x80 marks it active, and the type 0x06 four
    // bytes later stands for FAT16.
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[446 + 4], 0x06);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    const uint8_t* boot = mbr + 16 * 512;
    // In a FAT16 boot sector the 11-byte volume label is at offset 43, and byte 13 gives the
    // sectors per cluster.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 43), 11), "KELVOR_DISK");
    EXPECT_EQ(boot[13], 2);

    SSC_HANDLE plain = create("RamDrive1", {{"size", "8"}, {"format", "Yes"}});   // exactly "yes" only
    EXPECT_EQ(info(plain)["format"], "no");
    Request z(rw10(0x28, 0, 1), 512);
    ASSERT_EQ(z.send(lib, plain), STATUS_SUCCESS);
    EXPECT_EQ(z.data, std::vector<uint8_t>(512, 0));
}

TEST_F(SundrelPluginTest, ClosedOrUnknownHandleFailsCleanly)
{
    SSC_HANDLE h = create("RamDrive0");
    close(h);
    // A handle that was valid once, the zero handle and one that was never given out must all be
    // treated alike.
    for (SSC_HANDLE bad : {h, SSC_HANDLE{0}, SSC_HANDLE{0xDEADBEEF}}) {
        Request r(rw10(0x28, 0, 1), 512);
        EXPECT_EQ(r.send(lib, bad), STATUS_INVALID_PARAMETER);
        // The status is the bare error without the sense flag, unlike the failures on an open
        // disk.
        EXPECT_EQ(r.block.SscStatus, SSC_STATUS_ERROR);
        EXPECT_EQ(r.block.TransferLength, 0u);
        // The expected bytes are 0xCC, not zeros, so a refused read can't pass for a read of an
        // empty disk.
        EXPECT_EQ(r.data, std::vector<uint8_t>(512, 0xCC));
    }
    EXPECT_EQ(lib.Dispatch(h, nullptr, nullptr, nullptr, 0, 0, 0), STATUS_INVALID_PARAMETER);
    uint32_t size = 16;
    // The lookup by handle ends with the close, while the enumeration below still finds the device
    // by name.
    EXPECT_EQ(lib.GetDeviceInfo(h, nullptr, &size), STATUS_NOT_FOUND);
    // The closed device is still listed.
    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(lib.enumerate(entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries[0].DeviceName, "RamDrive0");
}

// Sessions of a clustered disk dispatch at once; one closes the disk while the others still send. Each
// request completes with the data written before, fails as a request on a closed handle, or (when it
// passed the handle just before the close) fails as a transfer on a closed disk.
TEST_F(SundrelPluginTest, CloseWhileSessionsDispatch)
{
    SSC_HANDLE h = create("RamDrive0", {{"size", "16"}, {"clustered", "yes"}});
    std::vector<uint8_t> pattern(16 * 512);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 3 + 1);
    for (uint32_t lba : {0u, 16376u, 32752u}) {   // pages, the edge to the blocks, the end
        // Assigning a vector may replace its storage, so DataBuffer is pointed at the data again
        // before sending. The middle range covers sectors 16376 to 16391 and so crosses 16384; the
        // last one ends at 32767.
        Request w(rw10(0x2A, lba, 16), 16 * 512);
        w.data = pattern;
        w.block.DataBuffer = w.data.data();
        ASSERT_EQ(w.send(lib, h), STATUS_SUCCESS);
    }
    // The threads count outcomes instead of using assertions; the totals are checked after the
    // join.
    std::atomic<int> completed{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it. The rest is captured
        // by reference and outlives the threads, which are joined before the test ends.
        sessions.emplace_back([&, t] {
            const uint32_t lbas[] = {0u, 16376u, 32752u};
            for (int i = 0; i < 400; ++i) {
                // Threads start at different ranges: thread 0 with address 0, thread 1 with 16376,
                // and then each goes round all three.
                Request r(rw10(0x28, lbas[(i + t) % 3], 16), 16 * 512);
                NTSTATUS status = r.send(lib, h);
                // Success alone is not enough: a successful read with other data falls through to
                // wrong.
                if (status == STATUS_SUCCESS && r.data == pattern)
                    ++completed;
                else if (status == STATUS_INVALID_PARAMETER && r.block.SscStatus == SSC_STATUS_ERROR)
                    ++refused;
                else if (status == STATUS_UNSUCCESSFUL && (r.block.SscStatus & SSC_STATUS_ERROR) != 0 &&
                         r.block.TransferLength == 0)
                    ++refused;
                else
                    ++wrong;
            }
        });
    }
    // Waits until 40 of the 1600 reads are done, so that the close falls among running requests.
    // The limit of 2000 short sleeps keeps a stuck plug-in from blocking the test here.
    for (int i = 0; i < 2000 && completed.load() < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close(h);
    for (auto& session : sessions)
        session.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(completed.load(), 1);
    // Each request adds to exactly one counter, so with wrong at 0 the other two must make up all
    // 1600.
    EXPECT_EQ(completed.load() + refused.load(), 4 * 400);
}

// The identity options of the plug-in line reach the INQUIRY data.
class SundrelIdentityTest : public SundrelPluginTest {
protected:
    std::vector<std::pair<std::string, std::string>> initOptions() override
    {
        return {{"vendorid", "ACME"}, {"productid", "Fast RAM"}, {"revisionlevel", "2.5"}, {"loglevel", "-1"}};
    }
};

TEST_F(SundrelIdentityTest, ConfiguredIdentityIsUsed)
{
    SSC_HANDLE h = create("RamDrive0");
    Request inquiry({0x12, 0, 0, 0, 36}, 36);
    ASSERT_EQ(inquiry.send(lib, h), STATUS_SUCCESS);
    // Each configured text is padded to its field width: 4 spaces after the vendor, 8 after the
    // product and 1 after the revision. A configured product replaces the default text, size
    // included.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.data.data() + 8), 28),
              "ACME    Fast RAM        2.5 ");
}

// Log lines carry the module word and the kind's prefix; a negative level silences errors.
TEST(SundrelLog, PrefixesAndLevels)
{
    // mkstemp writes the real name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/sundrel-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps the real error output, so that descriptor 2 can be restored once the plug-in has
    // logged to the file.
    int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::dup2(fd, 2);
    {
        PluginLibrary lib;
        // A failed load doesn't leave the test at this point, so descriptor 2 is still restored;
        // the missing log lines then fail the checks below.
        if (lib.load("Sundrel.so")) {
            lib.init({{"loglevel", "2"}});
            lib.Close(0x63);
            // A second init on the loaded library changes the level. The two Close calls use
            // different invalid handles, so the log shows which of them was reported.
            lib.init({{"loglevel", "-1"}});
            lib.Close(0x64);
        }
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path);
    const std::string log = text.str();
    // Log lines carry the thread id in hexadecimal without a prefix, so the expected text is built
    // at run time from the calling thread.
    const std::string tid = "[" + [] {
        std::ostringstream s;
        s << std::hex << ::gettid();
        return s.str();
    }() + "]";
    EXPECT_NE(log.find("Sundrel" + tid + " *SscPort_Init: Logging level is set to 2.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Sundrel" + tid + " *ERROR* SscPort_Close: Sundrel: invalid device handle (0x00000063).\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("0x00000064"), std::string::npos) << log;
}

}  // namespace
