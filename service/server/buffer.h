// Buffer: a heap block with an aligned usable area; a plain record its owner releases explicitly.
#pragma once

#include <cstdint>

// Largest usable area a Buffer hands out; larger requests are refused instead of wrapping.
constexpr uint64_t kBufferMaxLength = 0x40000000ull;  // 1 GiB

struct Buffer {
    uint8_t* data = nullptr;   // the heap block
    uint32_t capacity = 0;
    uint32_t offset = 0;       // start of the usable area within the block
    uint32_t length = 0;       // size of the usable area

    // Prepares a usable area of length bytes rounded up to 4, after at least prefix bytes and at an
    // address whose mask bits are zero. The size is computed in 64 bits; false (nothing changed) when
    // the area would exceed kBufferMaxLength.
    bool allocate(uint64_t length, uint32_t prefix, uint32_t alignMask);
    void release();
    uint8_t* area() const { return data ? data + offset : nullptr; }
};
