// Reply framing: status lines, pairs, message block, CR LF on the wire, and the logon test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <optional>
#include <string>

#include "controlconnection.h"
#include "list.h"

namespace {

TEST(ControlReply, BareReplyEndsWithTwoEmptyLines)
{
    List none;
    EXPECT_EQ(buildReply(0, none, ""), "200 Completed.\n\n\n");
    // A null message gives the same reply as an empty one, and toWire() turns each LF into CR LF.
    EXPECT_EQ(toWire(buildReply(0, none, nullptr)), "200 Completed.\r\n\r\n\r\n");
}

TEST(ControlReply, StatusLinesByResult)
{
    List none;
    EXPECT_EQ(buildReply(1, none, "m"), "103 Syntax error(s) in the command.\n\nm\n\n");
    // The message's own line feeds at the end are taken off before the framing adds its own:
    // "m\n\n" ends the reply just as the plain "m" above does.
    EXPECT_EQ(buildReply(2, none, "m\n\n"), "104 Command rejected by the server.\n\nm\n\n");
    EXPECT_EQ(buildReply(3, none, ""), "105 Command failed because of an unknown reason.\n\n\n");
}

TEST(ControlReply, ValuesCannotBreakTheFraming)
{
    List pairs;
    pairs.insert(new NameValue("DeviceName", "a\r\nb"));
    pairs.insert(new NameValue("Other", "x\ny"));
    // CR and LF are removed inside values, so "a\r\nb" becomes "ab" and each pair stays on one
    // line. An empty line therefore still marks the end of the pairs.
    EXPECT_EQ(buildReply(0, pairs, "line\r\n"), "200 Completed.\nDeviceName=\"ab\"\nOther=\"xy\"\n\nline\n\n");
}

TEST(ControlReply, LargeListIsNotCut)
{
    List pairs;
    for (int i = 0; i < 5000; ++i)
        pairs.insert(new NameValue("DeviceName", ("RamDrive" + std::to_string(i)).c_str()));
    std::string reply = buildReply(0, pairs, "");
    EXPECT_GT(reply.size(), 65536u);
    // The last pair must be followed directly by the two empty lines, which shows that the end of
    // a reply above 64 KB is complete.
    EXPECT_NE(reply.find("DeviceName=\"RamDrive4999\"\n\n\n"), std::string::npos);
}

sockaddr_in peerAt(const char* address)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer.sin_addr);
    return peer;
}

TEST(ControlLogon, EmptyCredentialsOnlyForTheLocalOperator)
{
    constexpr uint32_t kService = 1000;     // the service's own user
    constexpr std::optional<uint32_t> kUnknown;
    using R = ControlLogon;
    struct Case {
        const char *user, *password, *login, *configured, *peer;
        std::optional<uint32_t> peerUser;
        ControlLogon result;
    } cases[] = {
        // No credentials configured: a loopback peer of root or of the service's user only.
        {"", "", "", "", "127.0.0.1", 0u, R::Accepted},
        {"", "", "", "", "127.5.0.1", kService, R::Accepted},
        {"", "", "", "", "127.0.0.1", 65534u, R::NotLocalOperator},
        {"", "", "", "", "127.0.0.1", kUnknown, R::NotLocalOperator},
        {"", "", "", "", "10.0.0.5", 0u, R::NotLocalOperator},
        {"a", "", "", "", "127.0.0.1", 0u, R::WrongCredentials},
        // Configured credentials decide, from anywhere and for any user.
        {"admin", "pw", "admin", "pw", "10.0.0.5", kUnknown, R::Accepted},
        {"admin", "pw", "admin", "pw", "127.0.0.1", 65534u, R::Accepted},
        {"admin", "PW", "admin", "pw", "127.0.0.1", 0u, R::WrongCredentials},
        {"Admin", "pw", "admin", "pw", "127.0.0.1", 0u, R::WrongCredentials},
        {"", "", "admin", "pw", "127.0.0.1", 0u, R::WrongCredentials},
        {"", "pw", "", "pw", "10.0.0.5", kUnknown, R::Accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + " vs " + c.login + "/" + c.configured + " from " +
                     c.peer + " user " + (c.peerUser ? std::to_string(*c.peerUser) : "unknown"));
        EXPECT_EQ(checkControlLogon(c.user, c.password, c.login, c.configured, peerAt(c.peer), c.peerUser, kService),
                  c.result);
    }
}

}  // namespace
