// The RAM disk's memory: sectors split between physical pages (through the window) and committed
// blocks, range checks, the size option, the pre-format at creation, and sharing between threads.
#include "plugin_log.h"
#include "pre_format.h"
#include "sundrel_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// A sector's pattern: its number and a seed in every 4 bytes.
void fill(uint8_t* sector, uint32_t number, uint32_t seed)
{
    for (int i = 0; i < 512; i += 4) {
        uint32_t v = number * 2654435761u + seed + static_cast<uint32_t>(i);
        std::memcpy(sector + i, &v, 4);
    }
}

class SundrelDiskTest : public ::testing::Test {
protected:
    void SetUp() override { Log_SetLevel(-1); }
    void TearDown() override
    {
        PhysicalPages_SetGrant({});
        Sundrel_Done();
        Log_SetLevel(3);
    }
    // Creates a disk whose physical-page part is `pages` pages.
    std::shared_ptr<SundrelDisk> create(uint32_t megabytes, uint32_t pages, bool format = false)
    {
        PhysicalPages_SetGrant([pages](uint32_t) { return pages; });
        Sundrel_Init();
        std::shared_ptr<SundrelDisk> disk;
        EXPECT_EQ(SundrelDisk::Sundrel_Create(disk, megabytes, format), STATUS_SUCCESS);
        return disk;
    }
    static uint32_t sectorsPerPage() { return static_cast<uint32_t>(PhysicalPages_PageSize() / 512); }

    // Writes sectors [first, first + count) with their pattern in one call, reads them back in one.
    static void roundTrip(SundrelDisk& disk, uint32_t first, uint32_t count, uint32_t seed)
    {
        std::vector<uint8_t> out(count * 512ull);
        for (uint32_t i = 0; i < count; ++i)
            fill(out.data() + 512ull * i, first + i, seed);
        ASSERT_EQ(disk.Sundrel_WriteSectors(first, count, out.data(), out.size()), STATUS_SUCCESS);
        std::vector<uint8_t> in(out.size(), 0xEE);
        ASSERT_EQ(disk.Sundrel_ReadSectors(first, count, in.data(), in.size()), STATUS_SUCCESS);
        ASSERT_EQ(in, out) << "sectors " << first << "+" << count;
    }
};

TEST_F(SundrelDiskTest, SizeOption)
{
    struct Case {
        const char* value;
        uint32_t megabytes;
    };
    const Case cases[] = {{nullptr, 16}, {"4", 8}, {"5000", 1024}, {"-1", 1024}, {"8", 8}, {"9", 9},
                          {"1024", 1024}, {"1023", 1023}, {"abc", 8}, {"0x20", 32}, {"", 8}};
    for (const Case& c : cases)
        EXPECT_EQ(Sundrel_SizeOption(c.value), c.megabytes) << (c.value ? c.value : "(null)");
}

TEST_F(SundrelDiskTest, SplitBetweenPagesAndBlocks)
{
    auto disk = create(8, 3);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->sectors(), 16384u);
    EXPECT_EQ(disk->aweSectors(), 3 * sectorsPerPage());
    EXPECT_EQ(disk->blockCount(), 1u);
    const uint32_t edge = disk->aweSectors();
    roundTrip(*disk, edge - 5, 10, 1);     // across the edge
    roundTrip(*disk, 0, edge, 2);          // the page part exactly
    roundTrip(*disk, edge, 100, 3);        // the first block only
    roundTrip(*disk, 16383, 1, 4);         // the last sector
    // Sectors never written read as zeros.
    std::vector<uint8_t> zero(512, 0xEE);
    ASSERT_EQ(disk->Sundrel_ReadSectors(8000, 1, zero.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(zero, std::vector<uint8_t>(512, 0));
}

TEST_F(SundrelDiskTest, PagesBeyondOneWindowAreRemapped)
{
    const uint32_t perWindow = SUNDREL_WINDOW_BYTES / static_cast<uint32_t>(PhysicalPages_PageSize());
    auto disk = create(32, perWindow * 2 + 7);   // two windows and a bit, then blocks
    ASSERT_NE(disk, nullptr);
    const uint32_t windowSectors = perWindow * sectorsPerPage();
    EXPECT_EQ(disk->aweSectors(), (perWindow * 2 + 7) * sectorsPerPage());
    roundTrip(*disk, windowSectors - 3, 6, 10);            // across a window boundary
    roundTrip(*disk, 2 * windowSectors - 1, 200, 11);      // second window, third window, blocks
    roundTrip(*disk, 1, 3, 12);                            // back to the first window
    roundTrip(*disk, 0, 2 * windowSectors + 100, 13);      // one request larger than the window
    // The first round trips' data is still there after all the remapping.
    std::vector<uint8_t> in(512), want(512);
    ASSERT_EQ(disk->Sundrel_ReadSectors(2 * windowSectors + 150, 1, in.data(), 512), STATUS_SUCCESS);
    fill(want.data(), 2 * windowSectors + 150, 11);
    EXPECT_EQ(in, want);
}

TEST_F(SundrelDiskTest, OrdinaryMemoryOnlyAndPagesOnly)
{
    auto blocksOnly = create(16, 0);
    ASSERT_NE(blocksOnly, nullptr);
    EXPECT_EQ(blocksOnly->aweSectors(), 0u);
    EXPECT_EQ(blocksOnly->blockCount(), 2u);
    roundTrip(*blocksOnly, SUNDREL_BLOCK_SECTORS - 2, 4, 20);   // across two blocks

    auto pagesOnly = create(8, 1u << 30);   // a grant above the request gives the request
    ASSERT_NE(pagesOnly, nullptr);
    EXPECT_EQ(pagesOnly->aweSectors(), 16384u);
    EXPECT_EQ(pagesOnly->blockCount(), 0u);
    roundTrip(*pagesOnly, 16380, 4, 21);
}

TEST_F(SundrelDiskTest, RequestsOutsideTheDiskTouchNothing)
{
    auto disk = create(8, 3);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> buffer(2 * 512, 0xAB);
    struct Case {
        uint64_t first;
        uint32_t count;
        uint64_t size;
    };
    const Case cases[] = {
        {16384, 1, 512}, {16383, 2, 1024}, {0xFFFFFFFFull, 2, 1024}, {0xFFFFFFFFFFFFFFFFull, 1, 512},
        {0, 2, 1023},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disk->Sundrel_ReadSectors(c.first, c.count, buffer.data(), c.size), STATUS_UNSUCCESSFUL)
            << c.first;
        EXPECT_EQ(disk->Sundrel_WriteSectors(c.first, c.count, buffer.data(), c.size), STATUS_UNSUCCESSFUL)
            << c.first;
    }
    EXPECT_EQ(buffer, std::vector<uint8_t>(2 * 512, 0xAB));
    EXPECT_EQ(disk->close(), STATUS_SUCCESS);
    EXPECT_EQ(disk->Sundrel_ReadSectors(0, 1, buffer.data(), 512), STATUS_UNSUCCESSFUL);
}

TEST_F(SundrelDiskTest, RefusesSizesOutsideTheRange)
{
    std::shared_ptr<SundrelDisk> disk;
    EXPECT_EQ(SundrelDisk::Sundrel_Create(disk, 7, false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SundrelDisk::Sundrel_Create(disk, 2097152, false), STATUS_INVALID_PARAMETER);   // 2^32 sectors
    EXPECT_EQ(disk, nullptr);
}

TEST_F(SundrelDiskTest, FormatWritesThePreFormat)
{
    auto disk = create(16, 5, true);   // the pre-format spans the page part and the blocks
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> expected(200 * 512, 0);
    PRT_GEOMETRY geometry{64, 32, 16, 32768};
    ASSERT_EQ(Sundrel_PreFormat(geometry, 0, [&](uint32_t first, uint32_t count, const uint8_t* data) {
                  if (first + count <= 200)
                      std::memcpy(expected.data() + 512ull * first, data, 512ull * count);
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    std::vector<uint8_t> actual(expected.size());
    ASSERT_EQ(disk->Sundrel_ReadSectors(0, 200, actual.data(), actual.size()), STATUS_SUCCESS);
    std::memset(actual.data() + 16 * 512 + 39, 0, 4);   // the serial is the time of creation
    EXPECT_EQ(actual, expected);
}

TEST_F(SundrelDiskTest, ThreadsSharingOneDiskKeepTheirData)
{
    const uint32_t perWindow = SUNDREL_WINDOW_BYTES / static_cast<uint32_t>(PhysicalPages_PageSize());
    auto disk = create(32, perWindow * 3);   // three windows' worth of pages: requests compete for the mapping
    ASSERT_NE(disk, nullptr);
    const uint32_t windowSectors = perWindow * sectorsPerPage();
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t owns sectors around the start of window t (t = 3 lies in the blocks).
            uint32_t first = t * windowSectors + 8 * t;
            std::vector<uint8_t> out(16 * 512), in(16 * 512);
            for (uint32_t round = 0; round < 40; ++round) {
                for (uint32_t i = 0; i < 16; ++i)
                    fill(out.data() + 512 * i, first + i, round * 7 + t);
                if (disk->Sundrel_WriteSectors(first, 16, out.data(), out.size()) != STATUS_SUCCESS ||
                    disk->Sundrel_ReadSectors(first, 16, in.data(), in.size()) != STATUS_SUCCESS || in != out)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
