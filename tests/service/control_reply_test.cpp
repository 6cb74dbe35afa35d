/*
 * Checks parseControlReply on literal replies, without a service or a socket.
 */
#include "control_client.h"

#include <gtest/gtest.h>

using vantrell::test::parseControlReply;

TEST(ControlReplyParse, StatusPairsAndMessage)
{
    auto r = parseControlReply("200 Completed.\r\nDeviceName=\"a b\"\r\nDeviceId=\"0x1\"\r\n\r\nline one\r\nline two\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.statusLine, "200 Completed.");
    ASSERT_EQ(r.pairs.size(), 2u);
    EXPECT_EQ(r.value("DeviceName"), "a b");
    EXPECT_EQ(r.value("DeviceId"), "0x1");
    EXPECT_EQ(r.message, (std::vector<std::string>{"line one", "line two"}));
}

// The two empty lines back to back end the pairs and the message, both without content.
TEST(ControlReplyParse, BareReplyHasNeitherPairsNorMessage)
{
    auto r = parseControlReply("200 Completed.\r\n\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_TRUE(r.message.empty());
}

// Only the first equals sign separates name and value; a later one belongs to the value.
TEST(ControlReplyParse, ValueWithEqualsSignKeepsItsWholeText)
{
    auto r = parseControlReply("200 Completed.\r\nName=\"a=b\"\r\n\r\n\r\n");
    EXPECT_EQ(r.value("Name"), "a=b");
}
