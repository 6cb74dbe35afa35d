#include "tasklist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The list is used without a session: its operations only touch the slots.
struct TaskListFixture : ::testing::Test {
    iScsiTaskList list;

    int add(uint32_t cmdSn, bool immediate = false, uint32_t itt = 0)
    {
        return list.allocateTask(cmdSn, immediate, itt == 0 ? cmdSn + 0x100 : itt);
    }
    void complete(int slot) { list.at(slot).m_state = ISCSI_TASK_COMPLETED; }
    std::vector<uint32_t> chain()
    {
        std::vector<uint32_t> out;
        for (int i = list.head(); i != -1 && out.size() < 1000; i = list.next(i))
            out.push_back(list.at(i).cmdSn());
        return out;
    }
};

TEST_F(TaskListFixture, WindowWrapsAt32Bits)
{
    list.initialize(nullptr, 0xfffffff0, 64);
    EXPECT_EQ(list.queueLength(), 80);
    EXPECT_EQ(list.maxCmdSn(), 0x2fu);
    struct Case {
        uint32_t cmdSn;
        int expected;
    };
    const Case cases[] = {
        {0xfffffff0, 0}, {0xfffffff1, 1}, {0xffffffff, 1}, {0, 1}, {0x2f, 1},
        {0x30, -1}, {0xffffffef, -1}, {0x7ffffff0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list.cmdSnInWindow(c.cmdSn), c.expected) << std::hex << c.cmdSn;
}

TEST_F(TaskListFixture, AtMostQueueLengthMinusOneTasks)
{
    list.initialize(nullptr, 1, 64);
    for (int i = 0; i < 79; ++i)
        ASSERT_GE(add(1 + i), 0) << i;
    EXPECT_EQ(add(80), -1);
}

TEST_F(TaskListFixture, ChainIsInSerialCmdSnOrderAcrossTheWrap)
{
    list.initialize(nullptr, 0xfffffffe, 64);
    add(1);
    add(0xfffffffe);
    add(0);
    add(0xffffffff);
    add(1, true, 77);   // same CmdSN goes after the earlier one
    EXPECT_EQ(chain(), (std::vector<uint32_t>{0xfffffffe, 0xffffffff, 0, 1, 1}));
    int second = list.next(list.next(list.next(list.head())));
    EXPECT_EQ(list.at(list.next(second)).itt(), 77u);
}

// Reclaiming follows the ring from its oldest slot: a finished task behind an unfinished older one keeps
// its slot, and only non-immediate slots move MaxCmdSN.
TEST_F(TaskListFixture, ReclaimOrderAndMaxCmdSn)
{
    list.initialize(nullptr, 10, 16);
    uint32_t max0 = list.maxCmdSn();
    int a = add(10);
    int b = add(11);
    int imm = add(12, true);
    complete(b);
    complete(imm);
    list.freeCompleted();
    EXPECT_EQ(list.begin(), a);                 // a is still running
    EXPECT_EQ(list.maxCmdSn(), max0);
    EXPECT_EQ(list.at(b).state(), ISCSI_TASK_COMPLETED);   // behind a in CmdSN order

    list.at(a).m_state = ISCSI_TASK_SEND_SCSI_RSP;  // executed, not yet sent
    list.advanceExpCmdSn();                         // the 'exec' thread took a
    list.advanceExpCmdSn();                         // and passed b
    complete(a);
    list.freeCompleted();
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ(list.maxCmdSn(), max0 + 2);           // a and b; the immediate one does not count
    EXPECT_EQ(list.immCount(), 0);
    EXPECT_EQ(list.head(), -1);
}

TEST_F(TaskListFixture, UnexecutedRequestsAdvanceExpCmdSnWhenFreed)
{
    list.initialize(nullptr, 5, 16);
    int nop = add(5);
    complete(nop);                  // a NOP-Out is never executed
    list.freeCompleted();
    EXPECT_EQ(list.expCmdSn(), 6u);
    EXPECT_EQ(list.maxCmdSn(), 5u + 16u);

    int imm = add(6, true);         // an immediate one never moves ExpCmdSN
    complete(imm);
    list.freeCompleted();
    EXPECT_EQ(list.expCmdSn(), 6u);
    EXPECT_EQ(list.maxCmdSn(), 5u + 16u);
}

// A finished task's ITT may be reused at once: only live tasks are found.
TEST_F(TaskListFixture, FinishedTasksNeverMatchTheirItt)
{
    list.initialize(nullptr, 1, 16);
    int first = add(1, false, 42);
    EXPECT_EQ(list.findByItt(42), first);
    int blocker = add(0, true, 9);          // keeps the ring from reclaiming
    (void)blocker;
    complete(first);
    EXPECT_EQ(list.findByItt(42), -1);
    int again = add(2, false, 42);
    EXPECT_EQ(list.findByItt(42), again);
    EXPECT_EQ(list.findByItt(43), -1);

    // Reused while the old task is still sending its response: the new one is found.
    list.at(again).m_state = ISCSI_TASK_SEND_SCSI_RSP;
    int newest = add(3, false, 42);
    EXPECT_EQ(list.findByItt(42), newest);
}

TEST_F(TaskListFixture, AbortFreesOnlyTheConnectionsTasks)
{
    list.initialize(nullptr, 1, 16);
    auto* mine = reinterpret_cast<iScsiConnection*>(0x1000);
    auto* other = reinterpret_cast<iScsiConnection*>(0x2000);
    int a = add(1);
    int b = add(2);
    int c = add(3);
    list.at(a).m_connection = mine;
    list.at(b).m_connection = other;
    list.at(c).m_connection = mine;
    uint32_t exp = list.expCmdSn();
    list.abortTasks(mine);
    EXPECT_EQ(chain(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(list.at(a).state(), ISCSI_TASK_UNUSED);
    EXPECT_EQ(list.begin(), b);             // a was reclaimed, c waits behind b
    EXPECT_EQ(list.expCmdSn(), exp);
    list.at(b).m_connection = nullptr;
}

TEST_F(TaskListFixture, AllocationClearsTheSlotsLastUse)
{
    list.initialize(nullptr, 1, 16);
    int s = add(1);
    iScsiTask& t = list.at(s);
    t.m_statSn = 1;
    t.m_scsiStatus = 2;
    t.setSense(5, 0x24, 0);
    t.m_refused = true;
    complete(s);
    list.freeCompleted();
    // Allocate around the ring until the same slot comes back.
    int again = -1;
    for (int i = 0; i < list.queueLength() && again != s; ++i) {
        again = add(2 + i);
        if (again != s) {
            complete(again);
            list.freeCompleted();
        }
    }
    ASSERT_EQ(again, s);
    EXPECT_EQ(t.state(), ISCSI_TASK_CREATED);
    EXPECT_EQ(t.m_statSn, 0u);
    EXPECT_EQ(t.m_senseLength, 0);
    EXPECT_EQ(t.m_sense[0], 0);
    EXPECT_FALSE(t.m_refused);
}

} // namespace
