// The control listener in this process: clients are greeted and served, and stop() ends every client,
// also while new clients keep connecting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "confvariables.h"
#include "server.h"
#include "telnetlistener.h"

namespace {

// Gives back a connected descriptor that the caller must close, or -1 after closing the socket
// itself, so a failed connect leaves nothing open.
int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the text has arrived, the peer closed or 5 s passed.
std::string readUntil(int fd, const std::string& text, bool* closed = nullptr)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The text is looked for before each wait, so text that came with the last receive ends the
    // loop at once. poll() waits at most 100 ms at a time, which keeps the 5 s limit in force on a
    // silent connection.
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // Set at the peer's close or a receive error but left alone on a timeout, so the
            // caller must start it as false.
            if (closed)
                *closed = true;
            break;
        }
        out.append(buffer, size_t(n));
    }
    return out;
}

TEST(ControlListener, ServesClientsAndStopsThemAll)
{
    ConfVariables::instance().reset();
    iScsiServer server("unused.conf");
    auto* listener = new TelnetListener(&server, 0);
    ASSERT_TRUE(listener->waitListening(5000));
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) {
        int fd = connectTo(listener->boundPort());
        ASSERT_GE(fd, 0);
        // Reading the banner to its end keeps it out of the logon reply, which is compared as a
        // whole below.
        EXPECT_NE(readUntil(fd, "more info.\r\n\r\n").find("Type a command"), std::string::npos);
        clients.push_back(fd);
    }
    // Loopback with empty credentials may log on.
    ASSERT_EQ(send(clients[0], "logon\n", 6, MSG_NOSIGNAL), 6);
    EXPECT_EQ(readUntil(clients[0], "\r\n\r\n\r\n"), "200 Completed.\r\n\r\n\r\n");
    EXPECT_EQ(listener->clientCount(), 5);
    EXPECT_TRUE(listener->stop());
    EXPECT_EQ(listener->clientCount(), 0);
    for (int fd : clients) {
        bool closed = false;
        // This text is not expected, so the read goes on until the close; if stop() left a client
        // open, closed would still be false after 5 s.
        readUntil(fd, "never", &closed);
        EXPECT_TRUE(closed);
        close(fd);
    }
    delete listener;
}

TEST(ControlListener, StopWhileClientsKeepConnecting)
{
    iScsiServer server("unused.conf");
    auto* listener = new TelnetListener(&server, 0);
    ASSERT_TRUE(listener->waitListening(5000));
    const int port = listener->boundPort();
    std::atomic<bool> done{false};
    std::thread connector([&] {
        std::vector<int> fds;
        // The descriptors stay open until the loop ends, so it is stop() that must end these
        // clients. A refused connect, as after the listener has gone, ends the loop early.
        for (int i = 0; i < 300 && !done.load(); ++i) {
            int fd = connectTo(port);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
        for (int fd : fds)
            close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(listener->stop());
    // Set only after stop() has returned, so that connects can go on while it runs.
    done = true;
    connector.join();
    EXPECT_EQ(listener->clientCount(), 0);
    delete listener;
}

}  // namespace
