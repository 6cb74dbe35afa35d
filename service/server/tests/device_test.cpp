/*
 * Runs iScsiDevice::decodeLun over a table of 8-byte LUN fields, checking how they split into bus,
 * target and LUN and which are refused.
 */
#include "device.h"

#include <gtest/gtest.h>

namespace {

TEST(Device, DecodeLunTable)
{
    // The top two bits of byte 0 choose the format. With 10, the bytes 0x83 0x45 give target 3
    // (000011), bus 2 (010) and LUN 5 (00101).
    const struct { uint8_t lun[8]; bool ok; int bus, target, lun0; } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, true, 0, 0, 0},
        {{0x40, 0, 0, 0, 0, 0, 0, 0}, true, 0, 0, 0},
        {{0x00, 0x01, 0, 0, 0, 0, 0, 0}, true, 0, 0, 1},
        {{0x05, 0x02, 0, 0, 0, 0, 0, 0}, true, 5, 0, 2},
        {{0x41, 0x00, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0},
        {{0x83, 0x45, 0, 0, 0, 0, 0, 0}, true, 2, 3, 5},
        {{0, 0, 0, 1, 0, 0, 0, 0}, false, 0, 0, 0},
        {{0xc0, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int bus = -1, target = -1, lun = -1;
        bool ok = iScsiDevice::decodeLun(c.lun, bus, target, lun);
        EXPECT_EQ(ok, c.ok) << int(c.lun[0]) << "/" << int(c.lun[1]);
        // Refused rows state no meaningful address, so only decoded ones are compared.
        if (ok && c.ok) {
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(target, c.target);
            EXPECT_EQ(lun, c.lun0);
        }
    }
}

} // namespace
