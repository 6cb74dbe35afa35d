/*
 * Opens DVD images from files made in a temporary folder and reads them back through DvdImage.
 * Each test writes its files first, opens the image with a log that collects the error text, then
 * checks status, sizes and sector contents. Sectors carry their own number, so data fetched from
 * the wrong place shows up as a mismatch. The ISO tests call DvdImage::open directly; the MDS
 * tests go through a fixture that writes a descriptor and opens it, with the data files placed
 * next to it beforehand.
 */
#include "dvd_image.h"

#include "image_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace caskell;
using namespace caskell_test;

namespace {

// Joins the text of Error messages and drops the other kinds. The lambda holds this, so an
// instance must stay where it was built: the log of a copy would still append to the original's
// errors.
struct LogCapture {
    std::string errors;
    ImageLog log{[this](LogKind kind, const char*, const std::string& text) {
        if (kind == LogKind::Error)
            errors += text;
    }};
};

// A folder counts as existing too, and whatever makes stat fail counts as absent.
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Reads sectors and checks each against the pattern of its image sector.
void expectSectors(const DvdImage& image, uint64_t first, uint64_t count, const ImageLog& log)
{
    // The filler is not a valid sector start: a sector the read left unwritten has 0xEE in its
    // number bytes and fails the comparison.
    std::vector<uint8_t> buffer(count * kSector, 0xEE);
    uint64_t delivered = 0;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(image.read(first, count, buffer.data(), buffer.size(), delivered, log), STATUS_SUCCESS);
    ASSERT_EQ(delivered, count * kSector);
    for (uint64_t k = 0; k < count; ++k)
        ASSERT_EQ(std::vector<uint8_t>(buffer.begin() + k * kSector, buffer.begin() + (k + 1) * kSector),
                  sectorData(first + k))
            << "sector " << first + k;
}

TEST(IsoImage, SizeRules)
{
    TempDir dir;
    // A size must be a multiple of 2048 and at least 65536, which is 32 sectors. 63488 is 31 whole
    // sectors and so too short, 66536 is long enough but ends inside a sector, and 65535 breaks
    // both rules.
    struct Case {
        uint64_t size;
        NTSTATUS status;
    } cases[] = {
        {65535, STATUS_INVALID_IMAGE_FORMAT},
        {65536 + 1000, STATUS_INVALID_IMAGE_FORMAT},
        {63488, STATUS_INVALID_IMAGE_FORMAT},
        {65536, STATUS_SUCCESS},
        {65536 + 2048, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("image" + std::to_string(c.size) + ".iso");
        writeZeros(path, c.size);
        LogCapture capture;
        std::unique_ptr<DvdImage> image;
        EXPECT_EQ(DvdImage::open(path, kImageIso, true, capture.log, image), c.status) << c.size;
        if (c.status == STATUS_SUCCESS) {
            ASSERT_TRUE(image);
            EXPECT_EQ(image->sectors(), c.size / 2048);
            EXPECT_EQ(image->size(), c.size);
        } else {
            EXPECT_FALSE(image);
            // Comparing the whole text also proves that a refusal logs exactly this one error.
            EXPECT_EQ(capture.errors, "The image is not an ISO file (size=" + std::to_string(c.size) + ")!\n");
        }
    }
}

TEST(IsoImage, MissingFileFailsAndIsNotCreated)
{
    TempDir dir;
    std::string path = dir.file("absent.iso");
    // For the MDS type the absent file is the descriptor itself, so both types must fail on the
    // path passed to open.
    for (uint32_t type : {kImageIso, kImageMds}) {
        LogCapture capture;
        std::unique_ptr<DvdImage> image;
        EXPECT_EQ(DvdImage::open(path, type, false, capture.log, image), STATUS_UNSUCCESSFUL);
        EXPECT_NE(capture.errors.find("File open error: '" + path + "'"), std::string::npos);
        EXPECT_FALSE(exists(path));
    }
}

TEST(IsoImage, FolderOrUnknownTypeRefused)
{
    TempDir dir;
    LogCapture capture;
    std::unique_ptr<DvdImage> image;
    // A folder gives the same status as a missing file, not the format error of a file with a bad
    // size.
    EXPECT_EQ(DvdImage::open(dir.path(), kImageIso, true, capture.log, image), STATUS_UNSUCCESSFUL);
    writeZeros(dir.file("a.iso"), 65536);
    // The file has a size that the ISO type accepts, so only the type number 2 can cause this
    // refusal.
    EXPECT_EQ(DvdImage::open(dir.file("a.iso"), 2, true, capture.log, image), STATUS_NOT_SUPPORTED);
    EXPECT_NE(capture.errors.find("Unknown DVD image type (2)!\n"), std::string::npos);
}

TEST(IsoImage, ReadsSectorsBufferedAndUnbufferedIntoAnyBuffer)
{
    TempDir dir;
    std::string path = dir.file("image.iso");
    writeSectors(path, 40);
    // The same reads run in both modes, since the unbuffered one has alignment needs that the
    // caller's buffer may not meet.
    for (bool buffering : {true, false}) {
        LogCapture capture;
        std::unique_ptr<DvdImage> image;
        ASSERT_EQ(DvdImage::open(path, kImageIso, buffering, capture.log, image), STATUS_SUCCESS);
        expectSectors(*image, 0, 1, capture.log);
        expectSectors(*image, 39, 1, capture.log);
        // Sectors 3 to 22: a longer run that starts and ends inside the image, after the single
        // reads of its first and last sector.
        expectSectors(*image, 3, 20, capture.log);
        // A buffer that is not aligned for direct I/O.
        std::vector<uint8_t> raw(3 * kSector + 1);
        uint64_t delivered = 0;
        // The odd address forces the unaligned case in both modes.
        ASSERT_EQ(image->read(5, 3, raw.data() + 1, 3 * kSector, delivered, capture.log), STATUS_SUCCESS);
        EXPECT_EQ(delivered, 3 * kSector);
        // The third sector delivered starts at 1 + 2 * 2048 = 4097 in raw and must be image sector
        // 5 + 2 = 7.
        EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 1 + 2 * kSector, raw.end()), sectorData(7));
    }
}

TEST(IsoImage, ReadOutsideTheImageOrBufferTouchesNothing)
{
    TempDir dir;
    std::string path = dir.file("image.iso");
    writeSectors(path, 32);
    LogCapture capture;
    std::unique_ptr<DvdImage> image;
    ASSERT_EQ(DvdImage::open(path, kImageIso, true, capture.log, image), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(2 * kSector);
    // A value other than 0, so that the check below proves the refused read resets it.
    uint64_t delivered = 7;
    // Sector 31 exists but 32 does not: a range that is only partly inside is refused whole, not
    // shortened.
    EXPECT_EQ(image->read(31, 2, buffer.data(), buffer.size(), delivered, capture.log), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(delivered, 0u);
    // The count makes 2^32 + 2048 bytes, which cut to 32 bits would look like one sector and fit
    // the buffer. The end sector, 0x100200000, does not fit 32 bits either.
    EXPECT_EQ(image->read(0xFFFFFFFFu, 0x200001u, buffer.data(), buffer.size(), delivered, capture.log),
              STATUS_INVALID_PARAMETER);
    // These sectors are in the image, but 6144 bytes do not fit the 4096-byte buffer.
    EXPECT_EQ(image->read(0, 3, buffer.data(), buffer.size(), delivered, capture.log), STATUS_INVALID_PARAMETER);
    // An exact fit is accepted, and the image still reads after the refusals.
    EXPECT_EQ(image->read(0, 2, buffer.data(), buffer.size(), delivered, capture.log), STATUS_SUCCESS);
}

TEST(IsoImage, SectorsPastFourGigabytesReadFromTheirPlace)
{
    TempDir dir;
    std::string path = dir.file("big.iso");
    // 4 GiB are 2^21 = 2097152 sectors, so the image has 2097216.
    const uint64_t sectors = (uint64_t{4} << 30) / kSector + 64;  // 4 GiB + 128 KiB, sparse
    writeZeros(path, sectors * kSector);
    // Only the sectors read below get their pattern: the first, the two on either side of the 4
    // GiB mark and the last two. The rest stays a hole in the file.
    for (uint64_t s : {uint64_t{0}, (uint64_t{1} << 21) - 1, uint64_t{1} << 21, sectors - 2, sectors - 1})
        patchSector(path, s);
    LogCapture capture;
    std::unique_ptr<DvdImage> image;
    ASSERT_EQ(DvdImage::open(path, kImageIso, false, capture.log, image), STATUS_SUCCESS);
    EXPECT_EQ(image->sectors(), sectors);
    expectSectors(*image, sectors - 2, 2, capture.log);
    // Starts 2048 bytes below 4 GiB and ends 2048 above. With a byte offset cut to 32 bits, the
    // second sector would come from offset 0 and carry number 0 instead of 2097152.
    expectSectors(*image, (uint64_t{1} << 21) - 1, 2, capture.log);
    expectSectors(*image, 0, 1, capture.log);
}

// Gives each test its own folder, descriptor path and log. A test that needs another place for the
// descriptor changes descriptorPath before it calls open.
class MdsImage : public ::testing::Test {
protected:
    // Replaces the descriptor file and clears the log, so a test can open several descriptors in
    // turn and errors holds the text of the latest one only.
    NTSTATUS open(const std::vector<uint8_t>& descriptor, std::unique_ptr<DvdImage>& image)
    {
        writeBytes(descriptorPath, descriptor);
        capture.errors.clear();
        return DvdImage::open(descriptorPath, kImageMds, false, capture.log, image);
    }

    // Must stay above descriptorPath, whose initializer calls dir.file: members are built in the
    // order of declaration.
    TempDir dir;
    std::string descriptorPath = dir.file("image.mds");
    LogCapture capture;
};

TEST_F(MdsImage, ReadAcrossTwoDataFiles)
{
    writeSectors(dir.file("image.mdf"), 1000, 0);
    // Numbered on from 1000, so the two files together hold image sectors 0 to 1499 without a gap.
    writeSectors(dir.file("second.bin"), 500, 1000);
    std::unique_ptr<DvdImage> image;
    ASSERT_EQ(open(buildMds(1500, {"*.mdf", "second.bin"}), image), STATUS_SUCCESS) << capture.errors;
    EXPECT_EQ(image->sectors(), 1500u);
    EXPECT_EQ(image->dataFileCount(), 2u);
    // Sectors 998 and 999 end the first file, 1000 and 1001 start the second, all in one read.
    expectSectors(*image, 998, 4, capture.log);
    expectSectors(*image, 0, 1, capture.log);
    expectSectors(*image, 1499, 1, capture.log);
}

TEST_F(MdsImage, DescriptorWithoutExtensionInDottedFolder)
{
    // The only dot in the last two path parts belongs to the folder. Cutting the path at its last
    // dot would look for disc.mdf next to the folder instead of image.mdf in it.
    std::string folder = dir.file("disc.d");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    descriptorPath = folder + "/image";
    writeSectors(folder + "/image.mdf", 40);
    std::unique_ptr<DvdImage> image;
    ASSERT_EQ(open(buildMds(40, {"*.mdf"}), image), STATUS_SUCCESS) << capture.errors;
    expectSectors(*image, 39, 1, capture.log);
}

TEST_F(MdsImage, DataFileOutsideTheFolderRefused)
{
    // A readable file the descriptor must not reach.
    writeSectors(dir.file("secret.bin"), 40);
    // The descriptor goes one level below secret.bin, so "../secret.bin" names a file that does
    // exist and could be opened.
    std::string folder = dir.file("img");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    descriptorPath = folder + "/image.mds";
    for (const char* name : {"../secret.bin", "*/../secret.bin", "/etc/passwd"}) {
        std::unique_ptr<DvdImage> image;
        EXPECT_EQ(open(buildMds(40, {name}), image), STATUS_INVALID_IMAGE_FORMAT) << name;
        EXPECT_FALSE(image);
        // The text shows that the name itself was refused, not that opening the file failed.
        EXPECT_NE(capture.errors.find("Invalid image file name"), std::string::npos) << name;
    }
}

TEST_F(MdsImage, DataFilesMustHoldTheWholeTrack)
{
    writeSectors(dir.file("image.mdf"), 1000);
    std::unique_ptr<DvdImage> image;
    EXPECT_EQ(open(buildMds(1001, {"*.mdf"}), image), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(capture.errors, "The image files hold 1000 sectors, the track has 1001!\n");
    // With no data file there are 0 sectors for a track of 10.
    EXPECT_EQ(open(buildMds(10, {}), image), STATUS_INVALID_IMAGE_FORMAT);
    // More than the track needs is fine: the extra sectors are never read.
    ASSERT_EQ(open(buildMds(999, {"*.mdf"}), image), STATUS_SUCCESS) << capture.errors;
    // The size of the image comes from the track, not from the 1000 sectors in the file.
    EXPECT_EQ(image->sectors(), 999u);
}

TEST_F(MdsImage, DataFileChecks)
{
    std::unique_ptr<DvdImage> image;
    // The descriptor is valid but image.mdf is not written yet, so the open fails with the status
    // of a missing file and names the data file, not the descriptor.
    EXPECT_EQ(open(buildMds(10, {"*.mdf"}), image), STATUS_UNSUCCESSFUL);
    EXPECT_NE(capture.errors.find("File open error: '" + dir.file("image.mdf") + "'"), std::string::npos);

    // 10 * 2048 + 512 = 20992. The track's 10 sectors are all there, yet the odd tail is enough
    // for a refusal.
    writeZeros(dir.file("image.mdf"), 10 * kSector + 512);
    EXPECT_EQ(open(buildMds(10, {"*.mdf"}), image), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(capture.errors, "The image file is not sector aligned (size=20992)!\n");
}

TEST_F(MdsImage, HostileDescriptorsRefused)
{
    // The data file fits the track, so that the refusals below come from the descriptor alone.
    writeSectors(dir.file("image.mdf"), 10);
    struct Case {
        const char* name;
        std::vector<uint8_t> descriptor;
    };
    std::vector<Case> cases;
    cases.push_back({"87 bytes", std::vector<uint8_t>(87, 0)});
    // One byte more than the largest descriptor the parser accepts, 65536.
    cases.push_back({"65537 bytes", std::vector<uint8_t>(65537, 0)});
    // From here on each case changes one field of a descriptor that would otherwise open.
    auto v14 = buildMds(10, {"*.mdf"});
    v14[17] = 4;
    cases.push_back({"version 1.4", v14});
    auto raw = buildMds(10, {"*.mdf"});
    put16(raw, kMdsTrackAt + 16, 2352);
    cases.push_back({"2352-byte sectors", raw});
    auto many = buildMds(10, {"*.mdf"});
    put32(many, kMdsTrackAt + 48, 2000);
    cases.push_back({"2000 data files", many});
    for (const auto& c : cases) {
        std::unique_ptr<DvdImage> image;
        EXPECT_EQ(open(c.descriptor, image), STATUS_INVALID_IMAGE_FORMAT) << c.name;
        EXPECT_FALSE(image) << c.name;
        EXPECT_FALSE(capture.errors.empty()) << c.name;
    }
}

}  // namespace
