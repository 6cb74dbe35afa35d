// The pre-format's layout, checked against its field values and by the FAT tools of the host
// (fsck.fat -n, mdir) on image files built from the sectors it writes.
#include "plugin_log.h"
#include "pre_format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs Sundrel_PreFormat against a callback that collects the written sectors in a map, so no disk
// is needed. The field tests look up single sectors there and compare bytes at fixed offsets,
// while the tool tests copy the same map into image files for fsck.fat, mdir and minfo. Both use a
// geometry of 32 heads and 16 sectors per track, with the volume at sector 16, its FAT at 17 and
// the root directory right behind the FAT.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

PRT_GEOMETRY geometryOf(uint32_t megabytes)
{
    // A megabyte is 2048 sectors and a cylinder is 32 * 16 = 512 sectors, so 16 MB gives 32768
    // sectors and 64 cylinders with no remainder.
    uint32_t sectors = megabytes * 2048;
    return PRT_GEOMETRY{sectors / 512, 32, 16, sectors};
}

// The sectors the pre-format writes, by sector number.
std::map<uint32_t, std::array<uint8_t, 512>> preFormat(const PRT_GEOMETRY& geometry, uint32_t serial = 0x12345678)
{
    std::map<uint32_t, std::array<uint8_t, 512>> sectors;
    NTSTATUS status = Sundrel_PreFormat(geometry, serial, [&](uint32_t first, uint32_t count, const uint8_t* buffer) {
        for (uint32_t i = 0; i < count; ++i) {
            // Checked before operator[] below creates the entry, so a hit means that this sector
            // was already written.
            EXPECT_EQ(sectors.count(first + i), 0u) << "sector written twice: " << first + i;
            std::memcpy(sectors[first + i].data(), buffer + 512ull * i, 512);
        }
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    return sectors;
}

class PreFormatTest : public ::testing::Test {
protected:
    void SetUp() override { Log_SetLevel(-1); }
    void TearDown() override { Log_SetLevel(3); }
};

TEST_F(PreFormatTest, LayoutNumbers)
{
    struct Case {
        uint32_t megabytes;
        uint32_t volume;
        uint32_t perCluster;
        uint32_t perFat;
        uint32_t root;
    };
    // The volume is the disk less the 16 sectors before the partition, and root is 16 + 1 boot
    // sector + perFat, so 16 + 1 + 128 = 145 for 16 MB. A FAT sector holds 256 two-byte entries.
    // At 32 MB one sector per cluster would need about 65000 entries, above the limit checked
    // below, so clusters have 2.
    const Case cases[] = {
        {16, 32752, 1, 128, 145},
        {32, 65520, 2, 128, 145},
        {1024, 2097136, 128, 65, 82},
        {8, 16368, 1, 64, 81},
    };
    for (const Case& c : cases) {
        FatLayout layout = Sundrel_FatLayout(c.megabytes * 2048);
        EXPECT_EQ(layout.volumeSectors, c.volume) << c.megabytes;
        EXPECT_EQ(layout.sectorsPerCluster, c.perCluster) << c.megabytes;
        EXPECT_EQ(layout.sectorsPerFat, c.perFat) << c.megabytes;
        EXPECT_EQ(layout.rootDirectorySector, c.root) << c.megabytes;
        EXPECT_LT(layout.fatEntries, 32768u) << c.megabytes;
    }
    // 16383 clusters plus the two reserved entries are one more than 64 FAT sectors hold (64 * 256
    // = 16384), which is why the table expects 65.
    EXPECT_EQ(Sundrel_FatLayout(1024 * 2048).fatEntries, 16385u);
}

TEST_F(PreFormatTest, MasterBootRecordOf16MegabyteDisk)
{
    auto sectors = preFormat(geometryOf(16));
    const uint8_t* mbr = sectors.at(0).data();
    // Active flag, start at head 1, sector 1, cylinder 0, type 0x04, end at head 31, sector 16,
    // cylinder 63. With 16 sectors per track, head 1 is the same place as LBA 16 below.
    const uint8_t expected[8] = {0x80, 0x01, 0x01, 0x00, 0x04, 0x1F, 0x10, 0x3F};
    EXPECT_EQ(std::memcmp(mbr + 446, expected, 8), 0);
    EXPECT_EQ(le32(mbr + 454), 16u);
    EXPECT_EQ(le32(mbr + 458), 32752u);
    for (int i = 462; i < 510; ++i)
        EXPECT_EQ(mbr[i], 0) << i;
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    EXPECT_EQ(std::memcmp(mbr, SUNDREL_BOOT_CODE, SUNDREL_BOOT_CODE_SIZE), 0);
    // The messages have to lie in front of the partition table, so only the first 446 bytes are
    // searched.
    const std::string code(reinterpret_cast<const char*>(mbr), 446);
    for (const char* text : {"MBR on floppy or old BIOS\r\n", "Read error\r\n", "No active partition\r\n",
                             "Invalid Signature\r\n"})
        EXPECT_NE(code.find(text), std::string::npos) << text;

    // Exactly sector 0, the boot sector, the FAT and the first root directory sector are written.
    EXPECT_EQ(sectors.size(), 1u + 1u + 128u + 1u);
    // The root directory takes 8 sectors (128 entries of 32 bytes), but only its first is written;
    // the others rely on the disk starting as zeros.
    EXPECT_EQ(sectors.count(145), 1u);
}

TEST_F(PreFormatTest, PartitionTypeAndLargeCylinders)
{
    auto s32 = preFormat(geometryOf(32));
    EXPECT_EQ(s32.at(0)[446 + 4], 0x06);
    EXPECT_EQ(le32(s32.at(0).data() + 458), 65536u - 16);

    // 1024 MB: 4096 cylinders; the end is encoded as cylinder 1023, the LBA fields hold the truth.
    auto s1g = preFormat(geometryOf(1024));
    const uint8_t* entry = s1g.at(0).data() + 446;
    // 0xD0 joins sector 16 (0x10) with the top two bits of cylinder 1023 (0xC0), and 0xFF is the
    // cylinder's low eight bits.
    const uint8_t expected[8] = {0x80, 0x01, 0x01, 0x00, 0x06, 0x1F, 0xD0, 0xFF};
    EXPECT_EQ(std::memcmp(entry, expected, 8), 0);
    EXPECT_EQ(le32(entry + 8), 16u);
    EXPECT_EQ(le32(entry + 12), 2097152u - 16);
}

TEST_F(PreFormatTest, PartitionHelpers)
{
    PRT_DESC empty{};
    empty.startHead = 5;
    empty.type = 0;
    Sundrel_PRT_fix_BN(geometryOf(16), empty, 2);
    EXPECT_EQ(empty.startHead, 0u);
    EXPECT_EQ(empty.sectorCount, 0u);

    PRT_DESC p{};
    p.startHead = 1;
    p.startSector = 1;
    p.endCylinder = 1023;
    p.endHead = 31;
    p.endSector = 16;
    EXPECT_TRUE(Sundrel_PRT_valid_CHS(p));
    // The sector field has six bits, so 63 is the highest value it can hold.
    p.endSector = 64;
    EXPECT_FALSE(Sundrel_PRT_valid_CHS(p));
    p.endSector = 16;
    p.endHead = 256;
    EXPECT_FALSE(Sundrel_PRT_valid_CHS(p));

    // Heads beyond 255 cannot be encoded: the CHS bytes become 0xFF, the LBA fields stay.
    p.bootFlag = 0x80;
    p.type = 0x06;
    p.startLba = 16;
    p.sectorCount = 1000;
    // Left uninitialised, so the comparison relies on Sundrel_PRT_make filling all 16 bytes.
    // endHead is still 256 from the check above, and 1000 sectors appear as 0xE8, 0x03, low byte
    // first.
    uint8_t entry[16];
    Sundrel_PRT_make(p, 0, entry);
    const uint8_t expected[16] = {0x80, 0xFF, 0xFF, 0xFF, 0x06, 0xFF, 0xFF, 0xFF, 16, 0, 0, 0, 0xE8, 0x03, 0, 0};
    EXPECT_EQ(std::memcmp(entry, expected, 16), 0);
}

TEST_F(PreFormatTest, BootSectorFields)
{
    struct Case {
        uint32_t megabytes;
        uint16_t small;
        uint32_t large;
        uint8_t perCluster;
        uint16_t perFat;
    };
    // A volume below 65536 sectors has its size in the 16-bit field and 0 in the 32-bit one;
    // 2097136 does not fit and goes the other way round.
    const Case cases[] = {{16, 32752, 0, 1, 128}, {32, 65520, 0, 2, 128}, {1024, 0, 2097136, 128, 65}};
    for (const Case& c : cases) {
        auto sectors = preFormat(geometryOf(c.megabytes), 0xA1B2C3D4);
        const uint8_t* b = sectors.at(16).data();
        EXPECT_EQ(b[0], 0xEB);
        EXPECT_EQ(b[1], 0x3C);
        EXPECT_EQ(b[2], 0x90);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 3), 8), "KELVOR  ");
        EXPECT_EQ(le16(b + 11), 512);
        EXPECT_EQ(b[13], c.perCluster);
        EXPECT_EQ(le16(b + 14), 1);
        EXPECT_EQ(b[16], 1);
        EXPECT_EQ(le16(b + 17), 128);
        EXPECT_EQ(le16(b + 19), c.small);
        EXPECT_EQ(b[21], 0xF8);
        EXPECT_EQ(le16(b + 22), c.perFat);
        EXPECT_EQ(le16(b + 24), 16);
        EXPECT_EQ(le16(b + 26), 32);
        EXPECT_EQ(le32(b + 28), 0u);   // hidden sectors stay 0
        EXPECT_EQ(le32(b + 32), c.large);
        EXPECT_EQ(b[36], 0x80);
        EXPECT_EQ(b[38], 0x29);
        EXPECT_EQ(le32(b + 39), 0xA1B2C3D4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 43), 11), "KELVOR_DISK");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 54), 8), "FAT16   ");
        EXPECT_EQ(b[510], 0x55);
        EXPECT_EQ(b[511], 0xAA);

        const uint8_t* fat = sectors.at(17).data();
        // The two reserved FAT entries are 0xFFF8, whose low byte repeats the boot sector's media
        // byte 0xF8, and 0xFFFF.
        EXPECT_EQ(le32(fat), 0xFFFFFFF8u);
        const uint8_t* root = sectors.at(17 + c.perFat).data();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(root), 11), "KELVOR_DISK");
        EXPECT_EQ(root[11], 0x08);
        // A zero first byte in the second 32-byte entry ends the directory after the label.
        EXPECT_EQ(root[32], 0);
    }
}

TEST_F(PreFormatTest, VolumeSerialIsTimeSince1601)
{
    // Two serials taken a moment apart differ by little (the low 32 bits of 100 ns ticks).
    uint32_t a = Sundrel_VolumeSerial();
    uint32_t b = Sundrel_VolumeSerial();
    // Unsigned subtraction stays right when the low 32 bits wrap between the calls; 10000000 ticks
    // are one second.
    EXPECT_LT(static_cast<uint32_t>(b - a), 10000000u);
}

// Runs a command and returns its exit status, output in out.
int run(const std::string& command, std::string& out)
{
    out.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[512];
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        out += buffer;
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FatToolsTest : public PreFormatTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        PreFormatTest::SetUp();
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/sundrel-format-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        PreFormatTest::TearDown();
    }
    std::string m_dir;
};

// The whole disk and the volume alone as sparse files of their full size; only written sectors hold data.
TEST_P(FatToolsTest, FsckAndMdirAcceptTheVolume)
{
    if (std::system("command -v fsck.fat >/dev/null 2>&1 && command -v mdir >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fsck.fat or mdir not installed";
    const uint32_t megabytes = GetParam();
    const PRT_GEOMETRY geometry = geometryOf(megabytes);
    const std::string diskPath = m_dir + "/disk.img";
    const std::string volumePath = m_dir + "/volume.img";
    int disk = ::open(diskPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int volume = ::open(volumePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(disk, 0);
    ASSERT_GE(volume, 0);
    ASSERT_EQ(::ftruncate(disk, static_cast<off_t>(geometry.totalSectors) * 512), 0);
    // The volume image leaves out the 16 sectors before the partition, because fsck.fat expects
    // the boot sector at offset 0.
    ASSERT_EQ(::ftruncate(volume, static_cast<off_t>(geometry.totalSectors - 16) * 512), 0);
    for (const auto& [number, data] : preFormat(geometry)) {
        ASSERT_EQ(::pwrite(disk, data.data(), 512, static_cast<off_t>(number) * 512), 512);
        // Sector 0 with the partition table goes to the disk image only; sector 17, the FAT, lands
        // at offset 512 of the volume.
        if (number >= 16) {
            ASSERT_EQ(::pwrite(volume, data.data(), 512, static_cast<off_t>(number - 16) * 512), 512);
        }
    }
    ::close(disk);
    ::close(volume);

    std::string out;
    EXPECT_EQ(run("fsck.fat -n '" + volumePath + "'", out), 0) << out;
    // A difference reported by fsck.fat fails the test even if the exit status is 0.
    EXPECT_EQ(out.find("differ"), std::string::npos) << out;

    const std::string env = "MTOOLSRC=/dev/null MTOOLS_NO_VFAT=1 ";
    // 8192 is 16 * 512, the partition's byte offset, so mdir finds the volume inside the whole
    // disk.
    EXPECT_EQ(run(env + "mdir -i '" + diskPath + "@@8192' ::", out), 0) << out;
    EXPECT_NE(out.find("KELVOR_DISK"), std::string::npos) << out;
    EXPECT_NE(out.find("No files"), std::string::npos) << out;
    EXPECT_EQ(run(env + "minfo -i '" + volumePath + "' ::", out), 0) << out;
}

// The sizes cover one sector per cluster, two, and a volume that needs the 32-bit sector count.
INSTANTIATE_TEST_SUITE_P(Sizes, FatToolsTest, ::testing::Values(16u, 32u, 1024u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "MB";
                         });

}  // namespace
