/*
 * Checks the mapping between raw header bytes and the fields of an iSCSI header in both
 * directions: some tests fill in bytes and read them through the accessors, others set fields and
 * look at the bytes. Multi-byte fields are big-endian. The last test covers the signed difference
 * used to order sequence numbers that wrap.
 */
#include "bhs.h"

#include <gtest/gtest.h>

namespace {

Bhs headerWith(std::initializer_list<std::pair<size_t, uint8_t>> bytes)
{
    Bhs h;
    h.clear();
    for (auto [off, v] : bytes)
        h.bytes[off] = v;
    return h;
}

// Bytes 4-7 are TotalAHSLength (one byte, in 4-byte words) and a 3-byte DataSegmentLength.
TEST(Bhs, AhsLengthAndDataSegmentLengthAreSeparateFields)
{
    struct Case {
        uint8_t b4, b5, b6, b7;
        uint8_t ahsWords;
        uint32_t ahsBytes;
        uint32_t dataLength;
        uint32_t padded;
    };
    // In the fifth row 2 words make 8 AHS bytes, and 48 needs no padding. In the row of 0xff bytes
    // the length 0xffffff pads to 0x1000000, which no longer fits in 24 bits.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0x20, 0x00, 0, 0, 8192, 8192},
        {0, 0, 0, 1, 0, 0, 1, 4},
        {0, 0, 0, 5, 0, 0, 5, 8},
        {2, 0, 0, 0x30, 2, 8, 48, 48},
        {0xff, 0xff, 0xff, 0xff, 0xff, 1020, 0xffffff, 0x1000000},
        {1, 0, 0x10, 0x02, 1, 4, 4098, 4100},
    };
    for (const Case& c : cases) {
        Bhs h = headerWith({{4, c.b4}, {5, c.b5}, {6, c.b6}, {7, c.b7}});
        EXPECT_EQ(h.totalAhsLength(), c.ahsWords);
        EXPECT_EQ(h.ahsBytes(), c.ahsBytes);
        EXPECT_EQ(h.dataSegmentLength(), c.dataLength);
        EXPECT_EQ(h.paddedDataSegmentLength(), c.padded);
    }
}

TEST(Bhs, SetDataSegmentLengthClearsTheAhsByte)
{
    // Starts with a nonzero AHS byte, so the 0 found below must come from the setter.
    Bhs h = headerWith({{4, 7}});
    h.setDataSegmentLength(0x123456);
    EXPECT_EQ(h.bytes[4], 0);
    EXPECT_EQ(h.bytes[5], 0x12);
    EXPECT_EQ(h.bytes[6], 0x34);
    EXPECT_EQ(h.bytes[7], 0x56);
}

TEST(Bhs, RequestFieldsAtTheirOffsets)
{
    // 0x41 is the immediate bit 0x40 with opcode 1; 0xa1 holds the final bit 0x80 and the write
    // bit 0x20.
    Bhs h = headerWith({{0, 0x41}, {1, 0xa1}, {16, 0xde}, {17, 0xad}, {18, 0xbe}, {19, 0xef},
                        {20, 0x00}, {21, 0x01}, {22, 0x00}, {23, 0x00},
                        {24, 0xff}, {25, 0xff}, {26, 0xff}, {27, 0xf0},
                        {28, 0}, {29, 0}, {30, 0}, {31, 9}, {32, 0x28}, {40, 0}, {41, 0}, {42, 0x20}, {43, 0}});
    EXPECT_EQ(h.opcode(), ISCSI_OP_SCSI_CMD);
    EXPECT_TRUE(h.immediate());
    EXPECT_TRUE(h.final());
    EXPECT_EQ(h.flags() & BHS_FLAG_W, BHS_FLAG_W);
    EXPECT_EQ(h.itt(), 0xdeadbeefu);
    EXPECT_EQ(h.expectedDataTransferLength(), 0x10000u);
    EXPECT_EQ(h.cmdSn(), 0xfffffff0u);
    EXPECT_EQ(h.expStatSn(), 9u);
    EXPECT_EQ(h.cdb()[0], 0x28);
    EXPECT_EQ(h.bufferOffset(), 0x2000u);
}

TEST(Bhs, ResponseSettersWriteBigEndian)
{
    Bhs h;
    h.clear();
    h.setOpcode(ISCSI_OP_NOP_IN);
    h.setStatSn(0x01020304);
    h.setExpCmdSn(0x05060708);
    h.setMaxCmdSn(0x090a0b0c);
    h.setItt(0xffffffff);
    const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(0, memcmp(h.bytes + 24, expected, sizeof expected));
    EXPECT_EQ(h.bytes[0], 0x20);
    EXPECT_EQ(h.statSn(), 0x01020304u);
}

TEST(SerialNumbers, DifferenceWorksAcrossTheWrap)
{
    // 0x2f - 0xfffffff0 is 0x3f in 32 bits, so 0x2f counts as 63 later although it is the smaller
    // number.
    EXPECT_GT(snDiff(0x2f, 0xfffffff0), 0);
    EXPECT_LT(snDiff(0xfffffff0, 0x2f), 0);
    EXPECT_EQ(snDiff(5, 5), 0);
    EXPECT_EQ(snDiff(0, 0xffffffff), 1);
    // Exactly half the range apart, the difference is 0x80000000 in either direction, so neither
    // number comes out as later.
    EXPECT_EQ(snDiff(0x80000000u, 0), INT32_MIN);
}

} // namespace
