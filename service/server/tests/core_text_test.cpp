/*
 * Checks ownership and edge cases of String, List and Buffer, and the parsing of option text. The
 * String tests compare pointers as well as text, because an empty String must read as "" without a
 * heap block and a move must hand over the block itself. The List test counts destructor calls to
 * show who deletes an item. The Buffer tests follow capacity, offset and length through reuse,
 * alignment and refused sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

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
    // A null part counts as empty text.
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
    // The source is a's own text, so assignText must not free or overwrite it before the
    // characters are secured.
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
    // A leading 0 selects octal and 0x selects hex. Parsing stops at the first character that is
    // no digit of the base, so "010x" is 8 and "08" is 0; leading blanks are not skipped.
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
    // A local class cannot use its function's automatic variables, so the destructor counts in a
    // static one.
    static int destroyed = 0;
    struct Item : ListItem {
        int n;
        explicit Item(int v) : n(v) {}
        ~Item() override { ++destroyed; }
    };
    // The static keeps its value when the test is repeated in one process, so it starts over here.
    destroyed = 0;
    {
        List a;
        for (int i = 0; i < 3; ++i)
            a.insert(new Item(i));
        EXPECT_EQ(a.count(), 3);
        // This copy takes the items over: b holds the same three objects and a is left empty.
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
    // Item 1 was deleted during the walk; items 0 and 2 go when b leaves scope, so each is
    // destroyed once.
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
    // 5 bytes round up to 8, and the 48 bytes of room in front make 56.
    EXPECT_EQ(b.capacity, 56u);
    EXPECT_EQ(b.offset, 48u);
    EXPECT_EQ(b.length, 8u);
    uint8_t* block = b.data;
    ASSERT_TRUE(b.allocate(4, 0, 0));
    // 4 bytes fit into the 56 already held, so the block stays and only offset and length change.
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.length, 4u);
    ASSERT_TRUE(b.allocate(4096, 48, 511));
    // 511 is an alignment mask: the area must start at a multiple of 512, which can push the
    // offset beyond the 48 bytes asked for.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.area()) & 511, 0u);
    EXPECT_GE(b.offset, 48u);
    b.release();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(BufferTest, LengthsNearFourGigabytesAreRefusedNotWrapped)
{
    Buffer b;
    // Adding 48 bytes of room passes 32 bits; a wrapped sum would give a tiny block for a huge
    // length. A refusal leaves data null, and release accepts that state.
    EXPECT_FALSE(b.allocate(0xFFFFFFFEull, 48, 0));
    EXPECT_FALSE(b.allocate(0x100000000ull, 0, 0));
    EXPECT_EQ(b.data, nullptr);
    b.release();
}

namespace {

// True when the text lies inside the String object itself, i.e. the empty state without a heap block.
bool usesNoBlock(const String& s)
{
    auto* self = reinterpret_cast<const char*>(&s);
    return s.text() >= self && s.text() < self + sizeof s;
}

}  // namespace

TEST(StringTest, EveryWayToAnEmptyValueLeavesNoBlock)
{
    String a, b;
    EXPECT_TRUE(usesNoBlock(a));
    String sum(a, b);
    EXPECT_TRUE(usesNoBlock(sum));
    sum.assignConcat("", nullptr);
    EXPECT_TRUE(usesNoBlock(sum));
    String fromNull(nullptr), fromEmpty("");
    EXPECT_TRUE(usesNoBlock(fromNull));
    EXPECT_TRUE(usesNoBlock(fromEmpty));
    String full("x");
    EXPECT_FALSE(usesNoBlock(full));
    // The sum of two empty values has to give up the block that "x" needed.
    full.assignSum(a, b);
    EXPECT_TRUE(usesNoBlock(full));
    EXPECT_STREQ(full.text(), "");
    String moved(std::move(a));
    EXPECT_TRUE(usesNoBlock(moved));
    EXPECT_TRUE(usesNoBlock(a));  // NOLINT: a moved-from String is empty
}

TEST(StringTest, MovesTakeTheBlockAndLeaveTheSourceEmpty)
{
    String a("device");
    // Kept to prove that both moves pass on this very block and do not copy the text.
    const char* block = a.text();
    String b(std::move(a));
    EXPECT_EQ(b.text(), block);
    EXPECT_TRUE(a.isEmpty());  // NOLINT
    EXPECT_STREQ(a.text(), "");
    String c("old");
    c = std::move(b);
    EXPECT_EQ(c.text(), block);
    EXPECT_TRUE(usesNoBlock(b));  // NOLINT
}

TEST(StringTest, AssignmentConcatenationAndComparisonTable)
{
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
    } cases[] = {
        {"", "", ""}, {"a", "", "a"}, {"", "b", "b"}, {"iqn.", "target", "iqn.target"}, {nullptr, "x", "x"},
    };
    for (const auto& c : cases) {
        String s;
        s.assignConcat(c.a, c.b);
        EXPECT_STREQ(s.text(), c.sum);
        EXPECT_EQ(s.length(), int32_t(strlen(c.sum)));
        // assignSum and append must agree with assignConcat on the raw texts, also when the left
        // part is null.
        String x(c.a), y(c.b), viaSum;
        viaSum.assignSum(x, y);
        EXPECT_TRUE(viaSum.equals(s)) << c.sum;
        String appended(c.a);
        appended.append(y);
        EXPECT_TRUE(appended.equals(s)) << c.sum;
    }
    String shortOne("ab"), longOne("abc");
    // A common prefix is not enough in either direction; the lengths count too.
    EXPECT_FALSE(shortOne.equals(longOne));
    EXPECT_FALSE(longOne.equals(shortOne));
    EXPECT_TRUE(shortOne.equals(String("ab")));
    // Null text equals an empty String but not a filled one.
    EXPECT_FALSE(shortOne.equalsText(nullptr));
    EXPECT_TRUE(String().equalsText(nullptr));
    String formatted;
    formatted.format("0x%x %s", 0x1112u, "LOGIN");
    EXPECT_STREQ(formatted.text(), "0x1112 LOGIN");
    formatted.format("%s", "");
    EXPECT_TRUE(usesNoBlock(formatted));
    // Assigning a String's own text, or a String that shares the text pointer, keeps it.
    String same("keep");
    same = same.text();
    EXPECT_STREQ(same.text(), "keep");
}
