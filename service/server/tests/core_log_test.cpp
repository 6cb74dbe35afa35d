#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

#include "log.h"

namespace {

// Captures what the log writes to descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        EXPECT_EQ(pipe2(m_pipe, O_NONBLOCK), 0);
        m_saved = dup(2);
        dup2(m_pipe[1], 2);
    }
    ~StderrCapture()
    {
        dup2(m_saved, 2);
        close(m_saved);
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    std::string take()
    {
        std::string out;
        char buffer[8192];
        ssize_t n;
        while ((n = read(m_pipe[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, size_t(n));
        return out;
    }

private:
    int m_pipe[2];
    int m_saved;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = logLevel();
        m_mask = logMask();
    }
    void TearDown() override
    {
        setLogLevel(m_level);
        setLogMask(m_mask);
        setLogDebuggerSink(nullptr);
    }
    int32_t m_level;
    uint32_t m_mask;
};

std::string g_debugger;

}  // namespace

TEST_F(LogTest, HeaderNamesTimeThreadAndChannel)
{
    StderrCapture capture;
    logLine(LC_SERVER, kLogAlways, "Refreshing device list...");
    std::string line = capture.take();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d:\d\d\d \(\d+\) Srv: Refreshing device list\.\.\.\n)")))
        << line;
}

TEST_F(LogTest, LevelAndMaskFilterConditionalLinesOnly)
{
    struct Case {
        int32_t level;
        uint32_t mask;
        int channel;
        int lineLevel;
        bool written;
    } cases[] = {
        {0, 0xFFFFFFFFu & ~0xC0000000u, LC_SERVER, 0, false},
        {0, 0, LC_SERVER, kLogAlways, true},
        {1, kLogMaskDefault, LC_SERVER, 0, true},
        {1, kLogMaskDefault, LC_SERVER, 1, false},
        {3, kLogMaskDefault, LC_SERVER, 2, true},
        {3, kLogMaskDefault, LC_DEBUG, 0, false},
        {3, kLogMaskDefault | (1u << LC_DEBUG), LC_DEBUG, 0, true},
    };
    for (const auto& c : cases) {
        setLogLevel(c.level);
        setLogMask(c.mask);
        StderrCapture capture;
        logLine(c.channel, c.lineLevel, "x");
        EXPECT_EQ(!capture.take().empty(), c.written) << c.level << " " << c.mask << " " << c.lineLevel;
    }
}

TEST_F(LogTest, MaskBitsThirtyAndThirtyOneTurnOffTheOutputs)
{
    setLogDebuggerSink([](const char* line, size_t n) { g_debugger.append(line, n); });
    g_debugger.clear();
    setLogMask(kLogMaskNoStderr);
    {
        StderrCapture capture;
        logLine(LC_ERROR, kLogAlways, "one");
        EXPECT_EQ(capture.take(), "");
    }
    EXPECT_NE(g_debugger.find("one\n"), std::string::npos);
    g_debugger.clear();
    setLogMask(kLogMaskNoStderr | kLogMaskNoDebugger);
    StderrCapture capture;
    logLine(LC_ERROR, kLogAlways, "two");
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(g_debugger, "");
}

TEST_F(LogTest, LongLinesAreCutAndALineFeedIsNotDoubled)
{
    LogMessage m;
    std::string big(5000, 'a');
    m.appendText(big.c_str());
    EXPECT_EQ(m.length(), kLogLineMax);
    StderrCapture capture;
    m.write();
    EXPECT_EQ(capture.take().size(), size_t(kLogLineMax) + 1);
    LogMessage n;
    n.appendText("ends\n");
    n.write();
    EXPECT_EQ(capture.take(), "ends\n");
}

TEST_F(LogTest, HexDumpRowsOfSixteenBytes)
{
    uint8_t data[17];
    for (int i = 0; i < 17; ++i)
        data[i] = uint8_t(i == 16 ? 'A' : i);
    LogMessage m;
    m.appendHexDump(data, sizeof data);
    std::string text = m.text();
    std::string row0 = "  0000 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ................ \n";
    std::string row1 = "  0010 41 " + std::string(45, ' ') + "A" + std::string(15, ' ') + " \n";
    EXPECT_EQ(text, "\n" + row0 + row1);
}

TEST_F(LogTest, AssertionLinesGoOnTheDebugChannel)
{
    StderrCapture capture;
    VANTRELL_ASSERT_TEXT(1 == 2, "item->m_prev == item");
    std::string line = capture.take();
    EXPECT_NE(line.find("debug: assertion failed: "), std::string::npos) << line;
    EXPECT_NE(line.find("(item->m_prev == item)"), std::string::npos) << line;
}

TEST_F(LogTest, BugCheckLogsAndEndsWithExitCodeZero)
{
    EXPECT_EXIT(VANTRELL_BUG_CHECK_TEXT(false, "buffer"), ::testing::ExitedWithCode(0), "\\*BUG CHECK\\* .*: 'buffer' failed");
}
