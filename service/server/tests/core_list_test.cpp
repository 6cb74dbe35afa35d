/*
 * Checks the linked list whose items carry their own links, and the name and value pairs kept in
 * it. The list is itself a node of the ring, so walking either way ends on reaching the list
 * again. Items belong to the list they are in: clearing it or moving another list into it deletes
 * them, and a counter in the test item's destructor shows how many went.
 */
#include <gtest/gtest.h>

#include "stderr_capture.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "list.h"

namespace {

int g_destroyed = 0;

struct Item : ListItem {
    explicit Item(int v) : n(v) {}
    ~Item() override { ++g_destroyed; }
    int n;
};

// Joins the items' numbers in forward order and checks that the backward links give the same. The
// cast needs a list that holds only Item objects, and the numbers should be single digits to stay
// readable as an order.
std::string order(const List& list)
{
    std::string out;
    for (auto* item : list.items<Item>())
        out += std::to_string(item->n);
    // The backward links must tell the same story.
    std::string back;
    for (const ListItem* i = list.m_prev; i != &list; i = i->m_prev)
        back.insert(0, std::to_string(static_cast<const Item*>(i)->n));
    EXPECT_EQ(out, back);
    return out;
}


}  // namespace

TEST(ListTest, AnUnlinkedItemPointsAtItselfAndUnlinkingTwiceDoesNothing)
{
    Item a(1);
    EXPECT_EQ(a.m_prev, &a);
    EXPECT_EQ(a.m_next, &a);
    EXPECT_FALSE(a.isLinked());
    a.unlink();
    EXPECT_EQ(a.m_next, &a);
    List list;
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.count(), 0);
}

TEST(ListTest, InsertingANullOrLinkedItemWritesTheAssertionLines)
{
    g_destroyed = 0;
    List one, two;
    auto* shared = new Item(1);
    one.insert(new Item(0));
    one.insert(shared);
    one.insert(new Item(2));
    StderrCapture capture;
    two.insert(nullptr);
    std::string lines = capture.take();
    EXPECT_NE(lines.find("assertion failed: "), std::string::npos);
    EXPECT_NE(lines.find("(item)\n"), std::string::npos) << lines;
    EXPECT_TRUE(two.isEmpty());

    // The item sits between two others, so neither of its links points at itself and both
    // assertions write a line. They do not stop the insert, which takes the item out of its first
    // list.
    two.insert(shared);
    lines = capture.take();
    EXPECT_NE(lines.find("(item->m_prev == item)\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("(item->m_next == item)\n"), std::string::npos) << lines;
    // The item moved; neither list is broken.
    EXPECT_EQ(order(one), "02");
    EXPECT_EQ(order(two), "1");
    EXPECT_EQ(g_destroyed, 0);
}

TEST(ListTest, MovingIntoAListDeletesItsFormerItemsAndKeepsTheOrder)
{
    g_destroyed = 0;
    List from, to;
    for (int i = 0; i < 4; ++i)
        from.insert(new Item(i));
    to.insert(new Item(9));
    to.moveFrom(from);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_TRUE(from.isEmpty());
    EXPECT_EQ(order(to), "0123");
    // The four items moved in before are deleted as former items, which brings the count from 1 to
    // 5.
    to.moveFrom(to);  // moving a list into itself only empties it
    EXPECT_TRUE(to.isEmpty());
    EXPECT_EQ(g_destroyed, 5);
    List empty;
    to.moveFrom(empty);
    EXPECT_TRUE(to.isEmpty());
}

TEST(ListTest, DestroyingAnItemUnlinksItAndClearDeletesEveryItem)
{
    g_destroyed = 0;
    List list;
    auto* middle = new Item(1);
    list.insert(new Item(0));
    list.insert(middle);
    list.insert(new Item(2));
    delete middle;
    EXPECT_EQ(order(list), "02");
    EXPECT_EQ(list.count(), 2);
    ASSERT_NE(list.last(), nullptr);
    EXPECT_EQ(static_cast<Item*>(list.last())->n, 2);
    EXPECT_EQ(list.next(list.last()), nullptr);
    // Deletes the two items left; with the middle one deleted by hand the count is 3. That item
    // had to unlink itself first, or the list would still reach freed memory here.
    list.clear();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(g_destroyed, 3);
}

TEST(NameValueTest, CopiesAreUnlinkedAndDeep)
{
    List pairs;
    auto* original = new NameValue("-file", "disk.img");
    pairs.insert(original);
    NameValue copy(*original);
    EXPECT_FALSE(copy.isLinked());
    EXPECT_STREQ(copy.m_name.text(), "-file");
    // The pointers must differ: the copy has its own text, so it does not depend on the original's
    // lifetime.
    EXPECT_NE(copy.m_value.text(), original->m_value.text());
    // A positional argument has an empty name.
    appendPair(pairs, nullptr, "x");
    NameValue* positional = findPair(pairs, "");
    ASSERT_NE(positional, nullptr);
    EXPECT_STREQ(positional->m_value.text(), "x");
    // A null name is looked up as the empty name, the same way appendPair() stores it.
    EXPECT_EQ(findPair(pairs, nullptr), positional);
}
