/*
 * Gives a Buffer a heap block that holds a prefix and an aligned area, keeps the block for later
 * requests that fit, and frees it on release.
 */
#include "buffer.h"

#include "memory.h"

bool Buffer::allocate(uint64_t wanted, uint32_t prefix, uint32_t alignMask)
{
    // Checked before rounding, so that a length near 2^64 cannot wrap to a small one.
    if (wanted > kBufferMaxLength)
        return false;
    uint64_t rounded = (wanted + 3) & ~uint64_t(3);
    // The alignMask spare bytes let the start move up to its boundary without pushing the area's
    // end past the block.
    uint64_t need = uint64_t(prefix) + rounded + uint64_t(alignMask);
    if (rounded > kBufferMaxLength || need > 0xFFFFFFFFull)
        return false;
    if (capacity < need || !data) {
        memFree(data);
        data = static_cast<uint8_t*>(memAlloc(need ? size_t(need) : 1));
        capacity = uint32_t(need);
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(data) + prefix;
    start = (start + alignMask) & ~uintptr_t(alignMask);
    offset = uint32_t(start - reinterpret_cast<uintptr_t>(data));
    length = uint32_t(rounded);
    return true;
}

void Buffer::release()
{
    memFree(data);
    data = nullptr;
    capacity = offset = length = 0;
}
