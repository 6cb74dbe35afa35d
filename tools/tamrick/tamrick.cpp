#include "tamrick.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tamrick {
namespace {

constexpr size_t kBlockSize = 65536;
// Memory alignment for unbuffered writes; the sector size is used when it is larger.
constexpr size_t kMemoryAlignment = 4096;

const char kBanner[] = "tamrick: Image file creation utility  Version 1.0\n\n";
const char kUsage[] =
    "Usage: tamrick [-o] <filename> [size[k|M|G]]\n\nExample: tamrick -o file.img 10M\n\n"
    "Note: size will aligned on sector boundary.\n";

void printError(const Environment& env, const std::string& fileName, int error)
{
    std::fprintf(env.err, "*ERROR* %s: %s\n", fileName.c_str(), std::strerror(error));
    std::fflush(env.err);
}

// Removes the file this run created (created: its fstat), unless the name no longer refers to it.
void removeCreated(const struct stat& created, const std::string& fileName)
{
    struct stat named{};
    if (stat(fileName.c_str(), &named) == 0 && created.st_dev == named.st_dev && created.st_ino == named.st_ino)
        unlink(fileName.c_str());
}

void printProgress(const Environment& env, int64_t written, int64_t size)
{
    // size is the divisor and must not be 0, which parseSize ensures. The carriage return redraws
    // the same line, and the width of 3 keeps the percent sign in place.
    std::fprintf(env.out, "\rCompleted: %3.0f%%", static_cast<double>(written) * 100.0 / static_cast<double>(size));
    std::fflush(env.out);
}

// v & (v - 1) clears the lowest set bit: 512 & 511 is 0, but 1536 & 1535 is 1024. 0 needs its own
// test, as it would pass otherwise.
bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Turns on unbuffered writes when the file system allows them at this sector size.
void bypassCache(int fd, uint32_t sectorSize)
{
    struct statx sx{};
    // The call can succeed without filling in the alignment fields, so the mask counts too.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || !(sx.stx_mask & STATX_DIOALIGN))
        return;
    // The last write may be as short as one sector, so a sector must be a multiple of the required
    // offset alignment: 4096 on 512 passes, 512 on 4096 keeps the writes buffered.
    if (sx.stx_dio_offset_align == 0 || sectorSize % sx.stx_dio_offset_align != 0 ||
        sx.stx_dio_mem_align == 0 || sx.stx_dio_mem_align > kMemoryAlignment)
        return;
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags | O_DIRECT);
}

// Repeats pwrite because one call may take less than asked: if 4096 of 65536 bytes are written,
// 61440 remain at offset + 4096. On failure errno holds the cause.
bool writeAll(int fd, const unsigned char* data, size_t length, int64_t offset)
{
    while (length > 0) {
        ssize_t n = pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so without this the caller would print an unrelated
            // error.
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

int zeroFill(int fd, int64_t size, uint32_t sectorSize, const Environment& env, const std::string& fileName)
{
    size_t alignment = sectorSize > kMemoryAlignment ? sectorSize : kMemoryAlignment;
    std::unique_ptr<unsigned char, decltype(&std::free)> block(
        static_cast<unsigned char*>(std::aligned_alloc(alignment, kBlockSize)), &std::free);
    if (!block) {
        printError(env, fileName, ENOMEM);
        return -1;
    }
    std::memset(block.get(), 0, kBlockSize);
    int64_t written = 0;
    // A failed write ends the progress line before the message.
    auto fail = [&](int error) {
        std::fputc('\n', env.out);
        std::fflush(env.out);
        printError(env, fileName, error);
        return -1;
    };
    printProgress(env, written, size);
    while (size - written >= static_cast<int64_t>(kBlockSize)) {
        if (!writeAll(fd, block.get(), kBlockSize, written))
            return fail(errno);
        written += static_cast<int64_t>(kBlockSize);
        printProgress(env, written, size);
    }
    if (written < size && !writeAll(fd, block.get(), static_cast<size_t>(size - written), written))
        return fail(errno);
    std::fprintf(env.out, "\rCompleted: 100%%\n");
    std::fflush(env.out);
    return 0;
}

}  // namespace

std::optional<int64_t> parseSize(const char* text)
{
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return std::nullopt;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Both steps are checked: in 9223372036854775808 the last multiplication fits, but adding
        // the 8 overflows.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, *p - '0', &value))
            return std::nullopt;
    }
    int64_t factor = 1;
    switch (*p) {
    case '\0': break;
    case 'k': factor = int64_t{1} << 10; break;
    case 'M': factor = int64_t{1} << 20; break;
    case 'G': factor = int64_t{1} << 30; break;
    default: return std::nullopt;
    }
    // 8589934592G is 2^33 * 2^30 = 2^63, one more than the type holds.
    if (negative || value == 0 || __builtin_mul_overflow(value, factor, &value))
        return std::nullopt;
    return value;
}

std::optional<int64_t> roundToSectors(int64_t size, uint32_t sectorSize)
{
    int64_t sector = sectorSize == 0 ? 512 : sectorSize;
    int64_t rounded;
    // Adding sector - 1 makes the division round up: 1000 + 511 = 1511, which holds 2 sectors of
    // 512, so 1024.
    if (__builtin_add_overflow(size, sector - 1, &rounded))
        return std::nullopt;
    return rounded / sector * sector;
}

uint32_t volumeSectorSize(const std::string& fileName)
{
    std::string::size_type slash = fileName.rfind('/');
    // "a.img" gives ".", "/a.img" gives "/" and "d/a.img" gives "d".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
    struct statx sx{};
    if (statx(AT_FDCWD, folder.c_str(), 0, STATX_DIOALIGN, &sx) != 0 || !(sx.stx_mask & STATX_DIOALIGN))
        return 0;
    return sx.stx_dio_offset_align;
}

int run(int argc, const char* const* argv, const Environment& env)
{
    std::fputs(kBanner, env.err);
    bool zeroed = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-o") != 0) {
            std::fputs(kUsage, env.err);
            return 1;
        }
        zeroed = true;
    }
    std::optional<int64_t> requested;
    if (argc - i == 2)
        requested = parseSize(argv[i + 1]);
    uint32_t sectorSize = 0;
    std::optional<int64_t> size;
    if (requested) {
        sectorSize = env.sectorSize ? env.sectorSize(argv[i]) : 0;
        if (!isPowerOfTwo(sectorSize))
            sectorSize = 512;
        size = roundToSectors(*requested, sectorSize);
    }
    if (!size) {
        std::fputs(kUsage, env.err);
        return 1;
    }
    const std::string fileName = argv[i];

    std::fprintf(env.err, "Creating %s file '%s' of size %" PRId64 " bytes...\n\n", zeroed ? "zeroed" : "sparse",
                 fileName.c_str(), *size);
    std::fflush(env.err);
    int fd = open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        printError(env, fileName, errno);
        return -1;
    }
    struct stat created{};
    int result = fstat(fd, &created) == 0 ? 0 : -1;
    if (result != 0) {
        printError(env, fileName, errno);
        close(fd);
        unlink(fileName.c_str());
        return result;
    }
    if (!zeroed) {
        // Setting the length writes no data, so the file takes no space until sectors are written.
        if (ftruncate(fd, *size) != 0) {
            printError(env, fileName, errno);
            result = -1;
        }
    } else {
        bypassCache(fd, sectorSize);
        result = zeroFill(fd, *size, sectorSize, env, fileName);
    }
    // A failed run leaves nothing behind, so the same command can be run again.
    if (close(fd) != 0 && result == 0) {
        printError(env, fileName, errno);
        result = -1;
    }
    if (result != 0)
        removeCreated(created, fileName);
    return result;
}

}  // namespace tamrick
