#include <gtest/gtest.h>

#include "buffer.h"
#include "list.h"
#include "parse.h"
#include "text.h"

TEST(StringTest, EmptyValuesNeedNoBlockAndReadAsEmptyText)
{
    String s;
    EXPECT_STREQ(s.text(), "");
    EXPECT_EQ(s.length(), 0);
    s.clear();
    s.assignConcat(nullptr, "");
    EXPECT_TRUE(s.isEmpty());
    EXPECT_STREQ(s.text(), "");
    String copy(s);
    EXPECT_TRUE(copy.isEmpty());
}

TEST(StringTest, CopiesAreDeepAndSelfAssignmentKeepsTheText)
{
    String a("target"), b(a);
    b.appendText(".x");
    EXPECT_STREQ(a.text(), "target");
    EXPECT_STREQ(b.text(), "target.x");
    a = a;
    a.assignText(a.text());
    EXPECT_STREQ(a.text(), "target");
    String sum(a, b);
    EXPECT_STREQ(sum.text(), "targettarget.x");
    EXPECT_EQ(sum.length(), 14);
    EXPECT_TRUE(a.equalsText("target"));
    EXPECT_FALSE(a.equalsText("Target"));
    EXPECT_TRUE(a.equalsNoCase("TARGET"));
}

TEST(ParseNumberTest, FollowsTheDecimalOctalHexRules)
{
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"16", 16}, {"020", 16}, {"0x10", 16}, {"010", 8}, {"010x", 8}, {"08", 0}, {"-", 0},
        {"-5", -5}, {"+7", 7}, {"12abc", 12}, {"", 0}, {" 5", 0}, {"abc", 0}, {"0", 0},
        {"0xC0000000", int32_t(0xC0000000u)}, {"037777777777", -1}, {"0XfF", 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseNumber(c.text), c.value) << c.text;
    EXPECT_EQ(parseNumber(nullptr), 0);
}

TEST(ParseNumberTest, YesIsExactlyThreeLowerCaseLetters)
{
    EXPECT_TRUE(isYes("yes"));
    for (const char* no : {"Yes", "YES", "yes ", "1", "true", "", "y"})
        EXPECT_FALSE(isYes(no)) << no;
    EXPECT_FALSE(isYes(nullptr));
}

TEST(ListTest, OwnsItsItemsAndMovesThemInOrder)
{
    static int destroyed = 0;
    struct Item : ListItem {
        int n;
        explicit Item(int v) : n(v) {}
        ~Item() override { ++destroyed; }
    };
    destroyed = 0;
    {
        List a;
        for (int i = 0; i < 3; ++i)
            a.insert(new Item(i));
        EXPECT_EQ(a.count(), 3);
        List b(a);
        EXPECT_TRUE(a.isEmpty());
        int expected = 0;
        for (auto* item : b.items<Item>()) {
            EXPECT_EQ(item->n, expected++);
            if (item->n == 1) {
                item->unlink();  // unlinking the current item keeps the walk going
                delete item;
            }
        }
        EXPECT_EQ(b.count(), 2);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 3);
}

TEST(ListTest, PairsAreFoundByExactName)
{
    List pairs;
    appendPair(pairs, "DeviceName", "a");
    appendPair(pairs, "DeviceId", "0x1");
    ASSERT_NE(findPair(pairs, "DeviceId"), nullptr);
    EXPECT_STREQ(findPair(pairs, "DeviceId")->m_value.text(), "0x1");
    EXPECT_EQ(findPair(pairs, "deviceid"), nullptr);
}

TEST(BufferTest, ReusesALargeEnoughBlockAndAlignsTheArea)
{
    Buffer b;
    ASSERT_TRUE(b.allocate(5, 48, 0));
    EXPECT_EQ(b.capacity, 56u);
    EXPECT_EQ(b.offset, 48u);
    EXPECT_EQ(b.length, 8u);
    uint8_t* block = b.data;
    ASSERT_TRUE(b.allocate(4, 0, 0));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.length, 4u);
    ASSERT_TRUE(b.allocate(4096, 48, 511));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.area()) & 511, 0u);
    EXPECT_GE(b.offset, 48u);
    b.release();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(BufferTest, LengthsNearFourGigabytesAreRefusedNotWrapped)
{
    Buffer b;
    EXPECT_FALSE(b.allocate(0xFFFFFFFEull, 48, 0));
    EXPECT_FALSE(b.allocate(0x100000000ull, 0, 0));
    EXPECT_EQ(b.data, nullptr);
    b.release();
}
