/*
 * Checks the MDS parser in memory and the forming of data file paths, without touching a file.
 * Descriptors start out valid from buildMds, and a test then changes single fields or the length
 * before handing them to Mds_Parse through a helper that makes a tight heap copy. Names come out
 * of the parser as stored; turning them into paths is the separate step Mds_DataFilePath, tested
 * on plain strings at the end. Refusals are checked by status and, where the cause matters, by the
 * exact text.
 */
#include "mds_descriptor.h"

#include "image_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

using namespace caskell;
using namespace caskell_test;

namespace {

// Parses a copy of exactly size + 1 bytes, so that AddressSanitizer sees any read past it.
NTSTATUS parse(const std::vector<uint8_t>& d, MdsLayout& layout, std::string& error)
{
    // The vector may own spare capacity past its end, which would hide an overrun; this block has
    // none.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
    std::copy(d.begin(), d.end(), copy.get());
    // The one byte past the descriptor is a zero that ends a name running up to the last byte.
    copy[d.size()] = 0;
    // The size passed leaves out the added zero, so offsets are still checked against the
    // descriptor's own length.
    return Mds_Parse(copy.get(), d.size(), layout, error);
}

TEST(MdsParse, ValidDescriptorGivesTrackAndNames)
{
    MdsLayout layout;
    std::string error;
    ASSERT_EQ(parse(buildMds(1500, {"*.mdf", "part2.bin"}), layout, error), STATUS_SUCCESS) << error;
    EXPECT_EQ(layout.sectors, 1500u);
    EXPECT_EQ(layout.sectorSize, 2048u);
    // The star is still there: the parser does not know the descriptor's path and leaves the
    // replacement to Mds_DataFilePath.
    EXPECT_EQ(layout.dataFileNames, (std::vector<std::string>{"*.mdf", "part2.bin"}));
}

// One way to make a valid descriptor invalid: spoil edits it in place, and error is the full text
// expected, with its line end.
struct BadDescriptor {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* error;
};

TEST(MdsParse, EachRequirementRefusedWithItsText)
{
    // The descriptor has 214 bytes: 192 up to the file blocks, 16 for one block, 6 for the name.
    // "session past end" puts the 24-byte block at 191, where 23 bytes are left, and the track
    // case leaves 79 of 80. In the wrap cases offset plus block size overflows 32 bits, as
    // 0xFFFFFFF0 + 24 gives 8, so a check on a 32-bit sum would let them pass. 1000 files pass the
    // count limit, but their blocks would end at 192 + 16000.
    const BadDescriptor cases[] = {
        {"label", [](auto& d) { d[0] = 'm'; }, "Invalid MDS media descriptor label!\n"},
        {"major 2", [](auto& d) { d[16] = 2; }, "MDS header version mismatch! (2.3)\n"},
        {"minor 4", [](auto& d) { d[17] = 4; }, "MDS header version mismatch! (1.4)\n"},
        {"medium CD", [](auto& d) { d[18] = 0x00; }, "Not supported MDS media type (0)!\n"},
        {"two sessions", [](auto& d) { put16(d, 20, 2); }, "MDS NumSessions == 2. Not supported!\n"},
        {"disc key", [](auto& d) { put16(d, 24, 16); }, "DVDInfo.DiscKeySize != 0. Not supported!\n"},
        {"session past end", [](auto& d) { put32(d, 80, static_cast<uint32_t>(d.size() - 23)); },
         "Invalid offset of session descriptors!\n"},
        {"session offset wraps", [](auto& d) { put32(d, 80, 0xFFFFFFF0u); }, "Invalid offset of session descriptors!\n"},
        {"session byte 10", [](auto& d) { d[kMdsSessionAt + 10] = 2; }, "Invalid image session!\n"},
        {"session byte 11", [](auto& d) { d[kMdsSessionAt + 11] = 1; }, "Invalid image session!\n"},
        {"track past end", [](auto& d) { put32(d, kMdsSessionAt + 20, static_cast<uint32_t>(d.size() - 79)); },
         "Invalid offset of track descriptor!\n"},
        {"track offset wraps", [](auto& d) { put32(d, kMdsSessionAt + 20, 0xFFFFFFC0u); },
         "Invalid offset of track descriptor!\n"},
        {"audio track", [](auto& d) { d[kMdsTrackAt] = 0xA9; }, "Invalid track Type (1)!\n"},
        {"subchannel", [](auto& d) { d[kMdsTrackAt + 1] = 0x08; }, "Invalid track SubType (1)!\n"},
        {"not data", [](auto& d) { d[kMdsTrackAt + 2] = 0; }, "This is not a Data track!\n"},
        {"start 16", [](auto& d) { put32(d, kMdsTrackAt + 8, 16); }, "Track Start == 16 !\n"},
        {"2352-byte sectors", [](auto& d) { put16(d, kMdsTrackAt + 16, 2352); }, "Track Sector Size == 2352 !\n"},
        {"2000 data files", [](auto& d) { put32(d, kMdsTrackAt + 48, 2000); }, "Too many image files (2000) !\n"},
        {"file blocks past end", [](auto& d) { put32(d, kMdsTrackAt + 48, 1000); },
         "Invalid offset of file descriptors!\n"},
        {"file block offset wraps", [](auto& d) { put32(d, kMdsTrackAt + 52, 0xFFFFFFF8u); },
         "Invalid offset of file descriptors!\n"},
        {"name offset at end", [](auto& d) { put32(d, kMdsFilesAt, static_cast<uint32_t>(d.size())); },
         "Invalid offset of file name!\n"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one spoiled field cannot cause the refusal of the
        // next.
        auto d = buildMds(100, {"*.mdf"});
        c.spoil(d);
        MdsLayout layout;
        std::string error;
        EXPECT_EQ(parse(d, layout, error), STATUS_INVALID_IMAGE_FORMAT) << c.name;
        // The full text tells which requirement refused; the status is the same for all of them.
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(MdsParse, SizeLimits)
{
    MdsLayout layout;
    std::string error;
    std::vector<uint8_t> small = buildMds(1, {});
    // One byte short of the 88-byte header that buildMds puts before the session block.
    small.resize(87);
    EXPECT_EQ(parse(small, layout, error), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(error, "The image is not an MDS header file (size=87)!\n");

    std::vector<uint8_t> large = buildMds(1, {"*.mdf"});
    // Growing adds zeros after a valid descriptor, so nothing but the length is wrong with it.
    large.resize(65537);
    EXPECT_EQ(parse(large, layout, error), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(error, "The image is not an MDS header file (size=65537)!\n");

    // The largest size accepted. Bytes after the last name do no harm.
    large.resize(65536);
    EXPECT_EQ(parse(large, layout, error), STATUS_SUCCESS) << error;
}

TEST(MdsParse, NameAtLastByteEndsInsideTheCopy)
{
    // The last byte of the descriptor starts a name without a terminator of its own.
    auto d = buildMds(1, {"x"});
    // The descriptor has 210 bytes, and the last one, at 209, was the terminator of "x". Now it is
    // a name of one letter that only the zero added by parse ends. Offset 209 is thus the highest
    // valid one; 210 would be refused.
    d.back() = 'y';
    put32(d, kMdsFilesAt, static_cast<uint32_t>(d.size() - 1));
    MdsLayout layout;
    std::string error;
    ASSERT_EQ(parse(d, layout, error), STATUS_SUCCESS) << error;
    EXPECT_EQ(layout.dataFileNames[0], "y");
}

TEST(MdsParse, SpoiledDescriptorsStayInsideTheCopy)
{
    // Offsets and counts overwritten with random values, sizes cut at random: every parse must stay
    // inside the size + 1 bytes it was given (AddressSanitizer watches the heap copy).
    std::mt19937 random(20261219);
    // The offsets of the session, track and file blocks, the number of files and the offsets of
    // both names: the values that steer where the parser reads next.
    const size_t offsetFields[] = {80, kMdsSessionAt + 20, kMdsTrackAt + 48, kMdsTrackAt + 52, kMdsFilesAt,
                                   kMdsFilesAt + 16};
    for (int i = 0; i < 4000; ++i) {
        auto d = buildMds(64, {"*.mdf", "b.bin"});
        // One to three changes, which may hit the same field twice.
        int spoils = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < spoils; ++k) {
            size_t field = offsetFields[random() % std::size(offsetFields)];
            // Half of the values span all 32 bits and mostly point far outside. The others are
            // below 300, so with a descriptor of 236 bytes they land inside it or just past its
            // end, near the limits of the checks.
            uint32_t value = random() % 2 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(random() % 300);
            put32(d, field, value);
        }
        // A quarter of the descriptors get a length from kMdsMinSize up to their full size. The +
        // 1 makes the full size possible and keeps the divisor above zero.
        if (random() % 4 == 0)
            d.resize(kMdsMinSize + random() % (d.size() - kMdsMinSize + 1));
        MdsLayout layout;
        std::string error;
        NTSTATUS status = parse(d, layout, error);
        // Both results are right, as a random value may happen to leave the descriptor valid.
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_IMAGE_FORMAT);
        if (status == STATUS_SUCCESS) {
            // A name starts inside the descriptor and ends at the added zero at the latest, so it
            // cannot be longer than the whole.
            for (const auto& name : layout.dataFileNames)
                ASSERT_LE(name.size(), d.size());
        } else {
            ASSERT_FALSE(error.empty());
        }
    }
}

// One descriptor path and data file name with the path they must give.
struct NameCase {
    const char* descriptor;
    const char* name;
    const char* path;   // null: refused
};

TEST(MdsDataFilePath, NamesFormedBesideTheDescriptor)
{
    // A star stands for the descriptor's path without its last extension, so image.v2.mds gives
    // image.v2.mdf. A plain name goes into the descriptor's folder. A name with a slash or the
    // name ".." is refused, with or without a star in front.
    const NameCase cases[] = {
        {"/img/image.mds", "*.mdf", "/img/image.mdf"},
        {"/img/image.mds", "x.bin", "/img/x.bin"},
        {"/img/image.v2.mds", "*.mdf", "/img/image.v2.mdf"},
        // No extension: the dot of the folder name is not cut.
        {"/img.d/image", "*.mdf", "/img.d/image.mdf"},
        {"rel/image.mds", "*.mdf", "rel/image.mdf"},
        {"image.mds", "*.mdf", "image.mdf"},
        {"image.mds", "x.bin", nullptr},
        {"/img/image.mds", "../secret", nullptr},
        {"/img/image.mds", "*/../../etc/passwd", nullptr},
        {"/img/image.mds", "/etc/passwd", nullptr},
        {"/img/image.mds", "sub/x.bin", nullptr},
        {"/img/image.mds", "..", nullptr},
    };
    for (const auto& c : cases) {
        std::string path;
        std::string error;
        NTSTATUS status = Mds_DataFilePath(c.descriptor, c.name, path, error);
        if (c.path) {
            EXPECT_EQ(status, STATUS_SUCCESS) << c.descriptor << " " << c.name << ": " << error;
            EXPECT_EQ(path, c.path) << c.descriptor << " " << c.name;
        } else {
            EXPECT_EQ(status, STATUS_INVALID_IMAGE_FORMAT) << c.descriptor << " " << c.name;
            EXPECT_FALSE(error.empty());
        }
    }
    std::string path;
    std::string error;
    // A plain name needs a folder from the descriptor's path, and "image.mds" has none. The text
    // blames the main file, not the data file name; "*.mdf" works with the same path because it
    // needs no folder.
    EXPECT_EQ(Mds_DataFilePath("image.mds", "x.bin", path, error), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(error, "Invalid main file name!\n");
}

TEST(MdsDataFilePath, NameLongerThanTheNameBufferRefused)
{
    std::string path;
    std::string error;
    // The two lengths enclose the limit without fixing its exact value. With "/a/" in front, 1010
    // letters make a path of 1013.
    EXPECT_EQ(Mds_DataFilePath("/a/b.mds", std::string(1010, 'n'), path, error), STATUS_SUCCESS);
    EXPECT_EQ(Mds_DataFilePath("/a/b.mds", std::string(1030, 'n'), path, error), STATUS_INVALID_IMAGE_FORMAT);
}

}  // namespace
