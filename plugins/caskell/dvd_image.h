// The disc behind a virtual DVD-ROM: an ISO image (one file of 2048-byte sectors) or an MDS image (a
// descriptor and the data files that hold the sectors of its one data track, one after another).
// Images are only read. All files stay open from open to destruction; reads are positioned and need no
// lock, so sessions sharing the drive read at once.
#pragma once

#include "image_file.h"
#include "image_log.h"
#include "ssc_port.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace caskell {

constexpr uint32_t kDvdSectorSize = 2048;
// Smallest ISO image accepted.
constexpr uint64_t kIsoMinSize = 65536;

enum ImageType : uint32_t { kImageIso = 0, kImageMds = 1 };

class DvdImage {
public:
    // Opens and checks the image; on success out holds it. STATUS_UNSUCCESSFUL when a file cannot be
    // opened or sized, STATUS_INVALID_IMAGE_FORMAT when a file or the descriptor is not acceptable,
    // STATUS_INSUFFICIENT_RESOURCES when memory is short, STATUS_NOT_SUPPORTED for an unknown type.
    // A failed open keeps nothing open.
    static NTSTATUS open(const std::string& path, uint32_t type, bool buffering, const ImageLog& log,
                         std::unique_ptr<DvdImage>& out);

    uint32_t type() const { return type_; }
    uint32_t sectors() const { return sectors_; }
    uint32_t sectorSize() const { return kDvdSectorSize; }
    uint64_t size() const { return uint64_t{sectors_} * kDvdSectorSize; }
    size_t dataFileCount() const { return parts_.size(); }

    // Reads count sectors from sector first into buffer (bufferSize bytes); delivered receives the
    // bytes read. STATUS_INVALID_PARAMETER (nothing read) unless the sectors lie inside the image and
    // the buffer holds them; STATUS_UNSUCCESSFUL (logged) when the system refuses a read.
    NTSTATUS read(uint64_t first, uint64_t count, void* buffer, uint64_t bufferSize, uint64_t& delivered,
                  const ImageLog& log) const;

    // Logs the close; the files are closed when the image is destroyed, after the last read.
    void logClose(const ImageLog& log) const;

private:
    struct Part {
        std::unique_ptr<ImageFile> file;
        uint64_t sectors = 0;
        uint64_t firstSector = 0;   // the image sector that the file's first sector holds
    };

    DvdImage() = default;
    NTSTATUS openIso(const ImageLog& log);
    NTSTATUS openMds(const ImageLog& log);

    std::string path_;
    uint32_t type_ = kImageIso;
    bool buffering_ = false;
    uint32_t sectors_ = 0;
    std::unique_ptr<ImageFile> iso_;
    std::vector<uint8_t> descriptor_;   // MDS: the descriptor and one zero byte after it
    std::vector<Part> parts_;           // MDS: the data files in descriptor order
};

}  // namespace caskell
