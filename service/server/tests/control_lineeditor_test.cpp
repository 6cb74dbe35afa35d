// The control client's line editor byte by byte, and a connection without a listener on a socket pair:
// lines that cross receives, the too-long answer and the end of run() at the client's close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "confvariables.h"
#include "controlconnection.h"
#include "controllineeditor.h"
#include "server.h"

namespace {

const char kTooLongMark[] = "<too long>";

// Feeds the bytes; every ended line, and a mark for every too-long line.
std::vector<std::string> edit(const std::string& bytes)
{
    ControlLineEditor editor;
    std::vector<std::string> out;
    for (char c : bytes) {
        switch (editor.feed(c)) {
        case ControlLineEditor::Result::Line:
            out.push_back(editor.line());
            break;
        case ControlLineEditor::Result::TooLong:
            out.push_back(kTooLongMark);
            break;
        case ControlLineEditor::Result::None:
            break;
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(ControlLineEditor, Table)
{
    const std::string x511(511, 'x');
    const std::string x512(512, 'x');
    const struct {
        const char* what;
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"empty line", "\n", {""}},
        {"no LF: nothing ends", "list", {}},
        {"two lines in one piece", "list\nhelp\n", {"list", "help"}},
        {"NUL and other controls are dropped, not kept", std::string("a\0b\tc\rd\x1b\x7f\n", 11), {"abcd"}},
        {"bytes of 128 and above are kept", "get \xc3\xa9\xff\n", {"get \xc3\xa9\xff"}},
        {"backspace on an empty line removes nothing", "\b\b\bab\n", {"ab"}},
        {"backspaces take back kept bytes, not dropped ones", "ab\r\b\bc\n", {"c"}},
        {"511 bytes are a line", x511 + "\n", {x511}},
        {"511 bytes with CR LF are a line", x511 + "\r\n", {x511}},
        {"controls after 511 bytes do not fill the line", x511 + "\r\t\x01\n", {x511}},
        {"a backspace at 511 makes room again", x511 + "\by\n", {x511.substr(0, 510) + "y"}},
        {"512 bytes are too long", x512 + "\n", {kTooLongMark}},
        {"a backspace at 512 does not bring it back", x512 + "\b\n", {kTooLongMark}},
        {"everything up to the LF of a long line is dropped", x512 + "abc\b\b\r\n", {kTooLongMark}},
        {"the line after a long one starts empty", x512 + "zz\nlist\n", {kTooLongMark, "list"}},
        {"one answer per long line", std::string(2000, 'y') + "\n" + x512 + "\n", {kTooLongMark, kTooLongMark}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edit(c.bytes), c.lines) << c.what;
}

TEST(ControlLineEditor, LineStaysUntilTheNextByte)
{
    ControlLineEditor editor;
    for (char c : std::string("abc"))
        editor.feed(c);
    ASSERT_EQ(editor.feed('\n'), ControlLineEditor::Result::Line);
    EXPECT_STREQ(editor.line(), "abc");
    EXPECT_EQ(editor.length(), 0u);
    // A shorter next line is ended on its own, not with the rest of the previous one.
    editor.feed('z');
    ASSERT_EQ(editor.feed('\n'), ControlLineEditor::Result::Line);
    EXPECT_STREQ(editor.line(), "z");
}

// Reads until the peer closes or 5 s pass.
std::string readAll(int fd)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

sockaddr_in loopbackPeer()
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return peer;
}

const char kBanner[] =
    "\x1b[2JVantrell  iSCSI Target  Version 2.3.0 (Build 0x20040809, Linux)\r\n\r\n"
    "Type a command or 'help' for more info.\r\n\r\n";
const char kBare[] = "200 Completed.\r\n\r\n\r\n";
const char kTooLong[] = "100 Command too long.\r\n\r\nCommand may not exceed 511 bytes.\r\n\r\n";
const char kNotFound[] = "104 Command rejected by the server.\r\n\r\nVariable 'Nothing' not found.\r\n\r\n";

// The client's bytes in pieces with pauses, so lines cross the connection's receives.
TEST(ControlConnectionWithoutListener, LinesAcrossReceivesAndEndAtClose)
{
    ConfVariables::instance().reset();
    iScsiServer server("unused.conf");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* connection = new ControlConnection(server, fds[0], loopbackPeer());
    std::thread runner([connection] { connection->run(); });

    // A 600-byte line sent as 500 + 100, then "logon" split in the middle, then "get" after the logon
    // (no configuration document: not found) in two pieces.
    const std::vector<std::string> pieces = {std::string(500, 'q'), std::string(100, 'q') + "\nlo", "gon\r",
                                             "\nget Noth", "ing\n"};
    for (const std::string& piece : pieces) {
        ASSERT_EQ(send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shutdown(fds[1], SHUT_WR);
    runner.join();      // run() ends at the client's close
    delete connection;  // closes its end
    std::string replies = readAll(fds[1]);
    close(fds[1]);
    EXPECT_EQ(replies, std::string(kBanner) + kTooLong + kBare + kNotFound);
}

TEST(ControlConnectionWithoutListener, EchoSendsEveryByteAndTheReplyAfterIt)
{
    ConfVariables::instance().reset();
    ConfVariables::instance().echo = true;
    iScsiServer server("unused.conf");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* connection = new ControlConnection(server, fds[0], loopbackPeer());
    // The dropped bytes come back too; an LF comes back as CR LF, before the line's reply.
    const std::string input = std::string("byx\x01\be\n", 7);
    ASSERT_EQ(send(fds[1], input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    shutdown(fds[1], SHUT_WR);
    connection->run();
    delete connection;
    ConfVariables::instance().reset();
    std::string replies = readAll(fds[1]);
    close(fds[1]);
    EXPECT_EQ(replies, std::string(kBanner) + "byx\x01\be\r\n" + kBare);
}

}  // namespace
