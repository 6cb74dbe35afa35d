// The control protocol against the real service: banner, line editing, framing, fixed replies.
#include <gtest/gtest.h>

#include <string>

#include "control_support.h"

namespace vantrell::test {
namespace {

using namespace std::chrono_literals;

// The leading escape sequence is the ANSI clear-screen code.
const char kBanner[] =
    "\x1b[2JVantrell  iSCSI Target  Version 2.3.0 (Build 0x20040809, Linux)\r\n\r\n"
    "Type a command or 'help' for more info.\r\n\r\n";
const char kNeedLogon[] =
    "102 Authorization required.\r\n\r\nYou are not an authenticated user. Log in first please.\r\n\r\n";
// A reply with no message: the status line, the blank separator line and one more line end.
const char kBare[] = "200 Completed.\r\n\r\n\r\n";
const char kTooLong[] = "100 Command too long.\r\n\r\nCommand may not exceed 511 bytes.\r\n\r\n";

// One service process is shared by the whole suite, so a case must leave it running and put back
// any process-wide setting it changes.
class ControlProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new TempFolder();
        service = new ServiceProcess(*folder);
        ASSERT_TRUE(service->start(controlOptions(controlConfig()))) << service->log();
    }
    static void TearDownTestSuite()
    {
        // The stop is checked while the process object still exists, and the service is deleted
        // before the folder it was constructed with.
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
        delete service;
        delete folder;
        service = nullptr;
        folder = nullptr;
    }
    static TempFolder* folder;
    static ServiceProcess* service;
};

TempFolder* ControlProtocol::folder = nullptr;
ServiceProcess* ControlProtocol::service = nullptr;

TEST_F(ControlProtocol, BannerBytes)
{
    ControlClient client;
    // Plain connect is used because openControl would already consume the banner.
    ASSERT_TRUE(client.connect(service->controlPort()));
    // The banner may arrive in pieces, so up to 50 reads of 100 ms are joined until its length is
    // reached; sizeof minus 1 leaves out the terminating NUL.
    std::string banner;
    for (int i = 0; i < 50 && banner.size() < sizeof kBanner - 1; ++i)
        banner += client.readFor(100ms);
    EXPECT_EQ(banner, kBanner);
}

TEST_F(ControlProtocol, EmptyBlankAndCommentLinesGetNoReply)
{
    ControlClient client;
    ASSERT_TRUE(openControl(client, *service));
    client.sendRaw("\n   \n\t\n# only a comment\n  # indented comment\r\n");
    EXPECT_EQ(client.readFor(500ms), "");
    // The connection still answers.
    EXPECT_EQ(client.command("help").status, 200);
}

TEST_F(ControlProtocol, CommandsBeforeLogon)
{
    ControlClient client;
    ASSERT_TRUE(openControl(client, *service));
    // The whole reply is compared, so a command that ran, or was rejected for its arguments
    // instead, would show up. A shutdown that got through would also end the service for the later
    // cases.
    for (const char* line : {"list", "add RamDrive5 -size:8", "remove 1", "statistics", "set Echo = yes",
                             "get Port", "getlog", "shutdown", "allow -chapLocalSecret:123456789012"}) {
        ControlReply reply = client.command(line);
        EXPECT_EQ(reply.raw, kNeedLogon) << line;
    }
    ControlReply help = client.command("help");
    EXPECT_EQ(help.status, 200);
    EXPECT_EQ(help.message.front(), "Following commands are supported:");
    EXPECT_EQ(help.message.back(), "   Shuts the server down.");
    // The service is still up: nothing of the above ran.
    EXPECT_TRUE(service->running());
    // logoff, like help, is accepted without a logon.
    EXPECT_EQ(client.command("logoff").raw, kBare);
}

TEST_F(ControlProtocol, UnknownWordsGetTheHelpText)
{
    ControlClient client;
    ASSERT_TRUE(logOn(client, *service));
    // Command words are case-sensitive, so "LIST" and "Help" are unknown. A quoted empty word
    // counts as a command and gets a reply, unlike a blank line.
    for (const char* line : {"LIST", "Help", "frobnicate", "-x:1", "\"\""}) {
        ControlReply reply = client.command(line);
        EXPECT_EQ(reply.statusLine, "101 An unknown command.") << line;
        ASSERT_FALSE(reply.message.empty()) << line;
        EXPECT_EQ(reply.message.front(), "Following commands are supported:") << line;
        // Adding or removing a line of the help text changes this count.
        EXPECT_EQ(reply.message.size(), 36u) << line;
    }
}

TEST_F(ControlProtocol, LogonAliasesAndBareReply)
{
    ControlClient client;
    ASSERT_TRUE(openControl(client, *service));
    EXPECT_EQ(client.command("login").raw, kBare);
    // The second logon is refused but the connection stays usable, as the following bye shows.
    EXPECT_EQ(client.command("logon").raw,
              "104 Command rejected by the server.\r\n\r\nYou are authenticated already.\r\n\r\n");
    EXPECT_EQ(client.command("bye").raw, kBare);
    // The send side is shut after a logout: the connection ends when the client closes.
    EXPECT_TRUE(client.waitClosed(5s));
}

TEST_F(ControlProtocol, ByteAtATimeWithBackspaceAndCrLf)
{
    ControlClient client;
    ASSERT_TRUE(logOn(client, *service));
    // The backspace takes back the x: "lix", then "li", then "list". CR LF must end one line only.
    for (char c : std::string("lix\bst\r\n"))
        client.sendRaw(std::string(1, c));
    ControlReply list = client.readReply();
    EXPECT_EQ(list.status, 200) << list.raw;
    // Backspace on an empty line removes nothing; other control bytes are dropped.
    client.sendRaw(std::string("\b\b\x01hel\x7fp\x1b\n"));
    // 0x7f is among the dropped bytes and does not erase: the line comes out as "help", where
    // erasing the l would have left "hep".
    ControlReply help = client.readReply();
    EXPECT_EQ(help.status, 200) << help.raw;
    EXPECT_EQ(help.message.front(), "Following commands are supported:");
}

TEST_F(ControlProtocol, LineOf511IsRunAnd512IsTooLong)
{
    ControlClient client;
    ASSERT_TRUE(logOn(client, *service));
    // 4 + 507 = 511 characters. The trailing spaces count towards the limit although they do not
    // change the command.
    std::string line511 = "help" + std::string(507, ' ');
    ASSERT_EQ(line511.size(), 511u);
    EXPECT_EQ(client.command(line511).status, 200);
    // One space more makes 512, which is refused although the command word itself is valid.
    std::string line512 = "help" + std::string(508, ' ');
    EXPECT_EQ(client.command(line512).raw, kTooLong);
    // An endless line gets one reply per line feed; the next line is a fresh one.
    client.sendRaw(std::string(5000, 'x'));
    // The line feed goes separately, after 5000 characters that are already far over the limit. A
    // second error reply for the same line would be read as the answer to the help below and fail
    // its status check.
    client.sendRaw("\n");
    EXPECT_EQ(client.readReply().raw, kTooLong);
    EXPECT_EQ(client.command("help").status, 200);
}

TEST_F(ControlProtocol, EchoSendsTheLineBeforeTheReply)
{
    ControlClient client;
    ASSERT_TRUE(logOn(client, *service));
    ControlReply set = client.command("set Echo = yes");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.value("Name"), "Echo");
    EXPECT_EQ(set.value("Value"), "yes");
    // Sent and read raw because the echoed line comes ahead of the status line.
    client.sendRaw("get Echo\n");
    std::string echoed = client.readFor(300ms);
    // Only the beginning is compared. The echo ends in CR LF although the client sent a bare line
    // feed.
    EXPECT_EQ(echoed.rfind("get Echo\r\n200 Completed.\r\nName=\"Echo\"\r\nValue=\"yes\"\r\n", 0), 0u) << echoed;
    // Echo is process-wide: switch it off again for the other cases.
    client.sendRaw("set Echo = no\n");
    client.readFor(300ms);
    ControlClient other;
    ASSERT_TRUE(logOn(other, *service));
    // Asked over a second connection, so the answer does not depend on what is left unread on the
    // first.
    EXPECT_EQ(other.command("get Echo").value("Value"), "no");
}

}  // namespace
}  // namespace vantrell::test
