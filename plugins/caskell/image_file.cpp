#include "image_file.h"

#include "direct_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace caskell {
namespace {

constexpr uint32_t kSectorBytes = 2048;
// Largest piece read through a bounce buffer at once.
constexpr uint64_t kBounceSize = 1 << 20;

// The buffer alignment that unbuffered reads of 2048-byte sectors need, or 0 when the file system
// does not allow them at that granularity.
size_t directIoAlignment(int fd)
{
    if (std::optional<size_t> reported = vantrell::directio::reportedAlignment(fd, kSectorBytes))
        return *reported;
    // The system does not tell: the page size suits every file system that allows O_DIRECT.
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// pread until length bytes, the end of the file, or an error.
int preadAll(int fd, unsigned char* buffer, uint64_t length, uint64_t offset, uint64_t& done)
{
    done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

}  // namespace

int ImageFile::open(const std::string& path, bool unbuffered, const ImageLog& log, std::unique_ptr<ImageFile>& out)
{
    // O_NONBLOCK: a FIFO or device node named as an image must not hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    std::unique_ptr<ImageFile> file(new ImageFile);
    file->fd_ = fd;
    int flags = fcntl(fd, F_GETFL);
    flags &= ~O_NONBLOCK;
    if (unbuffered) {
        size_t alignment = directIoAlignment(fd);
        if (alignment != 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
            file->alignment_ = alignment;
        } else {
            log(LogKind::Notice, "ImageFile_Open", "'%s' cannot be read unbuffered; reading it through the cache.\n",
                path.c_str());
            fcntl(fd, F_SETFL, flags);
        }
    } else {
        fcntl(fd, F_SETFL, flags);
    }
    out = std::move(file);
    return 0;
}

ImageFile::~ImageFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int ImageFile::querySize(uint64_t& size) const
{
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        return errno;
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int ImageFile::read(uint64_t offset, void* buffer, uint64_t length, uint64_t& done) const
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (alignment_ == 0 || reinterpret_cast<uintptr_t>(bytes) % alignment_ == 0)
        return preadAll(fd_, bytes, length, offset, done);
    return readDirect(offset, bytes, length, done);
}

int ImageFile::readDirect(uint64_t offset, unsigned char* buffer, uint64_t length, uint64_t& done) const
{
    done = 0;
    size_t pieceSize = 0;
    vantrell::directio::Buffer bounce = vantrell::directio::allocateBounce(alignment_, length, kBounceSize, pieceSize);
    if (!bounce)
        return ENOMEM;
    while (done < length) {
        uint64_t piece = length - done < kBounceSize ? length - done : kBounceSize;
        uint64_t got = 0;
        int error = preadAll(fd_, bounce.get(), piece, offset + done, got);
        if (error != 0)
            return error;
        std::memcpy(buffer + done, bounce.get(), got);
        done += got;
        if (got < piece)
            break;
    }
    return 0;
}

}  // namespace caskell
