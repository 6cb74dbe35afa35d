// The connection state machine driven event by event on a connection whose threads are not running,
// and the control PDUs the 'send' pass puts on its socket.
#include "connection.h"
#include "log.h"
#include "server.h"
#include "session.h"
#include "task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ConnectionTestAccess {
    static void setSocket(iScsiConnection& c, int fd) { c.m_socket = fd; }
    static void setState(iScsiConnection& c, uint32_t s) { c.m_state = s; }
};

namespace {

struct ConnectionFixture : ::testing::Test {
    iScsiServer server{""};
    iScsiSession* session = new iScsiSession(&server);
    iScsiConnection* connection = new iScsiConnection(&server);
    int peer = -1;

    ConnectionFixture()
    {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ConnectionTestAccess::setSocket(*connection, fds[0]);
        peer = fds[1];
        connection->setSession(session);
        LockGuard guard(session->lock());
        session->tasks().initialize(session, 1, 64);
    }
    ~ConnectionFixture() override
    {
        connection->setSession(nullptr);
        delete connection;      // closes its end of the pair
        delete session;
        close(peer);
    }

    void feed(std::initializer_list<uint32_t> events)
    {
        for (uint32_t e : events)
            connection->doTransition(e);
    }

    // The headers waiting on the peer's end (nothing blocks: the pair is read without waiting).
    std::vector<Bhs> pending()
    {
        std::vector<Bhs> out;
        for (int i = 0; i < 100; ++i) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
                break;
            Bhs h;
            if (read(peer, h.bytes, Bhs::Size) != ssize_t(Bhs::Size))
                break;
            out.push_back(h);
        }
        return out;
    }
};

TEST_F(ConnectionFixture, LoginAndLogoutPaths)
{
    struct Step {
        uint32_t event;
        uint32_t expected;
    };
    const Step steps[] = {
        {CONN_EV_CONNECTED, CONN_XPT_UP},     {CONN_EV_LOGIN, CONN_IN_LOGIN},
        {CONN_EV_LOGIN_ACCEPT, CONN_LOGGED_IN}, {CONN_EV_LOGOUT, CONN_IN_LOGOUT},
        {CONN_EV_LOGOUT_ACCEPT, CONN_FREE},
    };
    for (const Step& s : steps) {
        connection->doTransition(s.event);
        EXPECT_EQ(connection->state(), s.expected) << connEventName(s.event);
    }
}

TEST_F(ConnectionFixture, RefusedLoginAndRefusedLogout)
{
    feed({CONN_EV_CONNECTED, CONN_EV_LOGIN, CONN_EV_LOGIN_REJECT});
    EXPECT_EQ(connection->state(), CONN_FREE);
    EXPECT_TRUE(connection->stopping()) << "T7 starts the shutdown";

    ConnectionTestAccess::setState(*connection, CONN_IN_LOGOUT);
    feed({CONN_EV_LOGOUT_REJECT});
    EXPECT_EQ(connection->state(), CONN_CLEANUP_WAIT);
    feed({CONN_EV_SHUTDOWN});
    EXPECT_EQ(connection->state(), CONN_FREE) << "T6 from CLEANUP_WAIT";
}

// Two stops of a logged-in connection: one Asynchronous Message (T11), then T12 changes nothing.
TEST_F(ConnectionFixture, TwoShutdownsSendOneAsyncMessage)
{
    feed({CONN_EV_CONNECTED, CONN_EV_LOGIN, CONN_EV_LOGIN_ACCEPT, CONN_EV_SHUTDOWN, CONN_EV_SHUTDOWN});
    EXPECT_EQ(connection->state(), CONN_LOGOUT_REQUESTED);
    EXPECT_TRUE(connection->send());
    std::vector<Bhs> sent = pending();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode(), ISCSI_OP_ASYNC_MSG);
    EXPECT_EQ(sent[0].itt(), 0xffffffffu);
    EXPECT_EQ(sent[0].u8(36), 1);
    EXPECT_EQ(sent[0].u16(38), 0);
    EXPECT_EQ(sent[0].u16(40), 0);
    EXPECT_EQ(sent[0].u16(42), 5);
    EXPECT_EQ(sent[0].statSn(), 0u);
    EXPECT_EQ(sent[0].expCmdSn(), 1u);
    EXPECT_EQ(sent[0].maxCmdSn(), 64u);
    EXPECT_EQ(connection->nextStatSn(), 1u);
    EXPECT_TRUE(connection->send());
    EXPECT_TRUE(pending().empty());
}

// A Logout that arrives while the logout-request timer fires wins: the timer does not end the logout.
TEST_F(ConnectionFixture, LogoutRacingTheLogoutRequestTimer)
{
    feed({CONN_EV_CONNECTED, CONN_EV_LOGIN, CONN_EV_LOGIN_ACCEPT, CONN_EV_SHUTDOWN, CONN_EV_LOGOUT});
    EXPECT_EQ(connection->state(), CONN_IN_LOGOUT);
    connection->logoutReqTimeout();
    EXPECT_EQ(connection->state(), CONN_IN_LOGOUT);

    // Without a Logout the timer sets FREE directly.
    ConnectionTestAccess::setState(*connection, CONN_LOGOUT_REQUESTED);
    connection->logoutReqTimeout();
    EXPECT_EQ(connection->state(), CONN_FREE);
}

// Pairs that a stop or the timer produce from outside are ignored, not fatal.
TEST_F(ConnectionFixture, RacyPairsAreIgnored)
{
    struct Case {
        uint32_t state;
        uint32_t event;
    };
    const Case cases[] = {
        {CONN_IN_LOGOUT, CONN_EV_SHUTDOWN},  {CONN_FREE, CONN_EV_LOGIN_ACCEPT}, {CONN_FREE, CONN_EV_LOGIN_REJECT},
        {CONN_FREE, CONN_EV_LOGOUT},         {CONN_FREE, CONN_EV_LOGOUT_ACCEPT}, {CONN_FREE, CONN_EV_LOGIN},
    };
    for (const Case& c : cases) {
        ConnectionTestAccess::setState(*connection, c.state);
        connection->doTransition(c.event);
        EXPECT_EQ(connection->state(), c.state) << connEventName(c.event);
    }
}

// With the descriptors exhausted a connection gets no events or timers: it is taken down at once, with its
// session, instead of living on without threads.
// The log lines of a test (through the log's debugger output), to look for failed assertions.
struct AssertionWatch {
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(const char* line, size_t length)
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().emplace_back(line, length);
    }
    AssertionWatch()
    {
        lines().clear();
        setLogDebuggerSink(&AssertionWatch::sink);
    }
    ~AssertionWatch() { setLogDebuggerSink(nullptr); }
    static size_t count(const char* text)
    {
        std::lock_guard<std::mutex> guard(lock());
        size_t n = 0;
        for (const auto& l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
};

Bhs loginPdu(uint32_t itt)
{
    Bhs pdu;
    pdu.clear();
    pdu.setOpcode(ISCSI_OP_LOGIN_REQ);
    pdu.bytes[0] |= 0x40;       // immediate
    pdu.setItt(itt);
    return pdu;
}

// A Login request that reaches its task after the connection has left the login (the login was refused
// on another thread meanwhile) is dropped, and its new task finished.
TEST_F(ConnectionFixture, APduForAConnectionThatHasEndedIsDropped)
{
    AssertionWatch watch;
    feed({CONN_EV_CONNECTED, CONN_EV_LOGIN, CONN_EV_LOGIN_REJECT});
    ASSERT_EQ(connection->state(), CONN_FREE);
    connection->handlePdu(loginPdu(0x9));
    EXPECT_EQ(watch.count("assertion failed"), 0u);
    EXPECT_EQ(watch.count("the connection is ending"), 1u);
    LockGuard guard(session->lock());
    EXPECT_LT(session->tasks().findByItt(0x9), 0) << "the task is finished";
}

// A Login request that waits for its login task (busy on the 'exec' thread) while that task finishes is
// dropped: a finished task takes nothing more. (When the request comes after the task has finished, it
// starts a new task, which the login code refuses; no order of the two ends in a failed assertion.)
TEST_F(ConnectionFixture, APduWhoseTaskFinishesWhileItWaitsIsDropped)
{
    AssertionWatch watch;
    feed({CONN_EV_CONNECTED, CONN_EV_LOGIN});
    iScsiTask* task;
    {
        LockGuard guard(session->lock());
        const int slot = session->tasks().allocateTask(1, true, 0x7);
        ASSERT_GE(slot, 0);
        task = &session->tasks().at(slot);
        task->m_connection = connection;
    }
    task->setState(ISCSI_TASK_EXEC_LOGIN);
    std::thread reception([this] { connection->handlePdu(loginPdu(0x7)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    task->setState(ISCSI_TASK_COMPLETED);
    reception.join();
    EXPECT_EQ(watch.count("assertion failed"), 0u);
    EXPECT_EQ(task->state(), uint32_t(ISCSI_TASK_COMPLETED)) << "the finished task is left alone";
}

// The refusal of a Login request with another ITT, sent after the login itself has passed to full feature
// phase on the 'exec' thread, ends the connection; the login's reject event would be a forbidden
// transition in full feature phase, a bug check that ends the process.
TEST_F(ConnectionFixture, ARefusalSentAfterTheLoginCompletedEndsTheConnection)
{
    setBugCheckExit([](int) { std::abort(); });
    feed({CONN_EV_CONNECTED, CONN_EV_LOGIN, CONN_EV_LOGIN_ACCEPT});
    iScsiTask* task;
    {
        LockGuard guard(session->lock());
        const int slot = session->tasks().allocateTask(1, true, 0x5);
        ASSERT_GE(slot, 0);
        task = &session->tasks().at(slot);
        task->m_connection = connection;
        task->m_statusClass = 2;
        task->m_state = ISCSI_TASK_SEND_LOGIN_RSP;
    }
    task->sendComplete();
    setBugCheckExit(nullptr);
    EXPECT_EQ(task->state(), uint32_t(ISCSI_TASK_COMPLETED));
    EXPECT_EQ(connection->state(), CONN_LOGGED_IN);
    EXPECT_TRUE(connection->stopping()) << "the connection ends";
}

TEST(ConnectionStart, WithoutKernelObjectsTheConnectionEndsAtOnce)
{
    iScsiServer server("");
    // One ordinary construction first: the sanitizers' type checks need descriptors the first time.
    delete new iScsiConnection(&server);
    server.liveCount().add(1);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int lowest = fcntl(0, F_DUPFD, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    iScsiConnection* connection = new iScsiConnection(&server);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    server.addConnection(connection);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    connection->start(fds[0], peer);        // owns fds[0] from here

    EXPECT_TRUE(server.liveCount().wait(5000)) << "a connection or session outlived the start";
    char byte;
    EXPECT_EQ(read(fds[1], &byte, 1), 0) << "the socket is closed";
    close(fds[1]);
}

// Any other forbidden pair is a programming error: the line, then the process ends as a bug check.
TEST(ConnectionDeathTest, ForbiddenPairEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t state;
        uint32_t event;
    };
    const Case cases[] = {{CONN_LOGGED_IN, CONN_EV_CONNECTED}, {CONN_IN_LOGIN, CONN_EV_LOGIN},
                          {CONN_XPT_UP, CONN_EV_LOGOUT_ACCEPT}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                iScsiServer server("");
                iScsiConnection connection(&server);
                ConnectionTestAccess::setState(connection, c.state);
                connection.doTransition(c.event);
            },
            ::testing::ExitedWithCode(kBugCheckExitCode),
            std::string("Forbidden transition: event - ") + connEventName(c.event));
    }
}

} // namespace
