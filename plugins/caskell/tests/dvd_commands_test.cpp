// The drive's SCSI commands through SscPort_Dispatch of the loaded Caskell.so.
#include "caskell_fixture.h"

#include <atomic>
#include <thread>

using namespace caskell_test;

namespace {

using DvdCommands = CaskellTest;

TEST_F(DvdCommands, MediaChangeReportedOnceAfterOpenAndEject)
{
    SSC_HANDLE h = openIso(32, false);
    expectCheck(*send(h, {0x00}, 0), 6, 0x28);
    expectGood(*send(h, {0x00}, 0), 0);
    // Eject sets the flag again; the next READ reports it, the one after reads.
    expectGood(*send(h, {0x1B, 0, 0, 0, 0x02}, 0), 0);
    expectCheck(*send(h, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kSector), 6, 0x28);
    expectGood(*send(h, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kSector), kSector);
    // Start without eject changes nothing.
    expectGood(*send(h, {0x1B, 0, 0, 0, 0x01}, 0), 0);
    expectGood(*send(h, {0x00}, 0), 0);
}

TEST_F(DvdCommands, MediaChangeGoesToExactlyOneOfConcurrentSessions)
{
    // ready is false, so the report is still pending when the threads start.
    SSC_HANDLE h = openIso(32, false);
    constexpr int kThreads = 8;
    std::atomic<int> checks{0};
    std::atomic<int> goods{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                TestRequest tur({0x00}, 0);
                tur.send(library, h);
                (tur.block.ScsiStatus == SSC_SCSI_STATUS_GOOD ? goods : checks)++;
                // Reads sectors 5 and 6; the second half of the buffer is compared with sector 6.
                TestRequest rd({0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 2 * kSector);
                rd.send(library, h);
                if (rd.block.ScsiStatus == SSC_SCSI_STATUS_GOOD) {
                    EXPECT_EQ(std::vector<uint8_t>(rd.data.begin() + kSector, rd.data.end()), sectorData(6));
                    goods++;
                } else {
                    checks++;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(checks.load(), 1);
    // 8 threads send 2 commands in each of 20 rounds, 320 in all: one takes the media change and
    // the other 319 must succeed.
    EXPECT_EQ(goods.load(), kThreads * 40 - 1);
}

TEST_F(DvdCommands, ReadCapacityOf64KiBImage)
{
    SSC_HANDLE h = openIso(32);
    auto r = send(h, {0x25}, 8);
    expectGood(*r, 8);
    // The answer holds the number of the last sector, not the count: 32 sectors give 31.
    EXPECT_EQ(be32(r->data.data()), 31u);
    EXPECT_EQ(be32(r->data.data() + 4), 2048u);
    // A buffer under 8 bytes is refused here, not filled in part as READ TOC does.
    expectCheck(*send(h, {0x25}, 7), 5, 0x24);
}

TEST_F(DvdCommands, ReadRangeChecksAre64Bit)
{
    SSC_HANDLE h = openIso(32);
    auto last = send(h, {0x28, 0, 0, 0, 0, 31, 0, 0, 1, 0}, kSector);
    expectGood(*last, kSector);
    EXPECT_EQ(last->data, sectorData(31));
    // READ(12) carries its count in the four bytes 6 to 9, where READ(10) has two bytes at 7 and
    // 8.
    auto twelve = send(h, {0xA8, 0, 0, 0, 0, 30, 0, 0, 0, 2, 0, 0}, 2 * kSector);
    expectGood(*twelve, 2 * kSector);
    EXPECT_EQ(std::vector<uint8_t>(twelve->data.begin(), twelve->data.begin() + kSector), sectorData(30));

    // A READ fits when first + count does not exceed 32: 31 + 1 passes and 32 + 1 does not. Both
    // the sum and the byte length need 64 bits, or the last two cases would wrap to small values
    // and pass.
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t transfer;
    } cases[] = {
        {"one past the end", {0x28, 0, 0, 0, 0, 32, 0, 0, 1, 0}, kSector},
        {"last two", {0x28, 0, 0, 0, 0, 31, 0, 0, 2, 0}, 2 * kSector},
        {"buffer short", {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 2 * kSector - 1},
        // 0x200001 x 2048 wraps to 2048 in 32 bits.
        {"READ(12) count 0x200001", {0xA8, 0, 0, 0, 0, 0, 0, 0x20, 0, 0x01, 0, 0}, kSector},
        // 0xFFFFFFFF + 2 wraps to 1 in 32 bits.
        {"first + count wraps", {0xA8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, 2 * kSector},
    };
    for (const auto& c : cases) {
        TestRequest r({}, c.transfer, 0xCC);
        // An initializer list cannot be made from a vector, so the request starts with an empty
        // command and the bytes are copied in.
        std::copy(c.cdb.begin(), c.cdb.end(), r.block.Cdb);
        ASSERT_EQ(r.send(library, h), STATUS_SUCCESS);
        SCOPED_TRACE(c.name);
        expectCheck(r, 5, 0x24);
        // The 0xCC fill must survive whole: a refused READ may not deliver even its valid part,
        // such as sector 31 in "last two".
        EXPECT_EQ(r.data, std::vector<uint8_t>(c.transfer, 0xCC));
    }
    // A count of 0 reads nothing and succeeds.
    expectGood(*send(h, {0x28, 0, 0, 0, 0, 32, 0, 0, 0, 0}, 0), 0);
}

TEST_F(DvdCommands, ReadsPastFourGigabytesOnSparseIso)
{
    std::string path = dir.file("big.iso");
    // 4 GiB are 2097152 sectors, so the image has 2097168 and its last sector is 2097167.
    const uint64_t sectors = (uint64_t{4} << 30) / kSector + 16;
    writeZeros(path, sectors * kSector);
    patchSector(path, sectors - 1);
    // Sector 2^21 begins at byte 2^32 exactly. An offset cut to 32 bits would become 0 and read
    // sector 0, which holds zeros instead of the pattern.
    patchSector(path, uint64_t{1} << 21);
    SSC_HANDLE h = 0;
    ASSERT_EQ(create(h, {{"file", path}}), STATUS_SUCCESS);
    send(h, {0x00}, 0);
    uint32_t lba = static_cast<uint32_t>(sectors - 1);
    auto r = send(h, {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 1, 0},
                  kSector);
    expectGood(*r, kSector);
    EXPECT_EQ(r->data, sectorData(sectors - 1));
    auto r2 = send(h, {0x28, 0, 0x00, 0x20, 0x00, 0x00, 0, 0, 1, 0}, kSector);
    expectGood(*r2, kSector);
    EXPECT_EQ(r2->data, sectorData(uint64_t{1} << 21));
    auto cap = send(h, {0x25}, 8);
    EXPECT_EQ(be32(cap->data.data()), lba);
}

TEST_F(DvdCommands, MdsImageReadsAcrossDataFiles)
{
    // The pattern runs on across the files: disc.mdf holds sectors 0 to 999 and disc.part2 is
    // numbered from 1000, so sector numbers on the disc match sectorData.
    writeSectors(dir.file("disc.mdf"), 1000, 0);
    writeSectors(dir.file("disc.part2"), 500, 1000);
    // "*.mdf" takes the descriptor's own base name and so means disc.mdf; the second name is a
    // file in the same folder.
    writeBytes(dir.file("disc.mds"), buildMds(1500, {"*.mdf", "disc.part2"}));
    SSC_HANDLE h = 0;
    ASSERT_EQ(create(h, {{"file", dir.file("disc.mds")}, {"type", "mds"}}), STATUS_SUCCESS);
    send(h, {0x00}, 0);
    // Two sectors come from the end of the first file and two from the start of the second, so one
    // request has to be split.
    auto r = send(h, {0x28, 0, 0, 0, 0x03, 0xE6, 0, 0, 4, 0}, 4 * kSector);  // sectors 998..1001
    expectGood(*r, 4 * kSector);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(std::vector<uint8_t>(r->data.begin() + k * kSector, r->data.begin() + (k + 1) * kSector),
                  sectorData(998 + k));
    auto cap = send(h, {0x25}, 8);
    EXPECT_EQ(be32(cap->data.data()), 1499u);
}

TEST_F(DvdCommands, ReadTocFormats)
{
    SSC_HANDLE h = openIso(32);
    // The last command byte picks the format: 0x00 gives the track list, 0x40 the session
    // information, and 0x80 is refused.
    auto lba = send(h, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00}, 255);
    expectGood(*lba, 20);
    const uint8_t* d = lba->data.data();
    // The length leaves out its own two bytes: a 4-byte header and two 8-byte descriptors make 20,
    // so it says 18.
    EXPECT_EQ(be16(d), 18);
    EXPECT_EQ(d[2], 1);
    EXPECT_EQ(d[3], 1);
    EXPECT_EQ(d[5], 0x14);
    EXPECT_EQ(d[6], 1);
    EXPECT_EQ(be32(d + 8), 0u);
    EXPECT_EQ(d[13], 0x14);
    // 0xAA marks the lead-out, which starts right after the last sector, at 32.
    EXPECT_EQ(d[14], 0xAA);
    EXPECT_EQ(be32(d + 16), 32u);

    // Bit 0x02 asks for minutes, seconds and frames. These count from 150 frames before sector 0,
    // which at 75 frames a second puts that sector at 00:02:00.
    auto msf = send(h, {0x43, 0x02, 0, 0, 0, 0, 0, 0, 0xFF, 0x00}, 255);
    expectGood(*msf, 20);
    EXPECT_EQ(std::vector<uint8_t>(msf->data.begin() + 8, msf->data.begin() + 12), (std::vector<uint8_t>{0, 0, 2, 0}));
    // Lead-out at sector 32: 182 frames = 00:02:32.
    EXPECT_EQ(std::vector<uint8_t>(msf->data.begin() + 16, msf->data.begin() + 20),
              (std::vector<uint8_t>{0, 0, 2, 32}));

    auto session = send(h, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x40}, 255);
    expectGood(*session, 12);
    EXPECT_EQ(be16(session->data.data()), 10);
    EXPECT_EQ(session->data[2], 1);
    EXPECT_EQ(session->data[3], 1);
    EXPECT_EQ(session->data[5], 0x14);
    EXPECT_EQ(session->data[6], 1);

    // The buffer of 4 bytes cuts the answer although the command allows 255; the length still says
    // 18.
    auto cut = send(h, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00}, 4);
    expectGood(*cut, 4);
    EXPECT_EQ(cut->data, (std::vector<uint8_t>{0, 18, 1, 1}));
    expectCheck(*send(h, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x80}, 255), 5, 0x24);
}

TEST_F(DvdCommands, GetConfigurationFeatureWalk)
{
    SSC_HANDLE h = openIso(32);
    auto all = send(h, {0x46, 0x00, 0x00, 0x10, 0, 0, 0, 0x01, 0x00}, 256);
    expectGood(*all, 40);
    const uint8_t* d = all->data.data();
    // The length leaves out its own 4 bytes, so 40 bytes give 36.
    EXPECT_EQ(be32(d), 36u);
    EXPECT_EQ(be16(d + 6), 0x0010);
    const uint16_t codes[] = {0x0010, 0x001F, 0x0100, 0x0105, 0x0107};
    size_t at = 8;
    for (uint16_t code : codes) {
        EXPECT_EQ(be16(d + at), code);
        EXPECT_EQ(d[at + 2], 0x03);
        // A descriptor is 4 bytes plus the additional length in its fourth byte. The walk starts
        // behind the 8-byte header and must end exactly at 40, or a length is wrong.
        at += 4 + d[at + 3];
    }
    EXPECT_EQ(at, 40u);
    EXPECT_EQ(be16(d + 8 + 4 + 2), 2048);  // logical block size of Random Readable

    // Request type 2 returns the named feature alone: 8 header bytes and 12 for the descriptor
    // make 20.
    auto only = send(h, {0x46, 0x02, 0x00, 0x10, 0, 0, 0, 0x01, 0x00}, 256);
    expectGood(*only, 20);
    EXPECT_EQ(be32(only->data.data()), 16u);
    EXPECT_EQ(be16(only->data.data() + 8), 0x0010);

    // Request type 2 for a feature the drive lacks returns no descriptor.
    auto none = send(h, {0x46, 0x02, 0x00, 0x11, 0, 0, 0, 0x01, 0x00}, 256);
    expectGood(*none, 8);
    EXPECT_EQ(be32(none->data.data()), 4u);

    auto rt1 = send(h, {0x46, 0x01, 0x00, 0x00, 0, 0, 0, 0x01, 0x00}, 256);
    // Starting from feature 0, the list is longer than from 0x0010: 8 + 40 + 12 + 12 = 72 bytes.
    expectGood(*rt1, 8 + 5 * 8 + 12 + 3 * 4);

    // The allocation length limits the copy; the header still counts every feature.
    auto small = send(h, {0x46, 0x00, 0x00, 0x10, 0, 0, 0, 0x00, 0x0C}, 256);
    expectGood(*small, 12);
    EXPECT_EQ(be32(small->data.data()), 36u);
    auto tiny = send(h, {0x46, 0x00, 0x00, 0x10, 0, 0, 0, 0x00, 0x05}, 256);
    expectGood(*tiny, 5);
    // Five bytes cannot hold the 8-byte header, and zeros are expected instead of its beginning,
    // where the length 36 would put 0x24 in the fourth byte.
    EXPECT_EQ(std::vector<uint8_t>(tiny->data.begin(), tiny->data.begin() + 5), std::vector<uint8_t>(5, 0));
}

TEST_F(DvdCommands, ModeSenseCapabilitiesPage)
{
    SSC_HANDLE h = openIso(32);
    auto six = send(h, {0x1A, 0x00, 0x2A, 0x00, 0xFF, 0x00}, 255);
    // 4 header bytes, 8 for the block descriptor and 24 for the page make 36; the length byte
    // leaves itself out and says 35.
    expectGood(*six, 36);
    const uint8_t* d = six->data.data();
    EXPECT_EQ(d[0], 35);
    EXPECT_EQ(d[1], 0x80);
    EXPECT_EQ(d[3], 8);
    EXPECT_EQ(d[4 + 5], 0x00);
    EXPECT_EQ(be16(d + 4 + 6), 2048);
    const uint8_t* page = d + 12;
    EXPECT_EQ(page[0], 0x2A);
    EXPECT_EQ(page[1], 22);
    EXPECT_EQ(page[2], 0x38);
    EXPECT_EQ(page[6], 0x29);
    EXPECT_EQ(be16(page + 8), 0x2113);
    EXPECT_EQ(be16(page + 12), 64);
    EXPECT_EQ(page[17], 0x10);

    // Bit 0x08 leaves out the block descriptor, so the total drops to 28 and the page begins at
    // byte 4.
    auto dbd = send(h, {0x1A, 0x08, 0x2A, 0x00, 0xFF, 0x00}, 255);
    expectGood(*dbd, 28);
    EXPECT_EQ(dbd->data[0], 27);
    EXPECT_EQ(dbd->data[3], 0);
    EXPECT_EQ(dbd->data[4], 0x2A);

    // The ten-byte command has an 8-byte header: 8 + 8 + 24 = 40, with the page at byte 16. Its
    // length field is two bytes wide, hence 38.
    auto ten = send(h, {0x5A, 0x00, 0x3F, 0, 0, 0, 0, 0x00, 0xFF, 0}, 255);
    expectGood(*ten, 40);
    EXPECT_EQ(be16(ten->data.data()), 38);
    EXPECT_EQ(ten->data[2], 0x80);
    EXPECT_EQ(ten->data[7], 8);
    EXPECT_EQ(ten->data[16], 0x2A);

    // 0x40 asks for the mask of changeable values: set bits may be changed, and the zero is the
    // reserved byte of the block descriptor.
    auto changeable = send(h, {0x1A, 0x00, 0x40, 0x00, 0xFF, 0x00}, 255);
    expectGood(*changeable, 12);
    EXPECT_EQ(std::vector<uint8_t>(changeable->data.begin() + 4, changeable->data.begin() + 12),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF}));

    // Page 0x3F without room for the page: header and descriptor only.
    expectGood(*send(h, {0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00}, 20), 12);
    // A page asked for by number is refused when it does not fit, while 0x3F above just leaves it
    // out.
    expectCheck(*send(h, {0x1A, 0x00, 0x2A, 0x00, 0xFF, 0x00}, 20), 5, 0x24);
    expectCheck(*send(h, {0x1A, 0x00, 0x05, 0x00, 0xFF, 0x00}, 255), 5, 0x24);

    // PREVENT shows in the page.
    expectGood(*send(h, {0x1E, 0, 0, 0, 0x01, 0}, 0), 0);
    // Without the block descriptor the page starts at 4. The lock adds bit 0x02 to its byte 6,
    // turning 0x29 into 0x2B, and allowing removal clears it again.
    EXPECT_EQ(send(h, {0x1A, 0x08, 0x2A, 0x00, 0xFF, 0x00}, 255)->data[4 + 6], 0x2B);
    expectGood(*send(h, {0x1E, 0, 0, 0, 0x00, 0}, 0), 0);
    EXPECT_EQ(send(h, {0x1A, 0x08, 0x2A, 0x00, 0xFF, 0x00}, 255)->data[4 + 6], 0x29);
}

TEST_F(DvdCommands, InquiryData)
{
    SSC_HANDLE h = openIso(32);
    auto r = send(h, {0x12, 0, 0, 0, 0xFF, 0}, 255);
    expectGood(*r, 96);
    EXPECT_EQ(r->data[0], 0x05);
    EXPECT_EQ(r->data[1], 0x80);
    EXPECT_EQ(r->data[3], 0x02);
    // The additional length counts what follows the first 5 bytes, so 31 describes 36 bytes
    // although 96 are transferred.
    EXPECT_EQ(r->data[4], 31);
    EXPECT_EQ(r->data[7], 0x70);
    EXPECT_EQ(std::string(r->data.begin() + 8, r->data.begin() + 36), "KELVOR  DVD-ROM F50     1.00");
    // EVPD is ignored: the standard data again.
    auto evpd = send(h, {0x12, 0x01, 0x80, 0, 0xFF, 0}, 36);
    expectGood(*evpd, 36);
    EXPECT_EQ(evpd->data[0], 0x05);
    // 36 bytes are the least that INQUIRY accepts; 35 is refused, not cut.
    expectCheck(*send(h, {0x12, 0, 0, 0, 35, 0}, 35), 5, 0x24);
}

TEST_F(DvdCommands, SenseKeptForRequestSenseWithoutAutosense)
{
    SSC_HANDLE h = openIso(32);
    TestRequest failing({0xFF}, 0);
    // With this flag the sense must not reach the request: the status lacks the sense-valid bit
    // and the sense buffer stays zero. The drive keeps the sense for a later REQUEST SENSE.
    failing.block.Flags = SSC_FLAG_NO_AUTOSENSE;
    ASSERT_EQ(failing.send(library, h), STATUS_SUCCESS);
    EXPECT_EQ(failing.block.ScsiStatus, SSC_SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(failing.block.SscStatus, SSC_STATUS_ERROR);
    EXPECT_EQ(failing.sense[0], 0);

    auto sense = send(h, {0x03, 0, 0, 0, 18, 0}, 18);
    expectGood(*sense, 18);
    EXPECT_EQ(sense->data[0], 0x70);
    EXPECT_EQ(sense->data[2], 5);
    EXPECT_EQ(sense->data[12], 0x24);
    // The first REQUEST SENSE used up the stored sense, so this one gets zeros. Only 18 of the 32
    // bytes offered are transferred.
    auto empty = send(h, {0x03, 0, 0, 0, 18, 0}, 32);
    expectGood(*empty, 18);
    EXPECT_EQ(std::vector<uint8_t>(empty->data.begin(), empty->data.begin() + 18), std::vector<uint8_t>(18, 0));
}

TEST_F(DvdCommands, OtherCommands)
{
    SSC_HANDLE h = openIso(32);
    auto luns = send(h, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    expectGood(*luns, 16);
    // The list length of 8 is one 8-byte entry. With the 4 reserved bytes before it, LUN 0 leaves
    // the last 12 bytes zero.
    EXPECT_EQ(be32(luns->data.data()), 8u);
    EXPECT_EQ(std::vector<uint8_t>(luns->data.begin() + 4, luns->data.end()), std::vector<uint8_t>(12, 0));
    expectCheck(*send(h, {0xA0}, 15), 5, 0x24);

    auto disc = send(h, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 255);
    expectGood(*disc, 34);
    EXPECT_EQ(be16(disc->data.data()), 32);
    EXPECT_EQ(disc->data[2], 0x0E);
    EXPECT_EQ(disc->data[7], 0x20);

    struct Structure {
        uint8_t format;
        uint16_t dataLength;
    } structures[] = {{0, 20}, {1, 6}, {2, 2050}, {3, 6}, {4, 2050}};
    for (const auto& s : structures) {
        auto r = send(h, {0xAD, 0, 0, 0, 0, 0, 0, s.format, 0x08, 0x04, 0, 0}, 4096);
        expectGood(*r, 0x0804);
        // The transfer is 0x0804 = 2052 bytes for each format, but the length field tells how much
        // is meant, less its own two bytes: 2050 for a full answer, 6 for an 8-byte one.
        EXPECT_EQ(be16(r->data.data()), s.dataLength);
    }
    expectCheck(*send(h, {0xAD, 0, 0, 0, 0, 0, 0, 5, 0x08, 0x04, 0, 0}, 4096), 5, 0x24);
    expectCheck(*send(h, {0xAD, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0, 0}, 4096), 5, 0x24);

    expectGood(*send(h, {0xBB, 0, 0x21, 0x13, 0xFF, 0xFF}, 0), 0);
    expectCheck(*send(h, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kSector), 5, 0x24);  // WRITE(10)

    TestRequest lun({0x00}, 0);
    lun.block.Lun = 1;
    ASSERT_EQ(lun.send(library, h), STATUS_SUCCESS);
    // A wrong LUN has its own code, 0x25, so an initiator can tell it from a bad command field,
    // 0x24.
    expectCheck(lun, 5, 0x25);
}

TEST_F(DvdCommands, NoDataBufferMeansNothingTransferred)
{
    SSC_HANDLE h = openIso(32);
    // Commands that would answer with data, sent without a buffer: GOOD with no transfer, or
    // refused, but the null buffer is never touched.
    const std::vector<uint8_t> good[] = {
        {0x03, 0, 0, 0, 18, 0},                         // REQUEST SENSE
        {0x1A, 0x00, 0x00, 0x00, 0xFF, 0x00},           // MODE SENSE page 0
        {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00},        // READ TOC
        {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0},             // READ DISC INFORMATION
        {0x46, 0x00, 0x00, 0x00, 0, 0, 0, 0x01, 0x00},  // GET CONFIGURATION
        {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0},              // READ of 0 sectors
    };
    for (const auto& cdb : good) {
        TestRequest r({}, 0);
        std::copy(cdb.begin(), cdb.end(), r.block.Cdb);
        ASSERT_EQ(r.send(library, h), STATUS_SUCCESS);
        SCOPED_TRACE(cdb[0]);
        expectGood(r, 0);
    }
    // These need room for an answer of fixed minimum size, such as 8 bytes for READ CAPACITY, so
    // no buffer counts as too small.
    const std::vector<uint8_t> refused[] = {
        {0x12, 0, 0, 0, 0xFF, 0},                       // INQUIRY
        {0x25},                                         // READ CAPACITY
        {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0},              // READ of 1 sector
        {0xA0},                                         // REPORT LUNS
        {0xAD, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0},  // READ DVD STRUCTURE
    };
    for (const auto& cdb : refused) {
        TestRequest r({}, 0);
        std::copy(cdb.begin(), cdb.end(), r.block.Cdb);
        ASSERT_EQ(r.send(library, h), STATUS_SUCCESS);
        SCOPED_TRACE(cdb[0]);
        expectCheck(r, 5, 0x24);
    }
}

TEST_F(DvdCommands, DataFileShrunkAfterOpenGivesShortTransfer)
{
    writeSectors(dir.file("s.mdf"), 40);
    writeBytes(dir.file("s.mds"), buildMds(40, {"*.mdf"}));
    SSC_HANDLE h = 0;
    ASSERT_EQ(create(h, {{"file", dir.file("s.mds")}, {"type", "mds"}, {"buffering", "yes"}}), STATUS_SUCCESS);
    send(h, {0x00}, 0);
    // Cuts the data file to sectors 0 to 9 while the device is open; the descriptor still promises
    // 40.
    ASSERT_EQ(truncate(dir.file("s.mdf").c_str(), 10 * kSector), 0);
    auto r = send(h, {0x28, 0, 0, 0, 0, 8, 0, 0, 4, 0}, 4 * kSector);
    // Sectors 8 to 11 pass the range check against 40, but only 8 and 9 are left. The READ ends
    // GOOD, and the transfer length of 4096 is what tells the caller that data is missing.
    expectGood(*r, 2 * kSector);
    // The drive stays usable.
    expectGood(*send(h, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kSector), kSector);
}

}  // namespace
