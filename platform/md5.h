// The MD5 message digest (RFC 1321), for CHAP.
#pragma once

#include <cstddef>
#include <cstdint>

class Md5 {
public:
    static constexpr size_t DIGEST_SIZE = 16;
    Md5();
    void update(const void* data, size_t length);
    // Writes the digest; the object is reset for reuse.
    void final(uint8_t digest[DIGEST_SIZE]);
    static void digest(const void* data, size_t length, uint8_t out[DIGEST_SIZE]);
private:
    void reset();
    void transform(const uint8_t block[64]);
    uint32_t m_state[4];
    uint64_t m_bits;
    uint8_t m_buffer[64];
    size_t m_used;
};
