/*
 * Checks opening, size calculation and sector transfers of DiskFile on real files in a temporary
 * folder. openDisk opens an image with given options and collects the log texts, and readBytes
 * looks at the file separately, so the tests can tell what reached it from what the disk reports.
 * The cases cover rounding of header and size, refused files, range limits, unaligned buffers and
 * several threads on one disk.
 */
#include "disk_file.h"

#include "temp_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>

using namespace pellmar;
using pellmar::test::TempTree;

namespace {

struct CollectedLog {
    std::string errors;
    std::string notices;
    // The sink keeps a pointer to this object, so the log must outlive each sink made from it.
    // Whatever is not an error lands in notices, details included.
    LogSink sink()
    {
        return [this](LogKind kind, const char*, const std::string& text) {
            (kind == LogKind::Error ? errors : notices) += text;
        };
    }
};

DiskResult openDisk(const std::string& path, uint64_t header, std::unique_ptr<DiskFile>& disk, CollectedLog& log,
                    bool buffering = false)
{
    DiskOpenOptions options;
    options.path = path;
    options.header = header;
    options.buffering = buffering;
    // There is no such file, so the mounts of the machine cannot influence the result.
    options.mountInfoPath = "/nonexistent";
    return DiskFile::open(options, log.sink(), disk);
}

// Opens the file on its own and does not go through DiskFile: an offset error made alike in
// reading and writing would cancel out there, but shows here.
std::vector<unsigned char> readBytes(const std::string& path, uint64_t offset, size_t length)
{
    std::vector<unsigned char> data(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, data.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return data;
}

}  // namespace

TEST(PellmarDiskFile, SectorCountIsWholeCylindersAfterTheHeader)
{
    // A cylinder is 512 sectors or 256 KiB. 300 KiB hold 600 sectors, which leaves 512; one byte
    // less than 256 KiB holds 511 and leaves 0. 1 TiB would be 0x80000000 sectors, so the upper
    // limit applies before the rounding.
    struct Case {
        uint64_t size, header;
        uint32_t sectors;
    } cases[] = {
        {1048576 + 1000, 0, 2048},
        {300 * 1024, 0, 512},
        {512 * 512 + 512, 512, 512},
        {512 * 512 - 1, 0, 0},
        {512, 512, 0},
        {uint64_t{1} << 40, 0, 0x7FFFFE00},  // 0x7FFFFFFF at most, rounded down to 512
    };
    for (const auto& c : cases)
        EXPECT_EQ(sectorCount(c.size, c.header), c.sectors) << c.size << "/" << c.header;
}

TEST(PellmarDiskFile, OpensImageWithRoundedHeader)
{
    TempTree tree;
    // One header sector and exactly one cylinder, so a header rounded wrongly would change the
    // sector count.
    std::string image = tree.sized("h.img", 512 + 512 * 512);
    {
        int fd = ::open(image.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "HEAD", 4, 0), 4);
        // Marks the first byte after the rounded header, where sector 0 of the disk has to begin.
        ASSERT_EQ(pwrite(fd, "SEC0", 4, 512), 4);
        ::close(fd);
    }
    CollectedLog log;
    std::unique_ptr<DiskFile> disk;
    ASSERT_EQ(openDisk(image, 100, disk, log), DiskResult::Ok) << log.errors;
    // The 100 bytes asked for are rounded up to a whole sector.
    EXPECT_EQ(disk->header(), 512u);
    EXPECT_EQ(disk->sectors(), 512u);
    EXPECT_FALSE(disk->isVolume());
    std::vector<unsigned char> sector(512);
    ASSERT_EQ(disk->readSectors(0, 1, sector.data(), sector.size(), log.sink()), DiskResult::Ok);
    EXPECT_EQ(std::string(sector.begin(), sector.begin() + 4), "SEC0");
    // The header is neither read nor written.
    std::vector<unsigned char> fill(512, 0x5A);
    ASSERT_EQ(disk->writeSectors(0, 1, fill.data(), fill.size(), log.sink()), DiskResult::Ok);
    EXPECT_EQ(readBytes(image, 0, 4), std::vector<unsigned char>({'H', 'E', 'A', 'D'}));
    EXPECT_EQ(readBytes(image, 512, 512), fill);
    // 16 sectors times 32 tracks are 512 sectors per cylinder, so this disk has one.
    EXPECT_NE(log.notices.find("Disk geometry: Sect/Track= 16, Tracks/Cyl= 32, Ncyl= 1, TotalSectors: 512"),
              std::string::npos);
}

TEST(PellmarDiskFile, RefusesWhatCannotBeADisk)
{
    TempTree tree;
    // Each case misses a different condition: small.img is shorter than its header, zero.img has
    // nothing after it, and tiny.img is one sector short of a cylinder. Rounding 0xFFFFFFFF up
    // gives 0x100000000; in 32 bits that would wrap to 0 and lead to the message about cylinders
    // instead.
    struct Case {
        std::string path;
        uint64_t header;
        const char* message;
    } cases[] = {
        {tree.path("missing.img"), 0, "cannot open the image file"},
        {tree.sized("small.img", 512), 1024, "the image file is to small: size 512, header 1024."},
        {tree.sized("zero.img", 512), 512, "holds no whole cylinder"},
        {tree.sized("tiny.img", 511 * 512), 0, "holds no whole cylinder"},
        {tree.folder("folder.img"), 0, "cannot open the image file"},
        {tree.sized("huge-header.img", 4096), 0xFFFFFFFF, "the image file is to small"},
    };
    for (const auto& c : cases) {
        CollectedLog log;
        std::unique_ptr<DiskFile> disk;
        EXPECT_EQ(openDisk(c.path, c.header, disk, log), DiskResult::Unsuccessful) << c.path;
        EXPECT_EQ(disk, nullptr);
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << log.errors;
    }
    // A refused open must not have created the missing file.
    EXPECT_FALSE(std::filesystem::exists(tree.path("missing.img")));
}

// Opening one end of a FIFO can wait without limit for the other end, so a blocking open would
// show as a test that hangs.
TEST(PellmarDiskFile, FifoIsRefusedWithoutBlocking)
{
    TempTree tree;
    std::string fifo = tree.path("pipe.img");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CollectedLog log;
    std::unique_ptr<DiskFile> disk;
    EXPECT_EQ(openDisk(fifo, 0, disk, log), DiskResult::Unsuccessful);
}

TEST(PellmarDiskFile, ImageIsSharedWithNobody)
{
    TempTree tree;
    std::string image = tree.sized("x.img", 1 << 20);
    CollectedLog log;
    std::unique_ptr<DiskFile> first, second;
    ASSERT_EQ(openDisk(image, 0, first, log), DiskResult::Ok);
    // Both opens come from the same process, so the exclusion must also work there; a classic
    // POSIX record lock, owned by the process, would let the second one in.
    EXPECT_EQ(openDisk(image, 0, second, log), DiskResult::Unsuccessful);
    // Destroying the disk closes the file, which has to free it for the next open.
    first.reset();
    EXPECT_EQ(openDisk(image, 0, second, log), DiskResult::Ok);
}

TEST(PellmarDiskFile, TransfersStayInsideTheDisk)
{
    TempTree tree;
    std::string image = tree.sized("r.img", 1024 * 512);
    CollectedLog log;
    std::unique_ptr<DiskFile> disk;
    ASSERT_EQ(openDisk(image, 0, disk, log), DiskResult::Ok);
    ASSERT_EQ(disk->sectors(), 1024u);
    std::vector<unsigned char> buffer(4 * 512, 0x77);
    // The disk has sectors 0 to 1023. 0xFFFFFFFF + 2 is 1 in 32 bits, and the largest 64-bit value
    // + 2 is 1 in 64 bits, so a range check that adds the two would accept them. 1023 bytes are
    // one too few for two sectors, and an empty transfer is accepted.
    struct Case {
        uint64_t first, count, bufferSize;
        DiskResult result;
    } cases[] = {
        {1023, 1, 512, DiskResult::Ok},
        {1020, 4, 2048, DiskResult::Ok},
        {1024, 1, 512, DiskResult::InvalidParameter},
        {1023, 2, 1024, DiskResult::InvalidParameter},
        {0xFFFFFFFF, 2, 1024, DiskResult::InvalidParameter},  // wraps in 32 bits
        {0xFFFFFFFFFFFFFFFF, 2, 1024, DiskResult::InvalidParameter},
        {0, 2, 1023, DiskResult::InvalidParameter},
        {0, 0, 0, DiskResult::Ok},
    };
    for (const auto& c : cases) {
        // The write comes first, so the read that follows brings back the same 0x77 bytes and
        // leaves the buffer fit for the next case.
        EXPECT_EQ(disk->writeSectors(c.first, c.count, buffer.data(), c.bufferSize, log.sink()), c.result)
            << c.first << "+" << c.count;
        EXPECT_EQ(disk->readSectors(c.first, c.count, buffer.data(), c.bufferSize, log.sink()), c.result)
            << c.first << "+" << c.count;
    }
    // A refused write past the end must not have made the file longer.
    EXPECT_EQ(std::filesystem::file_size(image), 1024u * 512);
    EXPECT_EQ(readBytes(image, 1023 * 512, 512), std::vector<unsigned char>(512, 0x77));
}

TEST(PellmarDiskFile, UnbufferedTransfersTakeUnalignedBuffers)
{
    TempTree tree;
    std::string image = tree.sized("d.img", 2048 * 512);
    CollectedLog log;
    std::unique_ptr<DiskFile> disk;
    ASSERT_EQ(openDisk(image, 0, disk, log), DiskResult::Ok);
    // Not every file system supports O_DIRECT. The probe finds out whether this one does, and only
    // then is an unbuffered disk expected.
    int probe = ::open(image.c_str(), O_RDONLY | O_DIRECT);
    if (probe >= 0) {
        ::close(probe);
        EXPECT_TRUE(disk->unbuffered());
    }
    // A buffer placed as the service places read data: after PDU headers, off any alignment.
    // 3 MiB crosses the bounce buffer's pieces.
    const size_t count = 6144 / 2;
    // The 64 spare bytes make room for the offset of 49 that follows.
    std::vector<unsigned char> raw(count * 512 + 64);
    unsigned char* data = raw.data() + 48 + 1;
    // i * 7 alone repeats every 256 bytes and would make all sectors alike; adding the sector
    // number makes neighbouring sectors differ, so a misplaced piece is noticed.
    for (size_t i = 0; i < count * 512; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + i / 512);
    ASSERT_EQ(disk->sectors(), 2048u);
    // Direct transfers need aligned memory, so this odd address forces the data through an aligned
    // buffer. The 2048 sectors are 1 MiB in one call.
    ASSERT_EQ(disk->writeSectors(0, 2048, data, 2048 * 512, log.sink()), DiskResult::Ok) << log.errors;
    // Shifted by 3 bytes, so the read meets another misalignment than the write did.
    std::vector<unsigned char> back(2048 * 512 + 3);
    ASSERT_EQ(disk->readSectors(0, 2048, back.data() + 3, 2048 * 512, log.sink()), DiskResult::Ok) << log.errors;
    EXPECT_EQ(0, std::memcmp(back.data() + 3, data, 2048 * 512));
    // Sector 1000 is looked up in the file itself, which proves its place there and not just that
    // write and read agree.
    EXPECT_EQ(readBytes(image, 1000 * 512, 512), std::vector<unsigned char>(data + 1000 * 512, data + 1001 * 512));
}

TEST(PellmarDiskFile, BufferedOpenAlsoWorks)
{
    TempTree tree;
    std::string image = tree.sized("b.img", 512 * 512);
    CollectedLog log;
    std::unique_ptr<DiskFile> disk;
    ASSERT_EQ(openDisk(image, 0, disk, log, true), DiskResult::Ok);
    EXPECT_FALSE(disk->unbuffered());
    std::vector<unsigned char> data(512, 1);
    // 511 is the last sector of this one-cylinder disk.
    EXPECT_EQ(disk->writeSectors(511, 1, data.data() + 0, 512, log.sink()), DiskResult::Ok);
}

// A file position or transfer buffer shared between calls without protection would mix the data of
// the threads, and the comparison after each read would fail.
TEST(PellmarDiskFile, ConcurrentTransfersDoNotDisturbEachOther)
{
    TempTree tree;
    std::string image = tree.sized("c.img", 1024 * 512);
    CollectedLog log;
    std::unique_ptr<DiskFile> disk;
    ASSERT_EQ(openDisk(image, 0, disk, log), DiskResult::Ok);
    // The strings of CollectedLog have no lock, so the threads must not write to them at the same
    // time.
    LogSink quiet = [](LogKind, const char*, const std::string&) {};
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    // Failures are only counted in the threads and checked once, after they have ended.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread owns 256 sectors and writes and reads back odd-sized, unaligned pieces.
            std::vector<unsigned char> out(7 * 512 + 1), in(7 * 512 + 1);
            for (int round = 0; round < kRounds; ++round) {
                // The offset is at most 248, and 248 + 7 = 255 stays within the thread's 256
                // sectors. The last thread thus ends before sector 1023.
                uint64_t first = static_cast<uint64_t>(t) * 256 + static_cast<uint64_t>(round * 5 % 249);
                // The fill byte tells threads apart: thread 0 uses 0 to 15, thread 1 uses 16 to
                // 31, up to 63 for thread 3.
                std::memset(out.data() + 1, t * 16 + round % 16, 7 * 512);
                if (disk->writeSectors(first, 7, out.data() + 1, 7 * 512, quiet) != DiskResult::Ok ||
                    disk->readSectors(first, 7, in.data() + 1, 7 * 512, quiet) != DiskResult::Ok ||
                    std::memcmp(in.data() + 1, out.data() + 1, 7 * 512) != 0)
                    ++mismatches;
            }
        });
    }
    // The threads use disk and the counter by reference, so they must end before the check and
    // before the locals are destroyed.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}
