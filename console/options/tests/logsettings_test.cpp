#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console/core/log.h"
#include "console/options/logsettings.h"
#include "console/options/optionsdocument.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the test's own descriptor 1 and the logging settings, which these tests change.
class LogSettings : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantrell-logsettings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = std::string(pattern) + "/";
        m_stdout = ::dup(1);
        SetLogDescriptors(1, -1);
    }
    void TearDown() override {
        ::dup2(m_stdout, 1);
        ::close(m_stdout);
        SetLogDescriptors(1, 2);
        g_logLevel = 1;
        g_logMask = kLogMaskOpen;
        g_logEnabled = true;
        g_logAppend = true;
        g_logFileName = kDefaultLogFileName;
        fs::remove_all(m_folder);
    }
    COptionsDocument withLogging(const std::string& attributes) {
        COptionsDocument document;
        document.LoadXml("<options><logging " + attributes + "/></options>");
        return document;
    }
    std::string m_folder;
    int m_stdout = -1;
};

}  // namespace

TEST_F(LogSettings, TheLevelIsClampedAndOnlyTheExactTrueEnables) {
    struct Case { const char* level; int expected; const char* enable; bool enabled; };
    const Case cases[] = {{"5", 3, "true", true}, {"-2", 0, "True", false}, {"0x2", 2, "1", false},
                          {"abc", 0, "true", true}, {"", 0, "", false}};
    for (const Case& c : cases) {
        LoadLoggingOptions(withLogging(std::string("level=\"") + c.level + "\" enable=\"" + c.enable +
                                       "\" append=\"true\" filename=\"VantrellGUI.log\""),
                           m_folder);
        EXPECT_EQ(g_logLevel.load(), c.expected) << c.level;
        EXPECT_EQ(g_logEnabled, c.enabled) << c.enable;
        EXPECT_EQ(g_logMask.load(), c.enabled ? kLogMaskOpen : 0u) << c.enable;
        CloseLogFile();
    }
}

TEST_F(LogSettings, TheLogFileGetsTheLinesAndIsEmptiedOnlyWhenAppendIsOff) {
    std::ofstream(m_folder + "VantrellGUI.log") << "earlier run\n";
    LoadLoggingOptions(withLogging(R"(enable="true" level="1" append="true" filename="VantrellGUI.log")"), m_folder);
    CONSOLE_LOG(1, kLogApp, "Staring the application...");
    CloseLogFile();
    std::string text = readFile(m_folder + "VantrellGUI.log");
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(text.find("App: Staring the application...\n"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::fstat(1, &info), 0);  // descriptor 1 stays taken (on /dev/null)
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    LoadLoggingOptions(withLogging(R"(enable="true" level="1" append="false" filename="VantrellGUI.log")"), m_folder);
    CloseLogFile();
    EXPECT_EQ(readFile(m_folder + "VantrellGUI.log"), "");
}

TEST_F(LogSettings, ANameThatLeavesTheFolderOpensNoFile) {
    fs::create_directories(m_folder + "sub");
    std::ofstream(m_folder + "victim") << "keep me";
    const char* names[] = {"../victim", "sub/../../victim", "/tmp/absolute.log", "..", ".", ""};
    for (const char* name : names) {
        g_logFileName = name;
        g_logAppend = false;
        g_logEnabled = true;
        EXPECT_FALSE(OpenLogFile(m_folder + "sub/")) << name;
        EXPECT_EQ(g_logMask.load(), 0u) << name;
    }
    EXPECT_EQ(readFile(m_folder + "victim"), "keep me");
    EXPECT_TRUE(IsPlainLogFileName("my log.txt"));
}

TEST_F(LogSettings, SavedSettingsReadBackTheSame) {
    COptionsDocument document;
    document.LoadXml(kDefaultOptionsXml);
    g_logEnabled = false;
    g_logLevel = 2;
    g_logAppend = false;
    g_logFileName = "other.log";
    SaveLoggingOptions(document);
    pugi::xml_node logging = SelectElement(document, "/options/logging");
    EXPECT_EQ(GetXmlAttribute(logging, "enable"), "false");
    EXPECT_EQ(GetXmlAttribute(logging, "level"), "2");
    EXPECT_EQ(GetXmlAttribute(logging, "append"), "false");
    EXPECT_EQ(GetXmlAttribute(logging, "filename"), "other.log");
    g_logEnabled = true;
    g_logLevel = 0;
    LoadLoggingOptions(document, m_folder);
    EXPECT_FALSE(g_logEnabled);
    EXPECT_EQ(g_logLevel.load(), 2);
    EXPECT_EQ(g_logFileName, "other.log");
}
