// Byte order of SCSI fields (big-endian) on the little-endian host.
#pragma once

#include <cstdint>

// The swap is its own inverse, so one function serves both directions: 0x11223344 becomes
// 0x44332211.
inline uint32_t Swap32(uint32_t value) { return __builtin_bswap32(value); }

inline uint16_t Scsi_Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Scsi_Get32(const uint8_t* p)
{
    // Each byte is widened before the shift; as a plain int, 0x80 << 24 would not fit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Scsi_Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Bits 24 to 31 of v are dropped: 0x01020304 is stored as 02 03 04.
inline void Scsi_Put24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void Scsi_Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
