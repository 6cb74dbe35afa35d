// Log line prefixes, level thresholds and the bounded formatter.
#include "plugin_log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

// Gives each test its own empty temporary file as the log's target and the module name "Test", so
// expected lines can be spelled out in full.
class PluginLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/plugin-log-XXXXXX";
        m_fd = ::mkstemp(path);
        ASSERT_GE(m_fd, 0);
        ::unlink(path);
        Log_SetDescriptor(m_fd);
        Log_SetModule("Test");
        std::ostringstream id;
        id << std::hex << ::gettid();
        // Expected prefixes carry the calling thread's id in hexadecimal between brackets.
        m_tid = "[" + id.str() + "]";
    }
    void TearDown() override
    {
        // The log goes back to descriptor 2 before m_fd is closed, so a later log call cannot hit
        // a closed or reused descriptor number.
        Log_SetDescriptor(2);
        Log_SetLevel(3);
        ::close(m_fd);
    }
    std::string written()
    {
        std::string text;
        char buffer[8192];
        ssize_t n;
        off_t offset = 0;
        // pread keeps its own offset and leaves the file position alone, so a test can read in the
        // middle of its log calls.
        while ((n = ::pread(m_fd, buffer, sizeof(buffer), offset)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return text;
    }
    int m_fd = -1;
    std::string m_tid;
};

TEST_F(PluginLogTest, PrefixesOfEachKind)
{
    Log_SetLevel(3);
    Log_Error("Op", "e %d\n", 1);
    Log_Notice("Op", "n\n");
    Log_Detail("Op", "d\n");
    Log_Enter("Op");
    Log_Exit("Op", static_cast<int32_t>(0xC0000001u));
    Log_ExitVoid("Op");
    const std::string t = "Test" + m_tid;
    EXPECT_EQ(written(), t + " *ERROR* Op: e 1\n" + t + " *Op: n\n" + t + "  Op: d\n" + t + "->Op >>\n" + t +
                             "<-Op << Return (0xc0000001)\n" + t + "<-Op <<\n");
}

TEST_F(PluginLogTest, LevelThresholds)
{
    struct Case {
        int level;
        const char* expected;   // which kinds are written: E N D (detail, entry, exit)
    };
    const Case cases[] = {{-1, ""}, {0, "E"}, {1, "E"}, {2, "EN"}, {3, "END"}};
    for (const Case& c : cases) {
        ::ftruncate(m_fd, 0);
        Log_SetLevel(c.level);
        Log_Error("Op", "E");
        Log_Notice("Op", "N");
        Log_Detail("Op", "D");
        Log_Enter("Op");
        // ftruncate does not move the file position, so this text may begin with zero bytes left
        // from earlier rounds; the checks search it rather than compare it whole.
        std::string text = written();
        std::string kinds;
        for (char k : std::string("END")) {
            // The entry line has no ": " before its text, so it is checked separately through
            // "->Op".
            if (text.find(std::string(": ") + k) != std::string::npos)
                kinds += k;
        }
        EXPECT_EQ(kinds, c.expected) << c.level;
        EXPECT_EQ(text.find("->Op") != std::string::npos, c.level >= 3) << c.level;
    }
}

TEST_F(PluginLogTest, LongTextIsWrittenAsTheFullBuffer)
{
    std::string longText(5000, 'x');
    Log_Printf("%s", longText.c_str());
    std::string text = written();
    // Of 5000 characters 4096 bytes arrive; the last of them is not compared with the input.
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(text.substr(0, 4095), longText.substr(0, 4095));
    Log_Printf("no line end");
    EXPECT_EQ(written().substr(4096), "no line end");
}

}  // namespace
