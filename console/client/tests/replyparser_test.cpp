// The reply parser: status line, result pairs, message lines, the greeting and the log reply's header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "console/client/controlcommand.h"

namespace {

TEST(ReplyParser, StatusLineGivesCodeAndTrimmedText) {
    struct Case {
        const char* line;
        int code;
        const char* text;
    } cases[] = {
        {"200 Completed.\r\n", 200, "Completed."},
        {"104 Command rejected by the server.\r\n", 104, "Command rejected by the server."},
        {"100 x\r\n", 100, "x"},
        {"999 Strange.\r\n", 105, "Strange."},
        {"abc no digits\r\n", 105, "no digits"},
        {"\r\n", 105, ""},
        {" 20 short\r\n", 105, "short"},
        {"+20\r\n", 105, ""},
        {"201 Near.\r\n", 105, "Near."},
        {"200\t \t text \t\r\n", 200, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CControlCommand command(kindList, "list -rescan:0\n", false);
        ASSERT_TRUE(command.ParseReplyLine(c.line));
        EXPECT_EQ(command.m_nReplyCode, c.code);
        EXPECT_EQ(command.m_strReplyText, c.text);
        EXPECT_EQ(command.m_nParseState, 1);
    }
}

TEST(ReplyParser, ResultLinesSplitAtTheFirstEqualsSignAndLoseOneOuterPairOfQuotes) {
    struct Case {
        const char* line;
        bool pair;
        const char* key;
        const char* value;
    } cases[] = {
        {"  Key  =  \"a=b\"  \r\n", true, "Key", "a=b"},
        {"Key=plain value\r\n", true, "Key", "plain value"},
        {"Key=\"\"\r\n", true, "Key", ""},
        {"Key=\"\r\n", true, "Key", "\""},
        {"Key=\"a\"b\"\r\n", true, "Key", "a\"b"},
        {"no equals sign\r\n", false, "", ""},
        {"=\"v\"\r\n", true, "", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CControlCommand command(kindList, "list\n", false);
        ASSERT_TRUE(command.ParseReplyLine("200 Completed.\r\n"));
        ASSERT_TRUE(command.ParseReplyLine(c.line));
        ASSERT_EQ(command.m_replyKeys.size(), c.pair ? 1u : 0u);
        if (c.pair) {
            EXPECT_EQ(command.m_replyKeys[0].first, c.key);
            EXPECT_EQ(command.m_replyKeys[0].second, c.value);
        }
    }
}

TEST(ReplyParser, AWholeReplyFillsPairsAndBodyThenRefusesMoreLines) {
    CControlCommand command(kindStatistics, "statistics 0x1\n", false);
    for (const char* line : {"200 Completed.\r\n", "InitiatorName=\"iqn.a\"\r\n", "InitiatorName=\"iqn.b\"\r\n", "\r\n",
                             "message one\r\n", " \r\n", "\r\n"})
        ASSERT_TRUE(command.ParseReplyLine(line)) << line;
    EXPECT_TRUE(command.IsComplete());
    ASSERT_EQ(command.m_replyKeys.size(), 2u);
    EXPECT_EQ(command.m_replyKeys[1].second, "iqn.b");
    EXPECT_EQ(command.ReadBody(), "message one\r\n \r\n");
    EXPECT_EQ(command.m_nBodyBytes.load(), 16u);
    EXPECT_FALSE(command.ParseReplyLine("200 Again.\r\n"));
}

TEST(ReplyParser, TheGreetingReadsAsAReplyWithoutCode) {
    CControlCommand command(kindBanner, std::string(), true);
    for (const char* line : {"\x1b[2JVantrell iSCSI target\r\n", "\r\n", "Type a command or 'help' for more info.\r\n",
                             "\r\n"})
        ASSERT_TRUE(command.ParseReplyLine(line));
    EXPECT_TRUE(command.IsComplete());
    EXPECT_EQ(command.m_nReplyCode, 105);  // the client sets 200 when it completes it
    EXPECT_EQ(command.ReadBody(), "Type a command or 'help' for more info.\r\n");
}

TEST(ReplyParser, LocalLogFileNameKeepsOnlyTheLastComponent) {
    struct Case {
        const char* received;
        const char* local;
    } cases[] = {
        {"Vantrell.log", "Vantrell.log"},
        {"..\\x.exe", "x.exe.log"},
        {"../../x", "x.log"},
        {"a\\b/c.LOG", "c.LOG"},
        {"logs/", ""},
        {"", ""},
        {"..", "...log"},
        {".log", ".log"},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalLogFileName(c.received), c.local) << c.received;
}

class LogReply : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/console-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = std::string(pattern) + "/";
        CControlCommand::SetLogFolderRoot(root);
    }
    void TearDown() override {
        CControlCommand::SetLogFolderRoot(std::string());
        EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
    std::string root;
};

TEST_F(LogReply, MessageLinesGoByteForByteIntoTheFileAndCountTowardsTheSize) {
    CControlCommand command(kindGetLog, "getlog\n", true);
    for (const char* line : {"200 Completed.\r\n", "LogFilename=\"old.log\"\r\n", "LogFilename=\"C:\\logs\\svc\"\r\n",
                             "LogSize=\"1000\"\r\n", "\r\n", "first\r\n", " \r\n", "last\r\n", "\r\n"})
        ASSERT_TRUE(command.ParseReplyLine(line)) << line;
    EXPECT_EQ(command.m_nReplyCode, 200);
    EXPECT_EQ(command.m_nLogSize.load(), 1000u);
    EXPECT_EQ(command.m_nBodyBytes.load(), 16u);
    EXPECT_EQ(command.m_strLogFileName, root + "targetlogs/svc.log");
    EXPECT_TRUE(command.ReadBody().empty());
    std::ifstream file(command.m_strLogFileName, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first\r\n \r\nlast\r\n");
}

TEST_F(LogReply, ARefusalNeedsNoFileNameAndKeepsItsMessage) {
    CControlCommand command(kindGetLog, "getlog\n", true);
    for (const char* line : {"104 Command rejected by the server.\r\n", "\r\n", "File not found.\r\n", "\r\n"})
        ASSERT_TRUE(command.ParseReplyLine(line)) << line;
    EXPECT_EQ(command.m_nReplyCode, 104);
    EXPECT_EQ(command.ReadBody(), "File not found.\r\n");
    EXPECT_TRUE(command.m_strLogFileName.empty());
}

TEST_F(LogReply, ASuccessWithoutFileNameIsRefused) {
    CControlCommand command(kindGetLog, "getlog\n", true);
    ASSERT_TRUE(command.ParseReplyLine("200 Completed.\r\n"));
    ASSERT_TRUE(command.ParseReplyLine("LogFilename=\"dir/\"\r\n"));
    EXPECT_FALSE(command.ParseReplyLine("\r\n"));
    EXPECT_EQ(command.m_nReplyCode, 105);
}

TEST_F(LogReply, AFileThatCannotBeCreatedCompletesWith105AndTheReason) {
    std::ofstream(root + "targetlogs") << "not a folder";
    CControlCommand command(kindGetLog, "getlog\n", true);
    for (const char* line : {"200 Completed.\r\n", "LogFilename=\"a.log\"\r\n", "\r\n", "text\r\n", "\r\n"})
        ASSERT_TRUE(command.ParseReplyLine(line)) << line;
    EXPECT_EQ(command.m_nReplyCode, 105);
    EXPECT_NE(command.ReadBody().find("could not be written"), std::string::npos) << command.ReadBody();
}

}  // namespace
