#include <gtest/gtest.h>

#include <regex>

#include "console/core/log.h"
#include "console/core/tests/log_capture.h"

namespace {

// Each case starts from the program's defaults and captures what Flush writes.
class LogCapture : public ::testing::Test {
protected:
    std::string written() const { return m_capture.text(); }
    ConsoleLogCapture m_capture{1, kLogMaskOpen};
};

}  // namespace

TEST_F(LogCapture, ALineHasTheTimeThreadAndCategoryPrefixAndExactlyOneLineFeed) {
    CLogLine().Begin(kLogProtocol).Printf("connected %s", "host").Printf("\n\n\n").Flush();
    std::string text = written();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d:\d\d\d \(\d+\) P: connected host\n)"))) << text;
}

TEST_F(LogCapture, TextFromOutsideIsLoggedAsItStands) {
    CLogLine().Begin(kLogError).Printf("%s", "100%s %d done\r").Flush();
    std::string text = written();
    EXPECT_NE(text.find("error: 100%s %d done\r\n"), std::string::npos) << text;
}

TEST_F(LogCapture, CopiesOfALineAppendToTheSameLine) {
    CLogLine line;
    line.Begin(kLogApp);
    CLogLine copy = line;
    copy.Printf("one ");
    line.Printf("two");
    EXPECT_NE(line.Text().find("App: one two"), std::string::npos);
}

TEST_F(LogCapture, TheFilterTestsTheLevelAndTheCategoryBit) {
    struct Case { int setLevel; unsigned mask; int lineLevel; LogCategory category; bool written; };
    const Case cases[] = {
        {1, kLogMaskOpen, 1, kLogApp, true},     {1, kLogMaskOpen, 2, kLogApp, false},
        {3, kLogMaskOpen, 3, kLogFunc, false},   {3, kLogMaskOpen, 3, kLogDebug, false},
        {0, kLogMaskOpen, 0, kLogError, true},   {3, 0, 0, kLogError, false},
        {2, kLogMaskOpen, 2, kLogGui, true},     {2, 0x08, 1, kLogProtocol, true},
        {2, 0x08, 1, kLogDoc, false},
    };
    for (const Case& c : cases) {
        g_logLevel = c.setLevel;
        g_logMask = c.mask;
        EXPECT_EQ(LogWanted(c.lineLevel, c.category), c.written)
            << "level " << c.setLevel << " mask " << c.mask << " line " << c.lineLevel << " category " << c.category;
    }
    g_logLevel = 1;
    g_logMask = kLogMaskOpen;
    CONSOLE_LOG(2, kLogApp, "not written");
    CONSOLE_LOG(1, kLogDoc, "written");
    std::string text = written();
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("Doc: written\n"), std::string::npos);
}
