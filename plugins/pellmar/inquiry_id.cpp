/*
 * Builds a 16-character label from a sector count; 204800 sectors at 2048 per MB give "IMG DISK
 * 100 MB" plus one blank.
 */
#include "inquiry_id.h"

#include <cstdio>

namespace pellmar {

std::string defaultProductId(uint32_t sectors)
{
    char text[40];
    if (sectors < 20477953)
        std::snprintf(text, sizeof text, "IMG DISK %u MB   ", sectors / 2048);
    else
        std::snprintf(text, sizeof text, "IMG DISK %u GB   ", sectors / 2097152);
    std::string id(text);
    id.resize(16, ' ');
    return id;
}

}  // namespace pellmar
