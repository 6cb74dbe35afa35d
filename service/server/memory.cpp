/*
 * Wraps malloc and free so that running out of memory ends in bugCheckFailed instead of a null
 * result.
 */
#include "memory.h"

#include <cstdlib>

#include "log.h"

void* memAlloc(size_t size)
{
    // malloc(0) may return null, which would look like a failure here, so one byte is asked for.
    void* block = std::malloc(size ? size : 1);
    if (!block)
        bugCheckFailed(__FILE__, __LINE__, "buffer");
    return block;
}

void memFree(void* block)
{
    std::free(block);
}
