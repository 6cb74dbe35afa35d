#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "console/core/log.h"

namespace {

// Captures what Flush writes through a pipe standing for the log descriptor.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(m_pipe), 0);
        SetLogDescriptors(m_pipe[1], -1);
        m_level = g_logLevel.load();
        m_mask = g_logMask.load();
    }
    void TearDown() override {
        SetLogDescriptors(1, 2);
        g_logLevel = m_level;
        g_logMask = m_mask;
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
    std::string written() {
        ::close(m_pipe[1]);
        m_pipe[1] = -1;
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    int m_pipe[2] = {-1, -1};
    int m_level = 0;
    unsigned m_mask = 0;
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
