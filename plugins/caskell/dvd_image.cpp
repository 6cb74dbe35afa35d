/*
 * Presents an ISO file, or an MDS descriptor with its data files, as one continuous run of
 * 2048-byte sectors. The type given to open picks openIso or openMds; each checks sizes first and
 * then sets sectors_ together with iso_ or parts_. From then on nothing in the object changes,
 * which is why read can be const and work without a lock. read checks every request against
 * sectors_, then goes to the single ISO file or walks the parts in order.
 */
#include "dvd_image.h"

#include "mds_descriptor.h"

#include <cerrno>
#include <new>

namespace caskell {
namespace {

constexpr const char kOpenIso[] = "DvdDisk_ImageOpenISO";
constexpr const char kOpenMds[] = "DvdDisk_ImageOpenMDS";
constexpr const char kRead[] = "DvdDisk_ImageRead";

// READ CAPACITY(10) and the TOC address sectors with 32 bits.
constexpr uint64_t kMaxSectors = 0xFFFFFFFFu;

}  // namespace

// The object is built privately and moved to out only on success. On failure out keeps its earlier
// value, and the unique_ptr destroys the half-built image along with any file it had opened.
NTSTATUS DvdImage::open(const std::string& path, uint32_t type, bool buffering, const ImageLog& log,
                        std::unique_ptr<DvdImage>& out)
{
    // The private constructor rules out std::make_unique. The nothrow form turns a failed
    // allocation into a status instead of an exception.
    std::unique_ptr<DvdImage> image(new (std::nothrow) DvdImage);
    if (!image)
        return STATUS_INSUFFICIENT_RESOURCES;
    // These must be set before the switch: openIso and openMds read path_ and buffering_ from the
    // object, and read later branches on type_.
    image->path_ = path;
    image->type_ = type;
    image->buffering_ = buffering;
    NTSTATUS status;
    switch (type) {
    case kImageIso:
        log(LogKind::Detail, "DvdDisk_ImageOpen", "Opening an ISO image '%s'...\n", path.c_str());
        status = image->openIso(log);
        break;
    case kImageMds:
        log(LogKind::Detail, "DvdDisk_ImageOpen", "Opening an MDS image '%s'...\n", path.c_str());
        status = image->openMds(log);
        break;
    default:
        log(LogKind::Error, "DvdDisk_ImageOpen", "Unknown DVD image type (%u)!\n", type);
        return STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(status))
        out = std::move(image);
    return status;
}

NTSTATUS DvdImage::openIso(const ImageLog& log)
{
    std::unique_ptr<ImageFile> file;
    int error = ImageFile::open(path_, !buffering_, log, file);
    if (error != 0) {
        log(LogKind::Error, kOpenIso, "File open error: '%s', Status = (0x%X)\n", path_.c_str(), error);
        return STATUS_UNSUCCESSFUL;
    }
    uint64_t size = 0;
    error = file->querySize(size);
    if (error != 0) {
        log(LogKind::Error, kOpenIso, "File size unknown!, Status = (0x%X)\n", error);
        return STATUS_UNSUCCESSFUL;
    }
    // The file must hold at least 32 whole sectors: 65536 and 67584 bytes pass, while 66000 leaves
    // a remainder of 464 and is refused.
    if (size < kIsoMinSize || size % kDvdSectorSize != 0) {
        log(LogKind::Error, kOpenIso, "The image is not an ISO file (size=%u)!\n", static_cast<unsigned>(size));
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    // Tested on the 64-bit quotient before the cast below. One sector above the limit,
    // 0x100000000, would otherwise be stored as 0 sectors.
    if (size / kDvdSectorSize > kMaxSectors) {
        log(LogKind::Error, kOpenIso, "The ISO image is too large (size=%llu)!\n",
            static_cast<unsigned long long>(size));
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    sectors_ = static_cast<uint32_t>(size / kDvdSectorSize);
    iso_ = std::move(file);
    log(LogKind::Notice, kOpenIso, "DVD ISO image file '%s' (%u sectors) opened OK.\n", path_.c_str(), sectors_);
    return STATUS_SUCCESS;
}

NTSTATUS DvdImage::openMds(const ImageLog& log)
{
    // Any failure below drops what this attempt took: the caller discards the object.
    auto fail = [&](NTSTATUS status) {
        log(LogKind::Notice, kOpenMds, "Image open failed. Cleaning up...\n");
        parts_.clear();
        descriptor_.clear();
        return status;
    };

    // Declared outside the block because Mds_Parse needs the size after the descriptor file has
    // been closed at the block's end.
    uint64_t size = 0;
    {
        std::unique_ptr<ImageFile> file;
        // The descriptor is always read through the cache.
        int error = ImageFile::open(path_, false, log, file);
        if (error != 0) {
            log(LogKind::Error, kOpenMds, "File open error: '%s', Status = (0x%X)\n", path_.c_str(), error);
            return fail(STATUS_UNSUCCESSFUL);
        }
        error = file->querySize(size);
        if (error != 0) {
            log(LogKind::Error, kOpenMds, "File size unknown!, Status = (0x%X)\n", error);
            return fail(STATUS_UNSUCCESSFUL);
        }
        // Checked before the allocation, so the file's size cannot demand a buffer larger than the
        // limit.
        if (size < kMdsMinSize || size > kMdsMaxSize) {
            log(LogKind::Error, kOpenMds, "The image is not an MDS header file (size=%u)!\n",
                static_cast<unsigned>(size));
            return fail(STATUS_INVALID_IMAGE_FORMAT);
        }
        try {
            // The extra zero byte ends a file name that runs up to the descriptor's last byte;
            // Mds_Parse depends on it, though size does not count it.
            descriptor_.assign(size + 1, 0);
        } catch (const std::bad_alloc&) {
            log(LogKind::Error, kOpenMds, "No memory1!");
            return fail(STATUS_INSUFFICIENT_RESOURCES);
        }
        uint64_t got = 0;
        error = file->read(0, descriptor_.data(), size, got);
        // A file that ended early reports no error by itself. Without this, the untouched zero
        // bytes at the end would be parsed as descriptor content.
        if (error == 0 && got != size)
            error = EIO;
        if (error != 0) {
            log(LogKind::Error, kOpenMds, "ZwReadFile() Status = (0x%X)\n", error);
            return fail(STATUS_UNSUCCESSFUL);
        }
    }

    MdsLayout layout;
    std::string reason;
    NTSTATUS status = Mds_Parse(descriptor_.data(), size, layout, reason);
    if (!NT_SUCCESS(status)) {
        // The reason can contain a name taken from the descriptor, so it goes through "%s" and is
        // not itself used as the format.
        log(LogKind::Error, kOpenMds, "%s", reason.c_str());
        return fail(status);
    }

    try {
        // The loop adds at most one part per name, so with this room reserved push_back never has
        // to allocate.
        parts_.reserve(layout.dataFileNames.size());
    } catch (const std::bad_alloc&) {
        log(LogKind::Error, kOpenMds, "No memory!\n");
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    // Running total of sectors, which also gives each part its place in the image. Files of 1000
    // and 500 sectors get firstSector 0 and 1000, and held ends at 1500.
    uint64_t held = 0;
    for (const std::string& name : layout.dataFileNames) {
        std::string dataPath;
        status = Mds_DataFilePath(path_, name, dataPath, reason);
        if (!NT_SUCCESS(status)) {
            log(LogKind::Error, kOpenMds, "%s", reason.c_str());
            return fail(status);
        }
        log(LogKind::Notice, kOpenMds, "Opening image file: '%s'...\n", dataPath.c_str());
        Part part;
        int error = ImageFile::open(dataPath, !buffering_, log, part.file);
        if (error != 0) {
            log(LogKind::Error, kOpenMds, "File open error: '%s', Status = (0x%X)\n", dataPath.c_str(), error);
            return fail(STATUS_UNSUCCESSFUL);
        }
        uint64_t fileSize = 0;
        error = part.file->querySize(fileSize);
        if (error != 0) {
            log(LogKind::Error, kOpenMds, "File size unknown!, Status = (0x%X)\n", error);
            return fail(STATUS_UNSUCCESSFUL);
        }
        // Mds_Parse accepts no sector size but 2048, so the part sizes counted here agree with the
        // kDvdSectorSize that read uses for its offsets.
        if (fileSize % layout.sectorSize != 0) {
            log(LogKind::Error, kOpenMds, "The image file is not sector aligned (size=%u)!\n",
                static_cast<unsigned>(fileSize));
            return fail(STATUS_INVALID_IMAGE_FORMAT);
        }
        part.sectors = fileSize / layout.sectorSize;
        part.firstSector = held;
        held += part.sectors;
        parts_.push_back(std::move(part));
    }
    // Every sector the track claims must be held by a data file: READ CAPACITY and the TOC report
    // the whole track.
    if (held < layout.sectors) {
        log(LogKind::Error, kOpenMds, "The image files hold %llu sectors, the track has %u!\n",
            static_cast<unsigned long long>(held), layout.sectors);
        return fail(STATUS_INVALID_IMAGE_FORMAT);
    }
    // Taken from the track, not from held. Data files may hold more than the track claims; read
    // refuses sectors beyond this count.
    sectors_ = layout.sectors;
    log(LogKind::Notice, kOpenMds, "MDS image file '%s' (%u sectors) opened OK.\n", path_.c_str(), sectors_);
    return STATUS_SUCCESS;
}

NTSTATUS DvdImage::read(uint64_t first, uint64_t count, void* buffer, uint64_t bufferSize, uint64_t& delivered,
                        const ImageLog& log) const
{
    delivered = 0;
    // The order and form of the tests avoid overflow: the subtraction runs only once first is
    // known not to exceed sectors_, and the buffer is compared by division, not by multiplying
    // count. With 1500 sectors, first 1400 and count 100 pass but count 101 fails. A count of 0 at
    // first 1500 is accepted and reads nothing.
    if (first > sectors_ || count > sectors_ - first || count > bufferSize / kDvdSectorSize)
        return STATUS_INVALID_PARAMETER;
    auto* out = static_cast<unsigned char*>(buffer);
    if (type_ == kImageIso) {
        // An ISO file that has become shorter still gives success here, with delivered below the
        // requested bytes, so callers must look at delivered too.
        int error = iso_->read(first * kDvdSectorSize, out, count * kDvdSectorSize, delivered);
        if (error != 0) {
            log(LogKind::Error, kRead, "Read error at sector %llu, Status = (0x%X)\n",
                static_cast<unsigned long long>(first), error);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    uint64_t current = first;
    uint64_t remaining = count;
    // With parts of 1000 and 500 sectors, first 990 and count 20, the first part supplies 10
    // sectors from byte 2027520. Then current is 1000 and remaining 10, and the second part
    // supplies the rest from its byte 0.
    for (const Part& part : parts_) {
        if (remaining == 0)
            break;
        uint64_t end = part.firstSector + part.sectors;
        // Skips parts that lie wholly before the wanted sector, and empty data files, whose end
        // equals their firstSector.
        if (end <= current)
            continue;
        uint64_t take = end - current < remaining ? end - current : remaining;
        uint64_t got = 0;
        int error = part.file->read((current - part.firstSector) * kDvdSectorSize, out, take * kDvdSectorSize, got);
        if (error != 0) {
            log(LogKind::Error, kRead, "Read error at sector %llu, Status = (0x%X)\n",
                static_cast<unsigned long long>(current), error);
            return STATUS_UNSUCCESSFUL;
        }
        // Added before the short-read test so a partial piece counts. If a later part fails,
        // delivered still holds the bytes of the earlier ones.
        delivered += got;
        // A data file that shrank since the open: what follows would not be contiguous.
        if (got < take * kDvdSectorSize)
            break;
        out += take * kDvdSectorSize;
        current += take;
        remaining -= take;
    }
    return STATUS_SUCCESS;
}

void DvdImage::logClose(const ImageLog& log) const
{
    // Two cases are enough, since open hands out no image of another type.
    if (type_ == kImageIso)
        log(LogKind::Notice, "DvdDisk_ImageClose", "Closing an ISO image '%s'...\n", path_.c_str());
    else
        log(LogKind::Notice, "DvdDisk_ImageClose", "Closing an MDS image '%s'...\n", path_.c_str());
}

}  // namespace caskell
