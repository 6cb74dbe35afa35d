// The session's execution pass: tasks run in CmdSN order, immediate ones ahead of the window, and
// ExpCmdSN moves past what ran or needed no execution. The tasks have no device, so a SCSI task "runs" by
// being answered at once (its state becomes SEND_SCSI_RSP); no thread is started.
#include "connection.h"
#include "server.h"
#include "session.h"

#include <gtest/gtest.h>

namespace {

struct ExecFixture : ::testing::Test {
    iScsiServer server{""};
    iScsiSession* session = new iScsiSession(&server);
    iScsiConnection* connection = new iScsiConnection(&server);

    ExecFixture()
    {
        connection->setSession(session);
        LockGuard guard(session->lock());
        session->tasks().initialize(session, 10, 16);
    }
    ~ExecFixture() override
    {
        {
            LockGuard guard(session->lock());
            session->tasks().abortTasks(connection);
        }
        connection->setSession(nullptr);
        delete connection;
        delete session;
    }

    iScsiTask& task(uint32_t cmdSn, uint32_t state, bool immediate = false)
    {
        LockGuard guard(session->lock());
        int slot = session->tasks().allocateTask(cmdSn, immediate, 0x100 + cmdSn);
        iScsiTask& t = session->tasks().at(slot);
        t.m_connection = connection;
        t.m_state = state;
        return t;
    }
    bool ran(const iScsiTask& t) const { return t.state() == ISCSI_TASK_SEND_SCSI_RSP; }
    uint32_t expCmdSn()
    {
        LockGuard guard(session->lock());
        return session->tasks().expCmdSn();
    }
};

TEST_F(ExecFixture, ALaterReadyTaskWaitsForTheOneInTurn)
{
    iScsiTask& first = task(10, ISCSI_TASK_WAIT_4_SOLICITED);   // still receiving data
    iScsiTask& second = task(11, ISCSI_TASK_EXEC_SCSI);
    session->execute();
    EXPECT_FALSE(ran(second));
    EXPECT_EQ(expCmdSn(), 10u);

    first.m_state = ISCSI_TASK_EXEC_SCSI;
    session->execute();
    EXPECT_TRUE(ran(first));
    EXPECT_TRUE(ran(second));
    EXPECT_EQ(expCmdSn(), 12u);
}

TEST_F(ExecFixture, AGapInCmdSnStopsThePass)
{
    iScsiTask& a = task(10, ISCSI_TASK_EXEC_SCSI);
    iScsiTask& c = task(12, ISCSI_TASK_EXEC_SCSI);      // 11 has not arrived
    session->execute();
    EXPECT_TRUE(ran(a));
    EXPECT_FALSE(ran(c));
    EXPECT_EQ(expCmdSn(), 11u);
}

TEST_F(ExecFixture, ImmediateTasksRunAheadButNotPastAWaitingTask)
{
    iScsiTask& imm = task(15, ISCSI_TASK_EXEC_SCSI, true);  // ahead of the window
    session->execute();
    EXPECT_TRUE(ran(imm));
    EXPECT_EQ(expCmdSn(), 10u) << "an immediate task does not move ExpCmdSN";

    iScsiTask& waiting = task(10, ISCSI_TASK_WAIT_4_UNSOLICITED);
    iScsiTask& imm2 = task(10, ISCSI_TASK_EXEC_SCSI, true);
    session->execute();
    EXPECT_FALSE(ran(imm2)) << "it waits behind an earlier task of the chain";
    waiting.m_state = ISCSI_TASK_EXEC_SCSI;
    session->execute();
    EXPECT_TRUE(ran(waiting));
    EXPECT_TRUE(ran(imm2));
}

TEST_F(ExecFixture, AnsweredRequestsInTurnMoveExpCmdSn)
{
    task(10, ISCSI_TASK_SEND_NOP_IN);       // needs no execution
    task(11, ISCSI_TASK_COMPLETED);
    iScsiTask& scsi = task(12, ISCSI_TASK_EXEC_SCSI);
    session->execute();
    EXPECT_TRUE(ran(scsi));
    EXPECT_EQ(expCmdSn(), 13u);
}

TEST_F(ExecFixture, AWaitingLoginDoesNotHoldBackTheOthers)
{
    task(10, ISCSI_TASK_IN_LOGIN, true);
    iScsiTask& other = task(10, ISCSI_TASK_EXEC_SCSI, true);
    session->execute();
    EXPECT_TRUE(ran(other));
}

// Reception ends with a Logout request: a write still waiting for data before it would never finish, so
// the Logout does not wait for it.
TEST_F(ExecFixture, ALogoutDoesNotWaitBehindTasksThatWaitForData)
{
    iScsiTask& write = task(10, ISCSI_TASK_WAIT_4_UNSOLICITED);
    iScsiTask& logout = task(11, ISCSI_TASK_EXEC_LOGOUT, true);
    session->execute();
    EXPECT_EQ(logout.state(), ISCSI_TASK_SEND_LOGOUT_RSP);
    EXPECT_EQ(write.state(), ISCSI_TASK_WAIT_4_UNSOLICITED);
    EXPECT_EQ(expCmdSn(), 10u);
}

} // namespace
