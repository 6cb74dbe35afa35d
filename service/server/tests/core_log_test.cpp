#include <gtest/gtest.h>

#include "stderr_capture.h"

#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <vector>
#include <unistd.h>

#include "log.h"
#include "memory.h"
#include "platform/kobj.h"

namespace {


// Saves the level and mask before each test and restores them afterwards, even when an assertion
// ends the test early.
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
        // The sink is cleared, not restored, so no test may count on one set by another.
        setLogDebuggerSink(nullptr);
    }
    int32_t m_level;
    uint32_t m_mask;
};

// The sink's lambda captures nothing, so it collects its text in this variable; a test must clear
// it before use.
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
    // A conditional line is written when its level is below the current level and its channel's
    // bit is in the mask: at level 1, a line of level 0 passes and one of level 1 does not.
    // kLogAlways passes even with level and mask both 0.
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
    // The limit counts the text alone; write() adds the line feed after it, hence one byte more.
    EXPECT_EQ(capture.take().size(), size_t(kLogLineMax) + 1);
    LogMessage n;
    n.appendText("ends\n");
    n.write();
    EXPECT_EQ(capture.take(), "ends\n");
}

TEST_F(LogTest, HexDumpRowsOfSixteenBytes)
{
    uint8_t data[17];
    // The first row holds only control bytes, which must show as dots: a raw 0x0a in the text
    // column would break the row in two.
    for (int i = 0; i < 17; ++i)
        data[i] = uint8_t(i == 16 ? 'A' : i);
    LogMessage m;
    m.appendHexDump(data, sizeof data);
    std::string text = m.text();
    std::string row0 = "  0000 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ................ \n";
    // A short row is padded so that its text column lines up: 15 missing bytes of three characters
    // each make the 45 blanks.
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

// A bug check is a failure for whoever started the process: EX_SOFTWARE, never 0.
TEST_F(LogTest, BugCheckLogsAndEndsWithASoftwareErrorCode)
{
    EXPECT_EXIT(VANTRELL_BUG_CHECK_TEXT(false, "buffer"), ::testing::ExitedWithCode(70), "\\*BUG CHECK\\* .*: 'buffer' failed");
}

TEST_F(LogTest, EveryChannelHasItsPrefix)
{
    // The array is in channel order. The prefixes C, T and S have no colon because a number in
    // brackets can follow at once, as in "T[0x10]: " of the hex dump test.
    const char* expected[kLogChannelCount] = {
        "error: ", "func: ", "debug: ", "Srv: ", "Params: ", "C", "T", "S",
        "SCSI: ", "SPTI: ", "img: ", "perf: ", "conf: ", "ntsrv: ",
    };
    setLogLevel(1);
    // Fourteen bits, one for each channel, so the mask holds none of them back.
    setLogMask(0x3FFF);
    for (int channel = 0; channel < kLogChannelCount; ++channel) {
        StderrCapture capture;
        logLine(channel, 0, "|");
        std::string line = capture.take();
        std::string tail = std::string(") ") + expected[channel] + "|\n";
        ASSERT_GE(line.size(), tail.size()) << channel;
        // Only the end of the line is compared, since the time and thread number before it change
        // from run to run.
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << channel;
    }
}

TEST_F(LogTest, LevelZeroWritesOnlyAlwaysLinesWhateverTheMask)
{
    setLogLevel(0);
    for (uint32_t mask : {0u, 0x3FFFu, kLogMaskDefault, 0x3FFFFFFFu}) {
        setLogMask(mask);
        StderrCapture capture;
        for (int channel = 0; channel < kLogChannelCount; ++channel)
            for (int level = 0; level <= 2; ++level)
                logLine(channel, level, "conditional");
        EXPECT_EQ(capture.take(), "") << mask;
        // This assertion fails for each mask in the loop, and its line must come out although the
        // level is 0: assertions are written as always lines.
        VANTRELL_ASSERT(mask == 12345u);
        EXPECT_NE(capture.take().find("(mask == 12345u)"), std::string::npos) << mask;
    }
}

TEST_F(LogTest, FormattedTextIsCutAtTheLineLimit)
{
    std::string big(5000, 'b');
    StderrCapture capture;
    LogMessage m;
    // The header counts towards the limit too, so fewer than kLogLineMax of the 5000 characters
    // fit.
    m.header(LC_ERROR);
    m.append("%s", big.c_str());
    EXPECT_EQ(m.length(), kLogLineMax);
    m.append("more");
    m.appendText("more");
    EXPECT_EQ(m.length(), kLogLineMax);
    m.write();
    std::string line = capture.take();
    ASSERT_EQ(line.size(), size_t(kLogLineMax) + 1);
    EXPECT_EQ(line.back(), '\n');
    // The last character before the line feed is still from the long text, so neither "more" was
    // put over it.
    EXPECT_EQ(line[line.size() - 2], 'b');
    // write() empties the message, which is what allows it to be used again below.
    EXPECT_EQ(m.length(), 0);
    // The same message may build another line.
    m.appendText("again");
    m.write();
    EXPECT_EQ(capture.take(), "again\n");
    LogMessage none;
    // An empty message writes nothing at all, not even a line feed.
    none.write();
    EXPECT_EQ(capture.take(), "");
}

TEST_F(LogTest, AHeaderOfFortyEightBytesIsThreeRowsAndLongDumpsStopAtTheLimit)
{
    uint8_t header[48];
    for (int i = 0; i < 48; ++i)
        header[i] = uint8_t(0x30 + i);
    LogMessage m;
    m.appendHexDump(header, sizeof header);
    std::string text = m.text();
    // One leading line feed, then three rows of 73 characters: 7 for the offset, 48 for the hex
    // bytes, 16 for the text with a blank after it, and the line feed.
    EXPECT_EQ(text.size(), 1 + 3 * (7 + 65 + 1));
    EXPECT_EQ(text.substr(1, 7), "  0000 ");
    EXPECT_EQ(text.substr(1 + 73, 7), "  0010 ");
    EXPECT_EQ(text.substr(1 + 2 * 73, 7), "  0020 ");
    EXPECT_EQ(text.substr(1 + 2 * 73 + 7, 48),
              "50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f ");
    // The third row starts at 1 + 2 * 73 = 147, and its text column 7 + 48 = 55 characters further
    // on, at 202.
    EXPECT_EQ(text.substr(1 + 2 * 73 + 55, 18), "PQRSTUVWXYZ[\\]^_ \n");

    std::vector<uint8_t> big(8192, 0xff);
    LogMessage l;
    l.appendText("dump:");
    l.appendHexDump(big.data(), big.size());
    EXPECT_EQ(l.length(), kLogLineMax);
    // The five characters of "dump:" and the line feed put the first row at 6. The dump is added
    // after text already there and is cut only at its end.
    EXPECT_EQ(std::string(l.text()).rfind("  0000 ff ff ", 7), 6u);
}

TEST_F(LogTest, HexDumpThroughALogLineIsOneWrite)
{
    setLogLevel(3);
    setLogMask(kLogMaskDefault);
    uint8_t data[3] = {0x01, 'a', 0x7f};
    StderrCapture capture;
    // The heading is formatted first and the rows follow in the same message. A dump of level 2
    // needs a current level of 3, so the second call below writes nothing.
    logHexDump(LC_TASK, 2, data, sizeof data, "[0x%x]: %s", 0x10u, "PDU");
    std::string out = capture.take();
    EXPECT_NE(out.find(") T[0x10]: PDU\n  0000 01 61 7f "), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find("\n\n"), std::string::npos);  // the row's line feed is not doubled
    setLogLevel(2);
    logHexDump(LC_TASK, 2, data, sizeof data, "hidden");
    EXPECT_EQ(capture.take(), "");
}

// The value 2 is the bit of channel 1, the function channel. The second and third cases each lack
// one of the two conditions and must stay silent.
TEST_F(LogTest, FunctionTracesNeedLevelThreeAndTheTraceBit)
{
    struct Case {
        int32_t level;
        uint32_t mask;
        bool written;
    } cases[] = {
        {3, kLogMaskDefault | 2u, true},
        {2, kLogMaskDefault | 2u, false},
        {3, kLogMaskDefault, false},
    };
    for (const auto& c : cases) {
        setLogLevel(c.level);
        setLogMask(c.mask);
        StderrCapture capture;
        {
            // The constructor writes the entry line and the destructor the exit line, so the inner
            // block ends the object's life before the second take().
            FunctionTrace trace("iScsiServer::stop");
            std::string entry = capture.take();
            EXPECT_EQ(entry.find("func: >>> iScsiServer::stop\n") != std::string::npos, c.written) << entry;
        }
        std::string exit = capture.take();
        EXPECT_EQ(exit.find("func: <<< iScsiServer::stop\n") != std::string::npos, c.written) << exit;
    }
}

TEST_F(LogTest, AFailedHandleDuplicationIsLoggedAlways)
{
    setLogLevel(0);
    setLogMask(0);
    StderrCapture capture;
    platform::Handle h;
    EXPECT_FALSE(h.duplicate(-1));
    std::string line = capture.take();
    EXPECT_NE(line.find("debug: 'DuplicateHandle' failed: The handle is invalid. (code: 6).\n"), std::string::npos)
        << line;
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(LogTest, HeapExhaustionIsAFatalCheckOnBuffer)
{
    EXPECT_EXIT(memAlloc(~size_t(0) / 2), ::testing::ExitedWithCode(70), "\\*BUG CHECK\\* .*memory.cpp:[0-9]+: 'buffer' failed");
}
#endif
