// The MDS media descriptor as the virtual DVD-ROM reads it: one session with one data track of
// 2048-byte sectors whose sectors are held by data files, one after another. The descriptor is
// outside input: every offset is checked against its size before it is followed.
#pragma once

#include "ssc_port.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace caskell {

constexpr size_t kMdsMinSize = 88;
constexpr size_t kMdsMaxSize = 65536;
constexpr uint32_t kMdsMaxDataFiles = 1000;

struct MdsLayout {
    uint32_t sectorSize = 0;
    uint32_t sectors = 0;                   // sectors of the track
    std::vector<std::string> dataFileNames; // as the descriptor writes them, in order
};

// Checks the header, the session block, the track block and the file blocks of a descriptor of size
// bytes. data must hold size + 1 bytes, the last one zero, so that no name runs past the descriptor.
// Returns 0 and fills layout, or STATUS_INVALID_IMAGE_FORMAT with the reason in error (a log line).
NTSTATUS Mds_Parse(const uint8_t* data, size_t size, MdsLayout& layout, std::string& error);

// Forms the path of a data file from the descriptor's path and a name of its file block: "*.ext"
// replaces the descriptor's extension, any other name is a file in the descriptor's folder. A name
// with a folder part ("/" or "..") is refused: the image may only name files beside itself. Returns 0
// and the path, or STATUS_INVALID_IMAGE_FORMAT with the reason in error.
NTSTATUS Mds_DataFilePath(const std::string& descriptorPath, const std::string& name, std::string& path,
                          std::string& error);

}  // namespace caskell
