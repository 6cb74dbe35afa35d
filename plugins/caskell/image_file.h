// One file of a disc image (an ISO file or an MDS data file), opened for reading only and shared
// with other readers. Reads are positioned and take no lock, so several threads may read at once.
//
// Unbuffered reads (O_DIRECT) need aligned buffers: a buffer that is not aligned as the file system
// asks is read through an aligned bounce buffer, so any buffer works. A file system that refuses
// unbuffered reads of 2048-byte sectors is read buffered (logged once, at open).
#pragma once

#include "image_log.h"

#include <cstdint>
#include <memory>
#include <string>

namespace caskell {

class ImageFile {
public:
    // Opens an existing regular file (never creates one). Returns 0, or the system error number.
    static int open(const std::string& path, bool unbuffered, const ImageLog& log, std::unique_ptr<ImageFile>& out);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // The file's size in bytes. Returns 0, or the system error number.
    int querySize(uint64_t& size) const;

    // Reads length bytes at offset into buffer; done receives the bytes read (fewer at the end of the
    // file). Returns 0, or the system error number of a refused read.
    int read(uint64_t offset, void* buffer, uint64_t length, uint64_t& done) const;

    bool unbuffered() const { return alignment_ != 0; }

private:
    ImageFile() = default;
    int readDirect(uint64_t offset, unsigned char* buffer, uint64_t length, uint64_t& done) const;

    int fd_ = -1;
    size_t alignment_ = 0;  // buffer alignment of unbuffered reads; 0 while reading buffered
};

}  // namespace caskell
