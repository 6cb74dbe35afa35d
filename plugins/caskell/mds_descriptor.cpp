/*
 * Checks a little-endian MDS descriptor held in memory and extracts its sector count and data-file
 * names, then turns those names into paths. Offsets lead from the header to the session block, the
 * track block, the file blocks and the names, and each is range-checked before it is followed.
 * Both public functions write their result only after the last check; a refusal leaves it alone
 * and puts the message in error.
 */
#include "mds_descriptor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace caskell {
namespace {

constexpr char kSignature[] = "MEDIA DESCRIPTOR";
constexpr size_t kSessionBlockSize = 24;
constexpr size_t kTrackBlockSize = 80;
constexpr size_t kFileBlockSize = 16;
// The name buffer of a data file holds the descriptor path's length plus this many bytes.
constexpr size_t kNameRoom = 1024;

// Joining single bytes works at any alignment and on any host byte order: bytes 00 08 give 2048.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before shifting, because a plain uint8_t becomes a signed int and a
    // high byte shifted by 24 could reach its sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Whether length bytes at offset lie inside a descriptor of size bytes (64-bit: no wrap).
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

NTSTATUS refuse(std::string& error, const char* format, ...) __attribute__((format(printf, 2, 3)));
NTSTATUS refuse(std::string& error, const char* format, ...)
{
    // Longer messages are cut to 511 characters. The status is the same for every refusal, so a
    // check can report and return in one statement.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    error = text;
    return STATUS_INVALID_IMAGE_FORMAT;
}

}  // namespace

// The caller must keep a zero byte at data[size], one past the counted bytes; the name strings are
// read up to it.
NTSTATUS Mds_Parse(const uint8_t* data, size_t size, MdsLayout& layout, std::string& error)
{
    // Comes first because the header checks read fixed positions up to byte 83 with no bounds test
    // of their own.
    if (size < kMdsMinSize || size > kMdsMaxSize)
        return refuse(error, "The image is not an MDS header file (size=%u)!\n", static_cast<unsigned>(size));

    // Header.
    if (std::memcmp(data, kSignature, 16) != 0)
        return refuse(error, "Invalid MDS media descriptor label!\n");
    if (data[16] != 1 || data[17] > 3)
        return refuse(error, "MDS header version mismatch! (%u.%u)\n", data[16], data[17]);
    if (data[18] != 0x10)
        return refuse(error, "Not supported MDS media type (%u)!\n", data[18]);
    if (le16(data + 20) != 1)
        return refuse(error, "MDS NumSessions == %d. Not supported!\n", le16(data + 20));
    if (le16(data + 24) != 0)
        return refuse(error, "DVDInfo.DiscKeySize != 0. Not supported!\n");
    uint32_t sessionOffset = le32(data + 80);
    // The whole block must fit, not just its start: in a 600-byte descriptor offset 576 passes and
    // 577 does not.
    if (!inside(sessionOffset, kSessionBlockSize, size))
        return refuse(error, "Invalid offset of session descriptors!\n");

    // Session block.
    const uint8_t* session = data + sessionOffset;
    if (session[10] != 1 || session[11] != 3)
        return refuse(error, "Invalid image session!\n");
    uint32_t trackOffset = le32(session + 20);
    if (!inside(trackOffset, kTrackBlockSize, size))
        return refuse(error, "Invalid offset of track descriptor!\n");

    // Track block.
    const uint8_t* track = data + trackOffset;
    if ((track[0] & 7) != 2)
        return refuse(error, "Invalid track Type (%u)!\n", track[0] & 7u);
    if (((track[1] >> 3) & 7) != 0)
        return refuse(error, "Invalid track SubType (%u)!\n", (track[1] >> 3) & 7u);
    if ((track[2] & 0x04) == 0)
        return refuse(error, "This is not a Data track!\n");
    if (le32(track + 8) != 0)
        return refuse(error, "Track Start == %u !\n", le32(track + 8));
    uint32_t sectorSize = le16(track + 16);
    if (sectorSize != 2048)
        return refuse(error, "Track Sector Size == %u !\n", sectorSize);

    // File blocks.
    uint32_t fileCount = le32(track + 48);
    // Limits the count before it sizes the name list and drives the loop.
    if (fileCount > kMdsMaxDataFiles)
        return refuse(error, "Too many image files (%u) !\n", fileCount);
    uint32_t filesOffset = le32(track + 52);
    // Covers the whole table at once, so the loop can read each block unchecked. A count of 0
    // passes and yields no names.
    if (!inside(filesOffset, uint64_t{fileCount} * kFileBlockSize, size))
        return refuse(error, "Invalid offset of file descriptors!\n");

    std::vector<std::string> names;
    names.reserve(fileCount);
    for (uint32_t i = 0; i < fileCount; ++i) {
        // A file block starts with its name's offset. With filesOffset 200, the block for i = 2 is
        // read at byte 232.
        uint32_t nameOffset = le32(data + filesOffset + uint64_t{i} * kFileBlockSize);
        if (nameOffset >= size)
            return refuse(error, "Invalid offset of file name!\n");
        // data[size] is zero: the name ends inside the copy.
        names.emplace_back(reinterpret_cast<const char*>(data + nameOffset));
    }

    layout.sectorSize = sectorSize;
    layout.sectors = le32(track + 12);
    layout.dataFileNames = std::move(names);
    return STATUS_SUCCESS;
}

NTSTATUS Mds_DataFilePath(const std::string& descriptorPath, const std::string& name, std::string& path,
                          std::string& error)
{
    // Keeps the result in the descriptor's folder. Two dots are refused anywhere in the name, so
    // "a..b" fails as well.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return refuse(error, "Invalid image file name '%.260s': it must name a file beside the descriptor!\n",
                      name.c_str());
    size_t slash = descriptorPath.rfind('/');
    std::string composed;
    // A leading '*' stands for the descriptor's path without its extension: "/img/disc.mds" with
    // "*.mdf" gives "/img/disc.mdf".
    if (!name.empty() && name[0] == '*') {
        // Cut at the last '.' of the file name itself, never inside a folder name.
        size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
        size_t dot = descriptorPath.rfind('.');
        // For "/a.b/disc" the last dot lies before fileStart, so the path is kept whole and
        // "*.mdf" gives "/a.b/disc.mdf".
        size_t cut = dot != std::string::npos && dot >= fileStart ? dot : descriptorPath.size();
        composed = descriptorPath.substr(0, cut) + name.substr(1);
    } else {
        // A plain name needs a folder to be joined to, while the '*' form also works on a bare
        // "disc.mds".
        if (slash == std::string::npos)
            return refuse(error, "Invalid main file name!\n");
        composed = descriptorPath.substr(0, slash + 1) + name;
    }
    // For a 13-character descriptor path the limit is 1037, so the longest accepted result has
    // 1036 characters.
    if (composed.size() + 1 > descriptorPath.size() + kNameRoom)
        return refuse(error, "Image file name too long (%u characters)!\n", static_cast<unsigned>(composed.size()));
    path = std::move(composed);
    return STATUS_SUCCESS;
}

}  // namespace caskell
