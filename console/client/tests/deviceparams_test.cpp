// CDeviceParams: its keys and the order of the set of devices without a target.
#include <gtest/gtest.h>

#include <set>

#include "console/client/deviceparams.h"

namespace {

CDeviceParams Record(const char* type, const char* name) {
    CDeviceParams record;
    record[CDeviceParams::DeviceType] = type;
    record[CDeviceParams::DeviceName] = name;
    return record;
}

TEST(DeviceParams, KeysAreExactAndCaseSensitive) {
    EXPECT_EQ(CDeviceParams::FieldOfKey("DeviceName"), CDeviceParams::DeviceName);
    EXPECT_EQ(CDeviceParams::FieldOfKey("type"), CDeviceParams::Type);
    EXPECT_EQ(CDeviceParams::FieldOfKey("size"), CDeviceParams::Size);
    EXPECT_EQ(CDeviceParams::FieldOfKey("devicename"), CDeviceParams::FieldCount);
    EXPECT_EQ(CDeviceParams::FieldOfKey("Size"), CDeviceParams::FieldCount);
    for (std::size_t f = 0; f < CDeviceParams::FieldCount; ++f)
        EXPECT_EQ(CDeviceParams::FieldOfKey(CDeviceParams::KeyOfField(static_cast<CDeviceParams::Field>(f))), f);
}

TEST(DeviceParams, CompareKeysOrdersByExactTypeThenByNameWithoutCase) {
    struct Case {
        CDeviceParams a, b;
        int order;
    } cases[] = {
        {Record("Disk", "b"), Record("Disk", "B"), 0},
        {Record("Disk", "a"), Record("Disk", "B"), -1},
        {Record("Disk", "z"), Record("disk", "a"), -1},  // 'D' < 'd': the type is compared exactly
        {Record("RAM disk", "a"), Record("Image file", "a"), 1},
        {Record("", "x"), Record("CD/DVD", "a"), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDeviceParams::CompareKeys(c.a, c.b), c.order);
        EXPECT_EQ(CDeviceParams::CompareKeys(c.b, c.a), -c.order);
    }
}

TEST(DeviceParams, TheSetKeepsTheFirstOfTwoRecordsThatDifferOnlyInCase) {
    std::set<CDeviceParams, CDeviceParams::Less> records;
    CDeviceParams first = Record("Disk", "sda");
    first[CDeviceParams::ScsiLun] = "0";
    records.insert(first);
    records.insert(Record("Disk", "SDA"));
    records.insert(Record("Tape", "st0"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ((*records.begin())[CDeviceParams::DeviceName], "sda");
    EXPECT_EQ((*records.begin())[CDeviceParams::ScsiLun], "0");
}

}  // namespace
