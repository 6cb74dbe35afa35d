/*
 * Runs parseNumber over a table of boundary texts, so that values beyond 32 bits and malformed
 * numbers each have one pinned result.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "parse.h"

TEST(ParseNumberTest, OutOfRangeValuesSaturateLikeThe32BitConversions)
{
    // Decimal text clamps at the signed limits, while hex and octal clamp at 0xFFFFFFFF and keep
    // the bits: 040000000000 is 2^32, hence -1.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"2147483647", INT32_MAX},        {"2147483648", INT32_MAX},  {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},       {"-99999999999999999999", INT32_MIN},
        {"0xFFFFFFFF", -1},               {"0x1FFFFFFFF", -1},        {"0xffffffffffffffffff", -1},
        {"0x80000000", INT32_MIN},        {"040000000000", -1},       {"0x7fffffff", INT32_MAX},
        {"0x", 0},                        {"0xg", 0},                 {"0377z", 255},
        {"+", 0},                         {"--1", 0},                 {"1e3", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseNumber(c.text), c.value) << c.text;
}
