// The client's event loop on the toolkit's own loop: descriptors and ticks reach their owners, a watch
// ended from inside its own handler delivers nothing more, and a real connection logs on and lists
// against the fake service with nothing but the toolkit's loop running.
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/client/tests/fakeservice.h"
#include "console/dialogs/toolkiteventloop.h"
#include "console/model/connectionsnode.h"
#include "console/model/vantrelldoc.h"
#include "gui_test_main.h"

using namespace std::chrono_literals;

namespace vantrell::test {
namespace {

// Records what reached it; with unwatchOnEvent it ends its watch in the first event it gets.
class RecordingOwner : public CSocketEvents {
public:
    explicit RecordingOwner(CEventLoop& loop) : m_loop(loop) {}
    void OnSocketEvents(int fd, short revents) override {
        m_events.push_back(revents);
        // As a connection does: what is readable is read (else the descriptor stays ready), and
        // writing is watched only until the socket takes the bytes (a writable socket would keep
        // the toolkit's loop busy).
        if (m_unwatchOnEvent) {
            m_loop.Unwatch(fd);
            if (m_rewatchFd >= 0) m_loop.Watch(m_rewatchFd, POLLIN, this);
            m_rewatchFd = -1;
            return;
        }
        char buffer[64];
        if ((revents & POLLIN) != 0)
            while (::read(fd, buffer, sizeof buffer) > 0) ++m_reads;
        if ((revents & POLLOUT) != 0) m_loop.Watch(fd, POLLIN, this);
    }
    void OnTick(std::chrono::steady_clock::time_point) override { ++m_ticks; }

    CEventLoop& m_loop;
    std::vector<short> m_events;
    int m_ticks = 0;
    int m_reads = 0;
    bool m_unwatchOnEvent = false;
    int m_rewatchFd = -1;
};

class SocketPair {
public:
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, m_fds), 0); }
    ~SocketPair() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int operator[](int i) const { return m_fds[i]; }

private:
    int m_fds[2] = {-1, -1};
};

TEST(ToolkitEventLoopTest, ReadinessAndTicksReachTheOwnerOnlyWhileWatched) {
    CToolkitEventLoop loop(20ms);
    RecordingOwner owner(loop);
    SocketPair pair;
    loop.Watch(pair[0], POLLIN, &owner);
    pumpEvents();
    EXPECT_TRUE(owner.m_events.empty()) << "nothing to read yet";
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    ASSERT_TRUE(pumpUntil([&] { return !owner.m_events.empty() && owner.m_ticks >= 2; }));
    EXPECT_NE(owner.m_events[0] & POLLIN, 0);

    EXPECT_EQ(owner.m_reads, 1);

    // Watching for writing as well replaces the watch; the owner then watches reading only again.
    owner.m_events.clear();
    loop.Watch(pair[0], POLLIN | POLLOUT, &owner);
    ASSERT_TRUE(pumpUntil([&] { return !owner.m_events.empty(); }));
    EXPECT_NE(owner.m_events[0] & POLLOUT, 0);

    loop.Unwatch(pair[0]);
    EXPECT_TRUE(loop.Empty());
    owner.m_events.clear();
    int ticks = owner.m_ticks;
    ASSERT_EQ(::write(pair[1], "y", 1), 1);
    for (int i = 0; i < 5; ++i) pumpEvents();
    EXPECT_TRUE(owner.m_events.empty());
    EXPECT_EQ(owner.m_ticks, ticks);
}

TEST(ToolkitEventLoopTest, AWatchEndedInsideItsOwnHandlerDeliversNothingMore) {
    CToolkitEventLoop loop(20ms);
    RecordingOwner owner(loop);
    owner.m_unwatchOnEvent = true;
    SocketPair pair, other;
    // Readable and writable at once: the toolkit reports both in one dispatch.
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    ASSERT_EQ(::write(other[1], "x", 1), 1);
    owner.m_rewatchFd = other[0];
    loop.Watch(pair[0], POLLIN | POLLOUT, &owner);
    ASSERT_TRUE(pumpUntil([&] { return owner.m_events.size() >= 2; }));
    // The first event of the pair ended its watch; the second came from the new watch of other.
    for (int i = 0; i < 5; ++i) pumpEvents();
    EXPECT_EQ(owner.m_events.size(), 2u);
    loop.Unwatch(other[0]);
}

TEST(ToolkitEventLoopTest, AConnectionLogsOnAndListsOnTheToolkitsLoop) {
    CPollLoop unused;
    console_test::FakeFrame frame(unused);
    CToolkitEventLoop loop;
    console_test::ScopedClientEnvironment environment(&frame, &loop);
    console_test::FakeService service;
    ASSERT_TRUE(service.Listening());
    service.m_script["list -rescan:0"] =
        "200 Completed.\r\n"
        "DeviceName=\"RamDrive1\"\r\nDeviceType=\"RAM disk\"\r\nDeviceId=\"0x10\"\r\nTargetName=\"iqn.a:ram\"\r\n"
        "\r\n\r\n";
    CVantrellDoc doc;
    doc.GetComputerNode()->Load(pugi::xml_node());
    auto* folder = static_cast<CConnectionsNode*>(doc.GetComputerNode()->m_children.at(0).Get());
    CServerConnection* connection = folder->AddConnection("127.0.0.1", service.Port(), true);

    ASSERT_EQ(connection->Login(false), 3);
    ASSERT_TRUE(pumpUntil([&] {
        service.Serve();
        return connection->IsLoggedOn() && connection->m_children.size() == 1 && service.m_lines.size() >= 3 &&
               connection->State() == stateReady;
    }, 20s)) << service.Received();
    EXPECT_EQ(service.Received(), "login\nlist -rescan:0\nstatistics 0x10\n");

    // The service's close reaches the connection through the toolkit's loop too.
    service.CloseClient();
    ASSERT_TRUE(pumpUntil([&] { return connection->State() == stateClosed; }, 20s));
    EXPECT_TRUE(loop.Empty());
}

}  // namespace
}  // namespace vantrell::test
