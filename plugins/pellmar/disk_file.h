// The storage behind one image-file disk: an image file or a raw volume (block device), opened
// exclusively for reading and writing, with 512-byte sectors after an optional header.
//
// Transfers are positioned (pread/pwrite) and take no lock, so several threads may read and
// write one disk at once. Unbuffered I/O (O_DIRECT) needs aligned buffers; a caller's buffer
// that is not aligned is bounced through an aligned one, so any buffer works.
#pragma once

#include "log_sink.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pellmar {

constexpr uint32_t kSectorSize = 512;
// Sector counts are at most this, rounded down to whole cylinders of 16 x 32 sectors.
constexpr uint64_t kMaxSectors = 0x7FFFFFFF;
constexpr uint32_t kSectorsPerCylinder = 16 * 32;

enum class DiskResult { Ok, InvalidParameter, Unsuccessful, NoMemory };

struct DiskOpenOptions {
    std::string path;     // resolved path of the image file or volume
    uint64_t header = 0;  // header option in bytes; rounded up to whole sectors
    bool buffering = false;
    std::string mountInfoPath = "/proc/self/mountinfo";
};

// Sector count of a disk of size bytes after a header of header bytes (header <= size).
uint32_t sectorCount(uint64_t size, uint64_t header);

class DiskFile {
public:
    // Opens the path when it exists (it is never created). On success out holds the disk.
    static DiskResult open(const DiskOpenOptions& options, const LogSink& log, std::unique_ptr<DiskFile>& out);
    ~DiskFile();
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    uint32_t sectors() const { return sectors_; }
    uint64_t header() const { return header_; }
    bool unbuffered() const { return unbuffered_; }
    bool isVolume() const { return volume_; }

    // Reads or writes count sectors from sector first. InvalidParameter unless first + count
    // lies within the disk and the buffer holds count x 512 bytes; Unsuccessful when the
    // system call fails (logged).
    DiskResult readSectors(uint64_t first, uint64_t count, void* buffer, uint64_t bufferSize, const LogSink& log);
    DiskResult writeSectors(uint64_t first, uint64_t count, const void* buffer, uint64_t bufferSize,
                            const LogSink& log);

private:
    DiskFile() = default;
    DiskResult transfer(bool write, uint64_t first, uint64_t count, void* buffer, uint64_t bufferSize,
                        const LogSink& log);

    int fd_ = -1;
    uint64_t header_ = 0;
    uint32_t sectors_ = 0;
    bool unbuffered_ = false;
    bool volume_ = false;
    size_t memoryAlignment_ = 1;  // buffer alignment unbuffered transfers need
};

}  // namespace pellmar
