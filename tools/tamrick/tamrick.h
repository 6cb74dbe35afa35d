// tamrick: creates an empty image file of a given size, sparse or filled with zeros.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace tamrick {

// Where the tool writes and how it learns the sector size of the volume that will hold a file.
struct Environment {
    FILE* out = stdout;  // progress
    FILE* err = stderr;  // banner, usage and messages
    // Sector size in bytes of the volume that will hold the named file; 0 when unknown.
    std::function<uint32_t(const std::string& fileName)> sectorSize;
};

// The size argument: a decimal number of bytes, optionally followed by "k", "M" or "G"
// (characters after the suffix are ignored). None for a text that is not such a size, for a
// size of 0 or less, and for one that does not fit in a signed 64-bit number.
std::optional<int64_t> parseSize(const char* text);

// Rounds size (> 0) up to a multiple of sectorSize (0 counts as 512). None on overflow.
std::optional<int64_t> roundToSectors(int64_t size, uint32_t sectorSize);

// Sector size of the file system that holds the folder of fileName: its direct I/O offset
// alignment; 0 when the system does not tell.
uint32_t volumeSectorSize(const std::string& fileName);

// Runs the tool on its arguments (argv[0] is the program name). Returns the exit code:
// 0 done, 1 command line not accepted, -1 a system call failed.
int run(int argc, const char* const* argv, const Environment& env);

}  // namespace tamrick
