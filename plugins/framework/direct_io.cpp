/*
 * Asks the file system through statx what alignment direct I/O needs, and allocates bounce buffers
 * to match.
 */
#include "direct_io.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vantrell::directio {

std::optional<size_t> reportedAlignment(int fd, uint32_t sectorBytes)
{
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || !(sx.stx_mask & STATX_DIOALIGN))
        return std::nullopt;
    // With an offset alignment of 4096, 512-byte sectors are refused because 512 % 4096 is not 0.
    if (sx.stx_dio_offset_align == 0 || sectorBytes % sx.stx_dio_offset_align != 0)
        return 0;
    return sx.stx_dio_mem_align ? sx.stx_dio_mem_align : 1;
}

Buffer allocateBounce(size_t alignment, uint64_t length, uint64_t maxPiece, size_t& piece)
{
    piece = static_cast<size_t>(length < maxPiece ? length : maxPiece);
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    // aligned_alloc wants a multiple of the alignment: 1000 bytes at 512 become 1024.
    return Buffer(static_cast<unsigned char*>(std::aligned_alloc(alignment, (piece + alignment - 1) / alignment * alignment)),
                  &std::free);
}

}  // namespace vantrell::directio
