// Test fixtures: a temporary folder, ISO files of recognisable sectors, and MDS descriptors built
// byte by byte.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace caskell_test {

constexpr uint32_t kSector = 2048;

// A folder under TMPDIR (or /tmp) removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/caskell-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The byte at position i of image sector `sector`: the sector number in the first 8 bytes, then a
// pattern that differs between neighbouring sectors and positions.
inline uint8_t sectorByte(uint64_t sector, size_t i)
{
    if (i < 8)
        return static_cast<uint8_t>(sector >> (8 * i));
    return static_cast<uint8_t>(sector * 7 + i);
}

inline std::vector<uint8_t> sectorData(uint64_t sector)
{
    std::vector<uint8_t> data(kSector);
    for (size_t i = 0; i < kSector; ++i)
        data[i] = sectorByte(sector, i);
    return data;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file of `sectors` sectors whose sector k holds the data of image sector firstSector + k.
inline void writeSectors(const std::string& path, uint64_t sectors, uint64_t firstSector = 0)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(sectors * kSector);
    for (uint64_t k = 0; k < sectors; ++k) {
        auto data = sectorData(firstSector + k);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    writeBytes(path, bytes);
}

// A file of exactly size bytes of zeros (sparse).
inline void writeZeros(const std::string& path, uint64_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

// Writes the data of image sector `sector` at its place in an existing (sparse) file.
inline void patchSector(const std::string& path, uint64_t sector)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    auto data = sectorData(sector);
    bool ok = fd >= 0 && pwrite(fd, data.data(), data.size(), static_cast<off_t>(sector * kSector)) ==
                             static_cast<ssize_t>(data.size());
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot patch " + path);
}

inline void put16(std::vector<uint8_t>& d, size_t at, uint16_t v)
{
    d[at] = static_cast<uint8_t>(v);
    d[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& d, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets of the blocks in descriptors built by buildMds.
constexpr size_t kMdsSessionAt = 88;
constexpr size_t kMdsTrackAt = kMdsSessionAt + 24;
constexpr size_t kMdsFilesAt = kMdsTrackAt + 80;

// A valid descriptor of one data track of `sectors` 2048-byte sectors held by the named data files.
inline std::vector<uint8_t> buildMds(uint32_t sectors, const std::vector<std::string>& names)
{
    size_t namesAt = kMdsFilesAt + 16 * names.size();
    std::vector<uint8_t> d(namesAt, 0);
    std::memcpy(d.data(), "MEDIA DESCRIPTOR", 16);
    d[16] = 1;
    d[17] = 3;
    d[18] = 0x10;
    put16(d, 20, 1);
    put32(d, 80, kMdsSessionAt);
    d[kMdsSessionAt + 10] = 1;
    d[kMdsSessionAt + 11] = 3;
    put32(d, kMdsSessionAt + 20, kMdsTrackAt);
    d[kMdsTrackAt + 0] = 2;
    d[kMdsTrackAt + 2] = 0x04;
    put32(d, kMdsTrackAt + 12, sectors);
    put16(d, kMdsTrackAt + 16, 2048);
    put32(d, kMdsTrackAt + 48, static_cast<uint32_t>(names.size()));
    put32(d, kMdsTrackAt + 52, kMdsFilesAt);
    for (size_t i = 0; i < names.size(); ++i) {
        put32(d, kMdsFilesAt + 16 * i, static_cast<uint32_t>(d.size()));
        d.insert(d.end(), names[i].begin(), names[i].end());
        d.push_back(0);
    }
    return d;
}

}  // namespace caskell_test
