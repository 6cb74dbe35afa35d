/*
 * Opens an image file or block device for exclusive use and moves sectors between it and caller
 * buffers. open validates the file, works out header and sector count, and then tries to switch to
 * unbuffered I/O, falling back to buffered. Reads and writes share transfer, which checks the
 * range, bounces misaligned buffers and loops until the whole request is done. The object's fields
 * do not change after open, so transfers need no lock among themselves.
 */
#include "disk_file.h"

#include "direct_io.h"
#include "mountinfo.h"
#include "platform/syserror.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pellmar {
namespace {

// Largest piece bounced through an aligned buffer at once.
constexpr size_t kBounceSize = 1 << 20;

// Rounds up to a multiple of 512: 0 stays 0, 1 becomes 512 and 513 becomes 1024.
uint64_t roundUpToSector(uint64_t value) { return (value + kSectorSize - 1) / kSectorSize * kSectorSize; }

// Decides whether the disk can be used unbuffered with 512-byte sectors, and the buffer
// alignment it then needs. Zero: the file system refuses unbuffered I/O at this sector size.
size_t directIoAlignment(int fd, bool volume)
{
    // A reported value is final, even zero; only an empty optional leads to the fallbacks below.
    if (std::optional<size_t> reported = vantrell::directio::reportedAlignment(fd, kSectorSize))
        return *reported;
    if (volume) {
        int logical = 0;
        // Requests are multiples of 512 bytes, so the device's logical block must divide 512. With
        // 4096-byte blocks the remainder is 512 and the volume is used buffered.
        if (ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0 || kSectorSize % static_cast<unsigned>(logical) != 0)
            return 0;
        return static_cast<size_t>(logical);
    }
    // The system does not tell: the page size suits every file system that allows O_DIRECT.
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

uint32_t sectorCount(uint64_t size, uint64_t header)
{
    // Needs header <= size, or the unsigned subtraction wraps; open checks this first. For size
    // 1000000 and no header, 1953 sectors round down to 3 cylinders, or 1536 sectors. The cap also
    // ends on a whole cylinder, 0x7FFFFE00.
    uint64_t sectors = (size - header) / kSectorSize;
    if (sectors > kMaxSectors)
        sectors = kMaxSectors;
    return static_cast<uint32_t>(sectors / kSectorsPerCylinder * kSectorsPerCylinder);
}

DiskResult DiskFile::open(const DiskOpenOptions& options, const LogSink& log, std::unique_ptr<DiskFile>& out)
{
    const char* path = options.path.c_str();
    // O_NONBLOCK: a FIFO or device node given as the file must not hang the caller. O_EXCL without
    // O_CREAT claims a block device exclusively (the kernel refuses a mounted or claimed one) and
    // means nothing for other files.
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_EXCL);
    struct stat st{};
    // Holds the first failure, and zero while the file is still acceptable; each later check runs
    // only if the ones before it passed. Block devices skip flock because O_EXCL has already
    // claimed them.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && fstat(fd, &st) != 0)
        error = errno;
    else if (fd >= 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        error = EINVAL;
    // Files are shared with nobody: every other open of the image takes the same lock.
    if (fd >= 0 && error == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0)
        error = errno;
    if (error != 0) {
        if (fd >= 0)
            ::close(fd);
        log(LogKind::Error, "Pellmar_Create",
            formatText("'%s': cannot open the image file (0x%08x).\n", path,
                       static_cast<unsigned>(platform::windowsError(error))));
        return DiskResult::Unsuccessful;
    }
    // Non-blocking mode was wanted only for the open call itself. The flags are kept for adding
    // O_DIRECT below.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    auto disk = std::unique_ptr<DiskFile>(new DiskFile);
    // From here the object owns the descriptor, so each early return below closes it through the
    // destructor.
    disk->fd_ = fd;
    disk->volume_ = S_ISBLK(st.st_mode);
    // Rounding keeps file offsets on sector boundaries, which unbuffered I/O relies on.
    uint64_t header = roundUpToSector(options.header);
    uint64_t size = 0;
    if (disk->volume_) {
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
            log(LogKind::Error, "Pellmar_Create",
                formatText("'%s': cannot get size of the image file (0x%08x).\n", path,
                           static_cast<unsigned>(platform::windowsError(errno))));
            return DiskResult::Unsuccessful;
        }
        bool mounted = isDeviceMounted(options.mountInfoPath, major(st.st_rdev), minor(st.st_rdev));
        if (mounted && header != 0) {
            log(LogKind::Error, "Pellmar_Create",
                formatText("'%s': the volume contains valid file system. ImageHeader forced to be 0.\n", path));
            header = 0;
        } else if (!mounted && header == 0) {
            log(LogKind::Notice, "Pellmar_Create",
                formatText("'%s': the volume is RAW volume. Image header should be greater than 0.\n", path));
        }
    } else {
        size = static_cast<uint64_t>(st.st_size);
    }
    // Must precede sectorCount, whose subtraction would wrap for a header larger than the file.
    if (size < header) {
        log(LogKind::Error, "Pellmar_Create",
            formatText("'%s': the image file is to small: size %" PRId64 ", header %" PRIu64 ".\n", path,
                       static_cast<int64_t>(size), header));
        return DiskResult::Unsuccessful;
    }
    uint32_t sectors = sectorCount(size, header);
    log(LogKind::Notice, "Pellmar_Create",
        formatText("'%s': Disk geometry: Sect/Track= %d, Tracks/Cyl= %d, Ncyl= %d, TotalSectors: %u\n", path, 16, 32,
                   static_cast<int>(sectors / kSectorsPerCylinder), sectors));
    if (sectors == 0) {
        // READ CAPACITY would report the last sector of an empty disk as 0xFFFFFFFF ("2 TiB or more").
        log(LogKind::Error, "Pellmar_Create",
            formatText("'%s': the image file holds no whole cylinder of %u sectors after the header: size %" PRId64
                       ", header %" PRIu64 ".\n",
                       path, kSectorsPerCylinder, static_cast<int64_t>(size), header));
        return DiskResult::Unsuccessful;
    }
    disk->header_ = header;
    disk->sectors_ = sectors;
    if (!options.buffering) {
        // O_DIRECT is added to the open descriptor rather than passed to open, so a file system
        // that refuses it costs only the unbuffered mode and not the disk.
        size_t alignment = directIoAlignment(fd, disk->volume_);
        if (alignment != 0 && fcntl(fd, F_SETFL, (flags & ~O_NONBLOCK) | O_DIRECT) == 0) {
            disk->unbuffered_ = true;
            disk->memoryAlignment_ = alignment;
        } else {
            log(LogKind::Notice, "Pellmar_Create",
                formatText("'%s': the file system does not allow unbuffered I/O; the image is used buffered.\n", path));
        }
    }
    out = std::move(disk);
    return DiskResult::Ok;
}

// Closing the descriptor also gives up the file lock or device claim taken in open.
DiskFile::~DiskFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

DiskResult DiskFile::readSectors(uint64_t first, uint64_t count, void* buffer, uint64_t bufferSize,
                                 const LogSink& log)
{
    return transfer(false, first, count, buffer, bufferSize, log);
}

DiskResult DiskFile::writeSectors(uint64_t first, uint64_t count, const void* buffer, uint64_t bufferSize,
                                  const LogSink& log)
{
    // The const_cast is sound because transfer only reads from the buffer when write is true.
    return transfer(true, first, count, const_cast<void*>(buffer), bufferSize, log);
}

DiskResult DiskFile::transfer(bool write, uint64_t first, uint64_t count, void* buffer, uint64_t bufferSize,
                              const LogSink& log)
{
    // All in 64 bits: first and count come from the initiator.
    if (fd_ < 0 || first > sectors_ || count > sectors_ - first || (count != 0 && buffer == nullptr) ||
        bufferSize / kSectorSize < count)
        return DiskResult::InvalidParameter;
    // The check above divides the buffer size instead of multiplying count, since a count of 2^55
    // times 512 would wrap to 0. With count now at most sectors_, these products fit in 64 bits. A
    // zero count passes even with a null buffer and returns Ok without any I/O.
    uint64_t bytes = count * kSectorSize;
    uint64_t offset = header_ + first * kSectorSize;
    auto* data = static_cast<unsigned char*>(buffer);

    vantrell::directio::Buffer bounce(nullptr, &std::free);
    size_t piece = bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
    // Only the buffer address needs testing, as length and file offset are already whole sectors.
    if (unbuffered_ && reinterpret_cast<uintptr_t>(data) % memoryAlignment_ != 0) {
        bounce = vantrell::directio::allocateBounce(memoryAlignment_, bytes, kBounceSize, piece);
        if (!bounce)
            return DiskResult::Unsuccessful;
    }
    uint64_t done = 0;
    while (done < bytes) {
        size_t length = static_cast<size_t>(bytes - done < piece ? bytes - done : piece);
        unsigned char* io = bounce ? bounce.get() : data + done;
        // Written data goes into the bounce buffer before the I/O; read data is copied out only
        // once its piece is complete, so a failing piece leaves that part of the caller's buffer
        // untouched.
        if (bounce && write)
            std::memcpy(io, data + done, length);
        size_t moved = 0;
        // pread and pwrite may move less than asked, so the loop goes on from where they stopped.
        // EINTR is simply retried.
        while (moved < length) {
            ssize_t n = write ? pwrite(fd_, io + moved, length - moved, static_cast<off_t>(offset + done + moved))
                              : pread(fd_, io + moved, length - moved, static_cast<off_t>(offset + done + moved));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero bytes moved, as when the file has become shorter, is reported as EIO; retrying
            // it would loop forever.
            if (n <= 0) {
                unsigned error = static_cast<unsigned>(platform::windowsError(n == 0 ? EIO : errno));
                log(LogKind::Error, write ? "Pellmar_WriteSectors" : "Pellmar_ReadSectors",
                    formatText(write ? "WriteFile(0x%x, 0x%" PRIxPTR ", %d, ...) failed (0x%x)."
                                     : "ReadFile(0x%x, 0x%" PRIxPTR ", %d, ...) failed (0x%x).",
                               static_cast<unsigned>(fd_), reinterpret_cast<uintptr_t>(data),
                               static_cast<int>(bytes), error));
                // Pieces finished before the failure stay read or written, and the result does not
                // say how many.
                return DiskResult::Unsuccessful;
            }
            moved += static_cast<size_t>(n);
        }
        if (bounce && !write)
            std::memcpy(data + done, io, length);
        done += length;
    }
    return DiskResult::Ok;
}

}  // namespace pellmar
