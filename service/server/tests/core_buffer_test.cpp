/*
 * Checks how a buffer lays out its area inside one heap block: prefix room first, then the area at
 * an aligned address, its length rounded up to a multiple of four. A block is kept while the next
 * request fits, and a refused request changes nothing. Each test releases its buffers itself.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "buffer.h"

TEST(BufferTest, TheAreaIsRoundedPrefixedAndAlignedForEveryMask)
{
    struct Case {
        uint64_t length;
        uint32_t prefix, mask;
        uint32_t roundedLength;
    } cases[] = {
        {0, 0, 0, 0},     {1, 0, 0, 4},       {4, 0, 0, 4},       {5, 48, 0, 8},
        {510, 0, 511, 512}, {4096, 48, 511, 4096}, {7, 3, 4095, 8}, {100, 96, 63, 100},
    };
    for (const auto& c : cases) {
        Buffer b;
        ASSERT_TRUE(b.allocate(c.length, c.prefix, c.mask)) << c.length;
        EXPECT_EQ(b.length, c.roundedLength) << c.length;
        EXPECT_GE(b.offset, c.prefix) << c.length;
        // The mask is the alignment less one: 511 asks for a 512-byte boundary. Up to mask bytes
        // may be skipped to reach it, so for length 510 the capacity is 0 + 512 + 511 = 1023.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.area()) & c.mask, 0u) << c.length;
        EXPECT_LE(uint64_t(b.offset) + b.length, b.capacity) << c.length;
        EXPECT_EQ(b.capacity, c.prefix + c.roundedLength + c.mask) << c.length;
        if (b.length)
            std::memset(b.area(), 0xA5, b.length);  // the whole area is writable (ASan checks)
        b.release();
    }
}

TEST(BufferTest, ALargerBlockIsTakenOnlyWhenNeeded)
{
    Buffer b;
    ASSERT_TRUE(b.allocate(1000, 0, 0));
    uint8_t* block = b.data;
    // 48 + 500 = 548 bytes fit in the 1000 already held, so the block stays.
    ASSERT_TRUE(b.allocate(500, 48, 0));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.capacity, 1000u);
    ASSERT_TRUE(b.allocate(2000, 0, 0));
    EXPECT_EQ(b.capacity, 2000u);
    b.release();
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.length, 0u);
    b.release();  // releasing twice is harmless
}

TEST(BufferTest, ARefusedLengthLeavesTheBufferAsItWas)
{
    Buffer b;
    ASSERT_TRUE(b.allocate(64, 48, 0));
    uint8_t* block = b.data;
    // The values near the 32-bit end catch a rounding that wraps: 0xFFFFFFFD rounded up to a
    // multiple of four would be 0 in 32 bits.
    for (uint64_t length : {kBufferMaxLength + 1, uint64_t(0xFFFFFFFFu), uint64_t(0xFFFFFFFDu), ~uint64_t(0)}) {
        EXPECT_FALSE(b.allocate(length, 48, 511)) << length;
        EXPECT_EQ(b.data, block);
        EXPECT_EQ(b.capacity, 112u);
        EXPECT_EQ(b.offset, 48u);
        EXPECT_EQ(b.length, 64u);
    }
    // The largest allowed length is not refused for want of room for the prefix and the mask.
    Buffer big;
    ASSERT_TRUE(big.allocate(kBufferMaxLength, 48, 4095));
    EXPECT_EQ(big.length, kBufferMaxLength);
    big.release();
    b.release();
}
