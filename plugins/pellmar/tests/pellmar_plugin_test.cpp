/*
 * Drives the built Pellmar.so through its exported functions: SCSI command blocks go in, and the
 * returned NTSTATUS, the SCSI status and the data come back to be checked. The fixture loads and
 * initialises the library, then refreshes its device list, because descriptors survive from one
 * test to the next in the same process. Disks are opened through a helper that records the handles
 * for TearDown, so a test that closes its disk itself must also empty that record. Where stored
 * bytes matter, they are read back from the backing file or device, past the plug-in.
 */
#include "plugin_loader.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using pellmar::test::TempTree;
using Options = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr uint8_t kRead10 = 0x28, kWrite10 = 0x2A, kReserve6 = 0x16, kRelease6 = 0x17;

// Lays out a ten-byte command with lba big-endian in bytes 2 to 5 and count in bytes 7 and 8; lba
// 1023 becomes 00 00 03 FF.
std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t count)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(count >> 8),
            uint8_t(count), 0};
}

// One loaded Pellmar.so, initialised with an image folder in a temporary tree and no volumes.
class PellmarPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lib.load("Pellmar.so")) << lib.error();
        images = tree.folder("images");
        ASSERT_EQ(lib.init({{"symlink", "Pellmar"}, {"imagedir", images}, {"sysfsroot", tree.folder("sys")},
                            {"loglevel", "0"}}),
                  STATUS_SUCCESS);
        // The library stays loaded between the tests of one process: a refresh over the empty image
        // folder drops the closed descriptors that earlier tests left.
        std::vector<SSC_DEVICE_ENTRY> entries;
        ASSERT_EQ(lib.enumerate(entries, 1), STATUS_SUCCESS);
        // The closing entry, whose DeviceName is null, is counted too, so a size of 1 means no
        // devices.
        ASSERT_EQ(entries.size(), 1u);
    }
    void TearDown() override
    {
        for (SSC_HANDLE h : opened)
            lib.Close(h);
    }

    // Creates a disk and checks the status against the expected one. A nonzero handle is recorded
    // even if the status was wrong, so that TearDown still closes it; a refused create returns 0.
    SSC_HANDLE open(const std::string& name, const Options& options, NTSTATUS expected = STATUS_SUCCESS)
    {
        SSC_HANDLE handle = 0;
        EXPECT_EQ(lib.create(&handle, name.c_str(), options), expected) << name;
        if (handle)
            opened.push_back(handle);
        return handle;
    }

    // Without a session the request keeps whatever session id its constructor gave it; with one,
    // both Isid and Tsih are replaced before sending.
    NTSTATUS send(SSC_HANDLE h, TestRequest& r, const SSC_SESSION_ID* session = nullptr)
    {
        if (session) {
            std::memcpy(r.context.SessionId.Isid, session->Isid, 6);
            r.context.SessionId.Tsih = session->Tsih;
        }
        return r.send(lib, h);
    }

    // READ CAPACITY(10): the last sector.
    uint32_t lastSector(SSC_HANDLE h)
    {
        TestRequest r({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        EXPECT_EQ(send(h, r), STATUS_SUCCESS);
        EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_GOOD);
        // Bytes 4 to 7 carry the block size, big-endian: 512 arrives as 00 00 02 00. Bytes 0 to 3
        // carry the address of the last sector, not the number of sectors.
        EXPECT_EQ((r.data[4] << 24) | (r.data[5] << 16) | (r.data[6] << 8) | r.data[7], 512);
        return (uint32_t(r.data[0]) << 24) | (r.data[1] << 16) | (r.data[2] << 8) | r.data[3];
    }

    std::string productId(SSC_HANDLE h)
    {
        TestRequest r({0x12, 0, 0, 0, 96, 0}, 96);
        EXPECT_EQ(send(h, r), STATUS_SUCCESS);
        // The product id is bytes 16 to 31 of the INQUIRY data. It is padded with spaces and has
        // no terminating zero, hence the explicit length of 16.
        return std::string(reinterpret_cast<char*>(r.data.data()) + 16, 16);
    }

    // Declared before the library, so it is destroyed after it.
    TempTree tree;
    std::string images;
    PluginLibrary lib;
    std::vector<SSC_HANDLE> opened;
};

// Reads through a descriptor of its own, so the result does not depend on the plug-in's read path.
// A short read fails the test but still returns the zero-filled rest.
std::vector<unsigned char> fileBytes(const std::string& path, uint64_t offset, size_t length)
{
    std::vector<unsigned char> data(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, data.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return data;
}

// READ(10) or WRITE(10) of count sectors from lba with a buffer of transfer bytes.
struct RwRequest : TestRequest {
    // The transfer size is given apart from count, so the caller must keep them in step: count *
    // 512 bytes for a full transfer. The base starts with an empty command, and the ten bytes are
    // copied in afterwards.
    RwRequest(uint8_t op, uint32_t lba, uint16_t count, uint32_t transfer, uint8_t fill = 0)
        : TestRequest({}, transfer, fill)
    {
        std::vector<uint8_t> c = cdb10(op, lba, count);
        std::memcpy(block.Cdb, c.data(), c.size());
    }
};

}  // namespace

TEST_F(PellmarPlugin, SizesAndHeaderRounding)
{
    // The disk size is rounded down: 1048576 + 1000 bytes hold 2049 whole sectors but 2048 are
    // offered, and the 600 sectors of b.img become 512.
    tree.sized("images/a.img", 1048576 + 1000);
    tree.sized("images/b.img", 300 * 1024);
    std::string c = tree.sized("images/c.img", 512 + 512 * 512);
    EXPECT_EQ(lastSector(open("PellmarA", {{"file", "a.img"}})), 2047u);
    EXPECT_EQ(lastSector(open("PellmarB", {{"file", "b.img"}})), 511u);
    // The header of 100 bytes is rounded up to 512. The capacity alone would not show it, since
    // 262656 - 100 bytes also hold 512 whole sectors; the write below does, by where its bytes
    // land.
    SSC_HANDLE h = open("PellmarC", {{"file", c}, {"header", "100"}});
    EXPECT_EQ(lastSector(h), 511u);
    // Sector 0 lies after the 512-byte header.
    RwRequest w(kWrite10, 0, 1, 512, 0xAB);
    EXPECT_EQ(send(h, w), STATUS_SUCCESS);
    EXPECT_EQ(w.block.ScsiStatus, SSC_SCSI_STATUS_GOOD);
    EXPECT_EQ(fileBytes(c, 512, 512), std::vector<unsigned char>(512, 0xAB));
    EXPECT_EQ(fileBytes(c, 0, 512), std::vector<unsigned char>(512, 0));

    // The description reports the options as given and normalised.
    SSC_DEVICE_ENTRY entry{};
    uint32_t size = sizeof entry;
    ASSERT_EQ(lib.GetDeviceInfo(h, &entry, &size), STATUS_SUCCESS);
    EXPECT_STREQ(entry.DeviceName, "PellmarC");
    std::vector<std::string> pairs;
    // The parameter list has no count; an entry with a null Name ends it.
    for (const SSC_PARAMETER* p = entry.Parameters; p->Name; ++p)
        pairs.push_back(std::string(p->Name) + "=" + p->Value);
    // The header is reported as the 100 that was given, not the 512 in use, and the two options
    // left out appear with their defaults. The comparison also fixes the order of the parameters.
    EXPECT_EQ(pairs, (std::vector<std::string>{"header=100", "file=" + c, "buffering=no", "clustered=no"}));
}

TEST_F(PellmarPlugin, RefusedImages)
{
    // This comes to 1 + 300 + 4 = 305 characters.
    std::string tooLong = "/" + std::string(300, 'x') + ".img";
    // With a header of 512 this file has no bytes left for the disk.
    tree.sized("images/zero.img", 512);
    tree.sized("images/small.img", 100 * 512);
    struct Case {
        const char* name;
        Options options;
        NTSTATUS status;
    } cases[] = {
        {"PellmarM", {{"file", "missing.img"}}, STATUS_UNSUCCESSFUL},
        {"PellmarZ", {{"file", "zero.img"}, {"header", "512"}}, STATUS_UNSUCCESSFUL},
        {"PellmarS", {{"file", "small.img"}}, STATUS_UNSUCCESSFUL},  // below one cylinder: 0 sectors
        {"PellmarL", {{"file", tooLong}}, STATUS_UNSUCCESSFUL},
        {"PellmarN", {{"header", "0"}}, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open(c.name, c.options, c.status), 0u);
    // A refused create must not bring the missing file into being.
    EXPECT_FALSE(std::filesystem::exists(images + "/missing.img"));
    // A failed first create leaves no descriptor.
    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(lib.enumerate(entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].DeviceName, nullptr);
}

TEST_F(PellmarPlugin, OverLongImageFolderIsRefused)
{
    std::string a = tree.sized("images/a.img", 1 << 20);
    // A second init replaces the image folder set by SetUp. The relative name would be joined to a
    // folder of 301 characters and is refused.
    ASSERT_EQ(lib.init({{"symlink", "Pellmar"}, {"imagedir", "/" + std::string(300, 'd')}, {"loglevel", "0"}}),
              STATUS_SUCCESS);
    open("PellmarR", {{"file", "a.img"}}, STATUS_UNSUCCESSFUL);
    EXPECT_NE(open("PellmarAbs", {{"file", a}}), 0u);  // an absolute file needs no folder
}

TEST_F(PellmarPlugin, ProductIdFromTheSize)
{
    tree.sized("images/100m.img", 100 * 1048576);
    tree.sized("images/10g.img", uint64_t{10} << 30);
    // The text is made from the size in binary units and filled up to 16 characters: "IMG DISK 100
    // MB" has 15, so one space follows.
    EXPECT_EQ(productId(open("Pellmar100M", {{"file", "100m.img"}})), "IMG DISK 100 MB ");
    EXPECT_EQ(productId(open("Pellmar10G", {{"file", "10g.img"}})), "IMG DISK 10 GB  ");
    // A configured product id takes the place of the text made from the size and is padded in the
    // same way.
    ASSERT_EQ(lib.init({{"symlink", "Pellmar"}, {"imagedir", images}, {"productid", "Mine"}, {"loglevel", "0"}}),
              STATUS_SUCCESS);
    tree.sized("images/p.img", 1 << 20);
    EXPECT_EQ(productId(open("PellmarP", {{"file", "p.img"}})), "Mine            ");
}

TEST_F(PellmarPlugin, TransfersAtTheEndOfTheDisk)
{
    // The 300 bytes after sector 1023 do not make a sector, so the disk ends at 1024 sectors while
    // the file is longer.
    std::string path = tree.sized("images/end.img", 1024 * 512 + 300);
    SSC_HANDLE h = open("PellmarE", {{"file", "end.img"}});
    ASSERT_NE(h, 0u);
    RwRequest last(kWrite10, 1023, 1, 512, 0x3C);
    EXPECT_EQ(send(h, last), STATUS_SUCCESS);
    EXPECT_EQ(last.block.TransferLength, 512u);
    RwRequest back(kRead10, 1023, 1, 512);
    EXPECT_EQ(send(h, back), STATUS_SUCCESS);
    EXPECT_EQ(back.data, std::vector<uint8_t>(512, 0x3C));

    // The first two ranges start just past the end and cross it. The others wrap in 32 bits:
    // 0xFFFFFFFF + 2 gives 1 and 0xFFFFFF00 + 0x100 gives 0, which a 32-bit end check would take
    // for a range inside the disk.
    struct Case {
        uint32_t lba;
        uint16_t count;
    } beyond[] = {{1024, 1}, {1023, 2}, {0xFFFFFFFF, 2}, {0xFFFFFFFF, 1}, {0xFFFFFF00, 0x100}};
    for (const auto& c : beyond) {
        for (uint8_t op : {kWrite10, kRead10}) {
            RwRequest r(op, c.lba, c.count, c.count * 512u, 0x99);
            EXPECT_EQ(send(h, r), STATUS_UNSUCCESSFUL) << c.lba;
            EXPECT_EQ(r.block.SscStatus & 0x7F, SSC_STATUS_ERROR);
            // Nothing is moved even for lba 1023 with count 2, whose first sector does exist: a
            // range is refused as a whole.
            EXPECT_EQ(r.block.TransferLength, 0u);
        }
    }
    // The refused writes must not have made the file grow.
    EXPECT_EQ(std::filesystem::file_size(path), 1024u * 512 + 300);
}

TEST_F(PellmarPlugin, DefaultOptionsReadAndWriteUnbufferedIntoUnalignedBuffers)
{
    std::string path = tree.sized("images/d.img", 2048 * 512);
    {
        // The pattern repeats every 251 bytes, which does not divide 512, so each of the eight
        // sectors starts with a different value (0, 10, 20 and so on) and a misplaced sector
        // shows.
        std::vector<unsigned char> pattern(8 * 512);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<unsigned char>(i % 251);
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, pattern.data(), pattern.size(), 100 * 512), static_cast<ssize_t>(pattern.size()));
        ::close(fd);
    }
    SSC_HANDLE h = open("PellmarD", {{"file", "d.img"}});
    ASSERT_NE(h, 0u);
    // The service's read data follow its PDU headers: an address off every alignment.
    std::vector<uint8_t> raw(8 * 512 + 64);
    // An offset of 51 bytes makes the address odd; the 64 spare bytes leave room for it with 13 to
    // spare. The request's own buffer is passed over by pointing DataBuffer here.
    uint8_t* data = raw.data() + 48 + 3;
    RwRequest r(kRead10, 100, 8, 8 * 512);
    r.block.DataBuffer = data;
    ASSERT_EQ(r.send(lib, h), STATUS_SUCCESS);
    EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_GOOD);
    EXPECT_EQ(r.block.TransferLength, 8u * 512);
    for (size_t i = 0; i < 8 * 512; ++i)
        ASSERT_EQ(data[i], i % 251) << i;
    // New contents, so that the write cannot pass by leaving behind the bytes just read.
    for (size_t i = 0; i < 8 * 512; ++i)
        data[i] = static_cast<uint8_t>(255 - i % 199);
    RwRequest w(kWrite10, 2000, 8, 8 * 512);
    w.block.DataBuffer = data;
    ASSERT_EQ(w.send(lib, h), STATUS_SUCCESS);
    EXPECT_EQ(fileBytes(path, 2000 * 512, 8 * 512), std::vector<unsigned char>(data, data + 8 * 512));
}

TEST_F(PellmarPlugin, ReservationsOfTwoSessions)
{
    tree.sized("images/r.img", 1 << 20);
    SSC_HANDLE h = open("PellmarRes", {{"file", "r.img"}, {"clustered", "yes"}});
    ASSERT_NE(h, 0u);
    SSC_SESSION_ID a{}, b{};
    // Both sessions share one Isid and differ only in Tsih, so a plug-in that compared the Isid
    // alone would take B for the holder.
    const uint8_t isid[6] = {0x80, 0x12, 0x34, 0x56, 0, 1};
    std::memcpy(a.Isid, isid, 6);
    std::memcpy(b.Isid, isid, 6);
    a.Tsih = 1;
    b.Tsih = 2;
    ASSERT_EQ(lib.RegisterSession(h, &a), STATUS_SUCCESS);
    ASSERT_EQ(lib.RegisterSession(h, &b), STATUS_SUCCESS);

    // Returns the NTSTATUS and hands out the SCSI status separately, because a reservation
    // conflict is a completed request: STATUS_SUCCESS with RESERVATION_CONFLICT in the block.
    auto command = [&](std::vector<uint8_t> cdb, uint32_t transfer, const SSC_SESSION_ID* s, uint8_t& scsi) {
        TestRequest r({}, transfer);
        std::memcpy(r.block.Cdb, cdb.data(), cdb.size());
        NTSTATUS status = send(h, r, s);
        scsi = r.block.ScsiStatus;
        return status;
    };
    uint8_t scsi = 0xFF;
    EXPECT_EQ(command({kReserve6, 0, 0, 0, 0, 0}, 0, &a, scsi), STATUS_SUCCESS);
    EXPECT_EQ(scsi, SSC_SCSI_STATUS_GOOD);
    EXPECT_EQ(command({kReserve6, 0, 0, 0, 0, 0}, 0, &a, scsi), STATUS_SUCCESS);  // twice by the holder
    EXPECT_EQ(scsi, SSC_SCSI_STATUS_GOOD);

    // The other session: which commands meet the reservation.
    struct Row {
        std::vector<uint8_t> cdb;
        uint32_t transfer;
        uint8_t other;
    } table[] = {
        {{0x00, 0, 0, 0, 0, 0}, 0, SSC_SCSI_STATUS_RESERVATION_CONFLICT},
        {cdb10(kRead10, 0, 1), 512, SSC_SCSI_STATUS_RESERVATION_CONFLICT},
        {cdb10(kWrite10, 0, 1), 512, SSC_SCSI_STATUS_RESERVATION_CONFLICT},
        {cdb10(0x2F, 0, 1), 0, SSC_SCSI_STATUS_RESERVATION_CONFLICT},
        {{0x1A, 0, 0x3F, 0, 64, 0}, 64, SSC_SCSI_STATUS_RESERVATION_CONFLICT},
        {{kReserve6, 0, 0, 0, 0, 0}, 0, SSC_SCSI_STATUS_RESERVATION_CONFLICT},
        {{0x1B, 0, 0, 0, 0, 0}, 0, SSC_SCSI_STATUS_RESERVATION_CONFLICT},  // stop
        {{0x1B, 0, 0, 0, 1, 0}, 0, SSC_SCSI_STATUS_GOOD},                  // start
        {{0x12, 0, 0, 0, 96, 0}, 96, SSC_SCSI_STATUS_GOOD},
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SSC_SCSI_STATUS_GOOD},
        {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, SSC_SCSI_STATUS_GOOD},
        {{0x03, 0, 0, 0, 18, 0}, 18, SSC_SCSI_STATUS_GOOD},
        {{kRelease6, 0, 0, 0, 0, 0}, 0, SSC_SCSI_STATUS_GOOD},  // answered GOOD; A keeps it
    };
    // B tries each command first, then A. The RELEASE row has to stay last, because A's turn in it
    // gives the reservation up and a row after it would meet no conflict.
    for (const auto& row : table) {
        EXPECT_EQ(command(row.cdb, row.transfer, &b, scsi), STATUS_SUCCESS) << int(row.cdb[0]);
        EXPECT_EQ(scsi, row.other) << "op " << int(row.cdb[0]);
        EXPECT_EQ(command(row.cdb, row.transfer, &a, scsi), STATUS_SUCCESS) << int(row.cdb[0]);
        EXPECT_EQ(scsi, SSC_SCSI_STATUS_GOOD) << "holder, op " << int(row.cdb[0]);
    }
    // Refused: third-party RESERVE, and a request without a session id.
    TestRequest third({kReserve6, 0x01, 0, 0, 0, 0}, 0);
    EXPECT_EQ(send(h, third, &a), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(third.block.ScsiStatus, SSC_SCSI_STATUS_CHECK_CONDITION);
    // Sense key 5 is ILLEGAL REQUEST, and additional code 0x24 is an invalid field in the command
    // block, here the nonzero byte 1.
    EXPECT_EQ(third.senseKey(), 5);
    EXPECT_EQ(third.asc(), 0x24);
    TestRequest anonymous({kRelease6, 0, 0, 0, 0, 0}, 0);
    // The context now claims only 8 bytes, so the plug-in finds no session to act for and refuses
    // the request instead of answering GOOD as it does for a session that is not the holder.
    anonymous.context.TotalSize = sizeof(uint32_t) * 2;  // no sub-records
    EXPECT_EQ(send(h, anonymous), STATUS_INVALID_DEVICE_REQUEST);

    // The holder releases: B reads.
    EXPECT_EQ(command({kRelease6, 0, 0, 0, 0, 0}, 0, &a, scsi), STATUS_SUCCESS);
    EXPECT_EQ(command(cdb10(kRead10, 0, 1), 512, &b, scsi), STATUS_SUCCESS);
    EXPECT_EQ(scsi, SSC_SCSI_STATUS_GOOD);

    // A reserves again and ends without RELEASE: the reservation goes with the session.
    EXPECT_EQ(command({kReserve6, 0, 0, 0, 0, 0}, 0, &a, scsi), STATUS_SUCCESS);
    EXPECT_EQ(command(cdb10(kRead10, 0, 1), 512, &b, scsi), STATUS_SUCCESS);
    EXPECT_EQ(scsi, SSC_SCSI_STATUS_RESERVATION_CONFLICT);
    EXPECT_EQ(lib.UnregisterSession(h, &b), STATUS_SUCCESS);  // not the holder: nothing changes
    EXPECT_EQ(command(cdb10(kRead10, 0, 1), 512, &b, scsi), STATUS_SUCCESS);
    EXPECT_EQ(scsi, SSC_SCSI_STATUS_RESERVATION_CONFLICT);
    EXPECT_EQ(lib.UnregisterSession(h, &a), STATUS_SUCCESS);
    EXPECT_EQ(command(cdb10(kRead10, 0, 1), 512, &b, scsi), STATUS_SUCCESS);
    EXPECT_EQ(scsi, SSC_SCSI_STATUS_GOOD);
    // A handle of 0 is accepted and answered with success.
    EXPECT_EQ(lib.UnregisterSession(0, &a), STATUS_SUCCESS);
}

TEST_F(PellmarPlugin, DiscoveryThroughTheExports)
{
    // The default mask takes B.IMG whatever its case and leaves c.txt out.
    tree.sized("images/a.img", 1 << 20);
    tree.sized("images/B.IMG", 1 << 20);
    tree.sized("images/c.txt", 1 << 20);
    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(lib.enumerate(entries, 1), STATUS_SUCCESS);
    // Reads the entries by reference, so each call shows the latest refresh. The lines are sorted
    // to make the comparison independent of the order in which devices are listed.
    auto files = [&] {
        std::vector<std::string> out;
        for (const auto& e : entries)
            if (e.DeviceName) {
                std::string line = e.DeviceName;
                for (const SSC_PARAMETER* p = e.Parameters; p->Name; ++p)
                    line += std::string(" ") + p->Name + "=" + p->Value;
                out.push_back(line);
            }
        std::sort(out.begin(), out.end());
        return out;
    };
    // The numbers follow the names without regard to case: a.img gets 0 before B.IMG, although 'B'
    // has the lower byte value.
    EXPECT_EQ(files(), (std::vector<std::string>{"Pellmar0 header=0 file=a.img buffering=no clustered=no",
                                                 "Pellmar1 header=0 file=B.IMG buffering=no clustered=no"}));
    // A discovered device opens with the parameters it was offered with.
    SSC_HANDLE h = open("Pellmar0", {{"header", "0"}, {"file", "a.img"}, {"buffering", "no"}, {"clustered", "no"}});
    ASSERT_NE(h, 0u);
    std::filesystem::remove(images + "/a.img");
    std::filesystem::remove(images + "/B.IMG");
    tree.sized("images/new.img", 1 << 20);
    // The open device stays; new images are numbered before the absent ones are dropped.
    ASSERT_EQ(lib.enumerate(entries, 1), STATUS_SUCCESS);
    // Number 1 still belonged to B.IMG when new.img was numbered, so new.img gets 2. Pellmar0
    // remains although its file is gone, because it is open.
    EXPECT_EQ(files(), (std::vector<std::string>{"Pellmar0 header=0 file=a.img buffering=no clustered=no",
                                                 "Pellmar2 header=0 file=new.img buffering=no clustered=no"}));
    ASSERT_EQ(lib.Close(h), STATUS_SUCCESS);
    opened.clear();
    ASSERT_EQ(lib.enumerate(entries, 1), STATUS_SUCCESS);
    // Once closed, Pellmar0 goes with the next refresh, and new.img keeps number 2 rather than
    // moving down to the free 0.
    EXPECT_EQ(files(), (std::vector<std::string>{"Pellmar2 header=0 file=new.img buffering=no clustered=no"}));
}

namespace {

// A loop device over a file of the test; detached when the object goes.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing)
    {
        // losetup picks a free device and prints its path. If that fails, for instance for lack of
        // rights, nothing usable is printed and the path stays empty, which the test takes as a
        // reason to skip.
        std::string command = "losetup -f --show '" + backing + "' 2>/dev/null";
        if (FILE* p = popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p))
                m_path = line;
            pclose(p);
        }
        // Cuts the newline that fgets keeps. On an empty string the search gives npos, and npos +
        // 1 wraps to 0, so the erase is harmless.
        m_path.erase(m_path.find_last_not_of('\n') + 1);
        if (m_path.rfind("/dev/loop", 0) != 0)
            m_path.clear();
    }
    ~LoopDevice()
    {
        if (!m_path.empty())
            std::system(("losetup -d " + m_path).c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

TEST_F(PellmarPlugin, RawVolumeOnALoopDeviceOfTheTest)
{
    // A header of 65536 bytes and 4 MiB of data, which is 8192 sectors, so the last one is 8191.
    std::string backing = tree.sized("loop.img", 65536 + (4 << 20));
    LoopDevice loop(backing);
    if (loop.path().empty())
        GTEST_SKIP() << "cannot create a loop device here";
    ASSERT_EQ(lib.init({{"symlink", "Pellmar"}, {"imagedir", images}, {"sysfsroot", tree.folder("sys")},
                        {"mountinfo", tree.write("mountinfo", "")}, {"loglevel", "0"}}),
              STATUS_SUCCESS);
    SSC_HANDLE h = open("PellmarLoop", {{"file", loop.path()}, {"header", "65536"}});
    ASSERT_NE(h, 0u);
    EXPECT_EQ(lastSector(h), 8191u);
    // The volume is held exclusively while the disk is open.
    int other = ::open(loop.path().c_str(), O_RDWR | O_EXCL);
    // On Linux, O_EXCL without O_CREAT on a block device fails while another holder has it open
    // exclusively.
    EXPECT_LT(other, 0);
    if (other >= 0)
        ::close(other);
    RwRequest w(kWrite10, 8191, 1, 512, 0x6D);
    ASSERT_EQ(send(h, w), STATUS_SUCCESS);
    RwRequest beyond(kWrite10, 8192, 1, 512, 0x6D);
    EXPECT_EQ(send(h, beyond), STATUS_UNSUCCESSFUL);
    RwRequest r(kRead10, 8191, 1, 512);
    ASSERT_EQ(send(h, r), STATUS_SUCCESS);
    EXPECT_EQ(r.data, std::vector<uint8_t>(512, 0x6D));
    // Closed here and not left to TearDown: the loop device is detached when the test body ends,
    // which is before TearDown runs. Closing also lets the check below open the device anew.
    ASSERT_EQ(lib.Close(h), STATUS_SUCCESS);
    opened.clear();
    std::vector<uint8_t> fromDevice(512);
    int fd = ::open(loop.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The offset 65536 + 8191 * 512 is the last 512 bytes of the device, so the header was skipped
    // when writing.
    EXPECT_EQ(pread(fd, fromDevice.data(), 512, 65536 + 8191 * 512), 512);
    ::close(fd);
    EXPECT_EQ(fromDevice, std::vector<uint8_t>(512, 0x6D));
}

TEST_F(PellmarPlugin, ConfiguredDeviceKeepsItsNumberAndFile)
{
    // Outside the image folder, so discovery would not find this file by itself; only the create
    // makes it known.
    std::string elsewhere = tree.sized("elsewhere/disk.img", 1 << 20);
    SSC_HANDLE h = open("Pellmar0", {{"file", elsewhere}});
    ASSERT_NE(h, 0u);
    ASSERT_EQ(lib.Close(h), STATUS_SUCCESS);
    opened.clear();
    tree.sized("images/a.img", 1 << 20);
    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(lib.enumerate(entries, 1), STATUS_SUCCESS);
    std::vector<std::string> names;
    // Parameters[1] is the file, as the header comes first in each list.
    for (const auto& e : entries)
        if (e.DeviceName)
            names.push_back(std::string(e.DeviceName) + ":" + e.Parameters[1].Value);
    std::sort(names.begin(), names.end());
    // The closed device keeps number 0 because its file still exists, so a.img has to take 1.
    EXPECT_EQ(names, (std::vector<std::string>{"Pellmar0:" + elsewhere, "Pellmar1:a.img"}));
    // Its file gone and the device closed, the configured device is dropped by the next refresh.
    std::filesystem::remove(elsewhere);
    ASSERT_EQ(lib.enumerate(entries, 1), STATUS_SUCCESS);
    // Pellmar1 and the closing entry.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries[0].DeviceName, "Pellmar1");
}
