// Unbuffered (O_DIRECT) file I/O of the plug-ins: the buffer alignment the file system asks for, and the
// aligned bounce buffer a transfer into a caller's unaligned buffer goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vantrell::directio {

// The memory alignment that unbuffered I/O in units of sectorBytes needs on fd, as the file system
// reports it: 0 when it does not allow such I/O at that granularity; nullopt when the system does not tell.
std::optional<size_t> reportedAlignment(int fd, uint32_t sectorBytes);

using Buffer = std::unique_ptr<unsigned char, decltype(&std::free)>;

// A bounce buffer for a transfer of length bytes in pieces of at most maxPiece: piece is set to the size
// of one piece, and the buffer holds one, aligned to alignment (at least to a pointer). Null when out of
// memory.
Buffer allocateBounce(size_t alignment, uint64_t length, uint64_t maxPiece, size_t& piece);

}  // namespace vantrell::directio
