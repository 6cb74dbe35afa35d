#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "console/core/countedref.h"

namespace {

// Neither base has a virtual destructor, like the tree nodes: the block must destroy the object as
// the type it was made with.
struct Base {
    int value = 0;
};
struct Derived : Base {
    explicit Derived(int* destroyed) : destroyed(destroyed) {}
    ~Derived() { ++*destroyed; }
    int* destroyed;
};

struct Node {
    explicit Node(int* destroyed) : destroyed(destroyed) {}
    ~Node() { ++*destroyed; }
    int* destroyed;
    CCountedRef<Node> next;
};

}  // namespace

TEST(CountedRef, TheLastReferenceDestroysTheObjectAsItsOwnType) {
    int destroyed = 0;
    {
        CCountedRef<Derived> derived(new Derived(&destroyed));
        CCountedRef<Base> base(derived);
        EXPECT_EQ(base.UseCount(), 2);
        derived.Release();
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(base.UseCount(), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(CountedRef, SelfAssignmentAndResetToTheSameObjectKeepTheCount) {
    int destroyed = 0;
    Derived* raw = new Derived(&destroyed);
    CCountedRef<Derived> ref(raw);
    CCountedRef<Derived>& alias = ref;
    ref = alias;
    ref.Reset(raw);
    EXPECT_EQ(ref.UseCount(), 1);
    EXPECT_EQ(destroyed, 0);
    ref.Reset(nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(ref);
}

TEST(CountedRef, AssigningAMemberOfTheHeldObjectKeepsTheMemberAlive) {
    int destroyed = 0;
    CCountedRef<Node> head(new Node(&destroyed));
    head->next.Reset(new Node(&destroyed));
    Node* second = head->next.Get();
    head = head->next;  // the old head goes, and with it the reference this assignment copies from
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(head.Get(), second);
    EXPECT_EQ(head.UseCount(), 1);
}

TEST(CountedRef, CopiesTakenAndDroppedOnTwoThreadsCountExactly) {
    int destroyed = 0;
    CCountedRef<Derived> shared(new Derived(&destroyed));
    auto churn = [&shared] {
        for (int i = 0; i < 100000; ++i) {
            CCountedRef<Derived> copy(shared);
            CCountedRef<Base> base(copy);
            copy.Release();
        }
    };
    std::thread worker(churn);
    churn();
    worker.join();
    EXPECT_EQ(shared.UseCount(), 1);
    EXPECT_EQ(destroyed, 0);
    shared.Release();
    EXPECT_EQ(destroyed, 1);
}
