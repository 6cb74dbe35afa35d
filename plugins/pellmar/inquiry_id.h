// Default INQUIRY product identification of an image-file disk, from its size.
#pragma once

#include <cstdint>
#include <string>

namespace pellmar {

// "IMG DISK <n> MB" below 20477953 sectors, else "IMG DISK <n> GB", padded with blanks and cut
// to 16 characters.
std::string defaultProductId(uint32_t sectors);

}  // namespace pellmar
