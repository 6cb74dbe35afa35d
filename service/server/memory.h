// The service's one pair of heap functions: an allocation failure is fatal, so callers never test.
#pragma once

#include <cstddef>

void* memAlloc(size_t size);
void memFree(void* block);
