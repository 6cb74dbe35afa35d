// Opening a file with the desktop's handler: started without a shell, not waited for, and a handler
// that is missing or fails is a message, not a hang. The handler is a script on a PATH of the test.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "console/app/desktopopener.h"
#include "console_fixture.h"
#include "gui_test_main.h"
#include "service_process.h"

namespace vantrell::test {
namespace {

namespace fs = std::filesystem;

class DesktopOpenerTest : public ::testing::Test {
protected:
    void SetUp() override { savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
    void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

    // A handler that writes its arguments, one a line, and ends with exitCode.
    void InstallHandler(int exitCode)
    {
        bin_.write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                   bin_.file("args") + ".tmp\"\nmv \"" + bin_.file("args") + ".tmp\" \"" +
                                   bin_.file("args") + "\"\nexit " + std::to_string(exitCode) + "\n");
        chmod(bin_.file("xdg-open").c_str(), 0755);
        setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
    }

    TempFolder bin_;
    std::string savedPath_;
};

TEST_F(DesktopOpenerTest, HandlerGetsThePathAsOneArgumentWithoutAShell)
{
    RecordedErrors errors;
    InstallHandler(0);
    CDesktopOpener opener;
    const std::string path = bin_.file("my log; touch injected $(id).log");
    ASSERT_TRUE(opener.Open(path));
    ASSERT_TRUE(pumpUntil([&] { return opener.Running() == 0; }));
    EXPECT_EQ(readFile(bin_.file("args")), path + "\n");
    EXPECT_FALSE(fs::exists(bin_.file("injected")));
    EXPECT_TRUE(errors.messages().empty());
}

TEST_F(DesktopOpenerTest, FailingHandlerIsReportedWhenItEnds)
{
    RecordedErrors errors;
    InstallHandler(3);
    CDesktopOpener opener;
    ASSERT_TRUE(opener.Open(bin_.file("VantrellGUI.log")));
    ASSERT_TRUE(pumpUntil([&] { return !errors.messages().empty(); }));
    EXPECT_NE(errors.messages().front().find("exit code 3"), std::string::npos) << errors.messages().front();
    EXPECT_EQ(opener.Running(), 0u);
}

TEST_F(DesktopOpenerTest, MissingHandlerIsReportedAtOnce)
{
    RecordedErrors errors;
    setenv("PATH", bin_.path().c_str(), 1);  // no xdg-open there
    CDesktopOpener opener;
    EXPECT_FALSE(opener.Open(bin_.file("VantrellGUI.log")));
    ASSERT_EQ(errors.messages().size(), 1u);
    EXPECT_NE(errors.messages().front().find("xdg-open"), std::string::npos);
    EXPECT_EQ(opener.Running(), 0u);
}

}  // namespace
}  // namespace vantrell::test
