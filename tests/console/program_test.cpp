// The real VantrellGUI under Xvfb: start and exit, one console per user, the "minimize" flag, a
// program folder without a language pack, and what the options file goes through at start and exit.
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console_fixture.h"

namespace vantrell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;

// Options that log at level 2, so the log says when start-up is done.
const char kLevel2Options[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><options><logging enable="true" level="2" append="true" filename="VantrellGUI.log"/></options>)";

// A document far beyond the 4095 characters an older reader kept: many remembered host names.
std::string LargeOptions(int entries)
{
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?><options><history><host>)";
    for (int i = 0; i < entries; ++i)
        text += "<item value=\"host-" + std::to_string(i) + ".storage.example.test\"/>";
    text += "</host></history></options>";
    return text;
}

class ConsoleProgramTest : public ConsoleTest {
protected:
    void TearDown() override
    {
        // The program logs a toolkit assertion instead of showing its dialog: none may occur.
        for (const auto& entry : fs::directory_iterator(home_.folder().path())) {
            if (entry.path().filename().string().rfind("stderr.", 0) == 0) {
                EXPECT_EQ(countOf(readFile(entry.path()), "assertion failed"), 0u) << readFile(entry.path());
            }
        }
    }

    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = kStartLimit)
    {
        return waitUntil([&] { return readFile(home_.logPath()).find(text) != std::string::npos; }, limit);
    }
};

TEST_F(ConsoleProgramTest, StartsShowsItsWindowAndExitsOnSigtermWritingOptionsPrivately)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {}, home_, display()));
    ASSERT_TRUE(waitForMainWindow(true)) << console.errorOutput();
    // Descriptor 1 is the log file while it is open.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(console.pid()) + "/fd/1"), fs::path(home_.logPath()));
    EXPECT_EQ(console.stop(), 0) << console.errorOutput();

    std::string log = readFile(home_.logPath());
    EXPECT_NE(log.find("App: Staring the application..."), std::string::npos) << log;
    EXPECT_NE(log.find("App: Exiting the application..."), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(stat(home_.optionsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(home_.optionsPath()).find("<options"), std::string::npos);
}

TEST_F(ConsoleProgramTest, SecondStartShowsTheFirstAndLeavesItsLogAndOptionsAlone)
{
    ConsoleProcess first;
    ASSERT_TRUE(first.start(program(), {}, home_, display()));
    ASSERT_TRUE(waitForMainWindow(true)) << first.errorOutput();
    std::vector<std::string> windows = findWindows(display(), kMainWindowTitle, true);
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(xdotool(display(), {"windowunmap", "--sync", windows.front()}));
    ASSERT_FALSE(mainWindowVisible());
    std::string logBefore = readFile(home_.logPath());

    ConsoleProcess second;
    ASSERT_TRUE(second.start(program(), {}, home_, display()));
    EXPECT_EQ(second.wait(kStartLimit), 0) << second.errorOutput();
    EXPECT_TRUE(waitForMainWindow(true)) << "the first console did not show its window again";
    EXPECT_EQ(findWindows(display(), kMainWindowTitle, false).size(), 1u);

    // The first one's log only grew (with its own line about the request); the second one wrote no
    // log line and no options.
    std::string logAfter = readFile(home_.logPath());
    EXPECT_EQ(logAfter.compare(0, logBefore.size(), logBefore), 0);
    EXPECT_EQ(countOf(logAfter, "Staring the application..."), 1u) << logAfter;
    EXPECT_EQ(logAfter.find("(" + std::to_string(second.pid()) + ")"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.optionsPath()));

    EXPECT_EQ(first.stop(), 0);
    EXPECT_TRUE(fs::exists(home_.optionsPath()));
}

TEST_F(ConsoleProgramTest, MinimizeFlagStartsHiddenUntilAnotherStartAsksToShow)
{
    home_.writeOptions(kLevel2Options);
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {"-minimize"}, home_, display()));
    ASSERT_TRUE(waitForLog("Start-up done, the main window is hidden.")) << console.errorOutput();
    EXPECT_FALSE(mainWindowVisible());

    ConsoleProcess second;
    ASSERT_TRUE(second.start(program(), {}, home_, display()));
    EXPECT_EQ(second.wait(kStartLimit), 0);
    EXPECT_TRUE(waitForMainWindow(true));
    EXPECT_EQ(console.stop(), 0);
}

// The options sheet is opened from the keyboard (View, Properties); a quit signal ends it and the
// console exits in order.
TEST_F(ConsoleProgramTest, SigtermWhileTheOptionsSheetIsOpenExitsInOrder)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {}, home_, display()));
    ASSERT_TRUE(waitForMainWindow(true)) << console.errorOutput();
    std::string frame = findWindows(display(), kMainWindowTitle, true).front();
    bool opened = waitUntil(
        [&] {
            xdotool(display(), {"windowfocus", "--sync", frame, "key", "--clearmodifiers", "Escape", "alt+v", "p"});
            return waitUntil([&] { return !findWindows(display(), "Options", true).empty(); }, 1s);
        },
        20s);
    ASSERT_TRUE(opened) << console.errorOutput();
    EXPECT_EQ(console.stop(), 0) << console.errorOutput();
    std::string log = readFile(home_.logPath());
    EXPECT_NE(log.find("App: Exiting the application..."), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(home_.optionsPath()));
}

TEST_F(ConsoleProgramTest, FlagsOtherThanMinimizeChangeNothing)
{
    home_.writeOptions(kLevel2Options);
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {"-Minimize", "minimize", "--minimize", "/other"}, home_, display()));
    ASSERT_TRUE(waitForLog("Start-up done, the main window is shown.")) << console.errorOutput();
    EXPECT_TRUE(waitForMainWindow(true));
    EXPECT_EQ(console.stop(), 0);
}

TEST_F(ConsoleProgramTest, WithoutADisplayEndsWithOneLineAndExitCode1)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {}, home_, display(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
    EXPECT_EQ(console.wait(kStartLimit), 1);
    std::string output = console.errorOutput();
    EXPECT_EQ(countOf(output, "\n"), 1u) << output;
    EXPECT_NE(output.find("a graphical display is needed"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(home_.stateFolder()));
    EXPECT_FALSE(fs::exists(home_.optionsPath()));
}

TEST_F(ConsoleProgramTest, WithLoggingOffDescriptorOneLeadsToDevNullAndNoLogIsWritten)
{
    home_.writeOptions(R"(<?xml version="1.0" encoding="UTF-8"?><options><logging enable="false" level="1" append="true" filename="VantrellGUI.log"/></options>)");
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {}, home_, display()));
    ASSERT_TRUE(waitForMainWindow(true)) << console.errorOutput();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(console.pid()) + "/fd/1"), fs::path("/dev/null"));
    EXPECT_EQ(console.stop(), 0);
    EXPECT_FALSE(fs::exists(home_.logPath()));
    EXPECT_NE(readFile(home_.optionsPath()).find("enable=\"false\""), std::string::npos);
}

// A program folder with two packs: the saved language is loaded and kept; a saved language without
// a pack falls back to US English, which is then saved.
TEST_F(ConsoleProgramTest, SavedLanguageIsLoadedAndKeptAcrossRestarts)
{
    TempFolder folder;
    fs::copy_file(program(), folder.file("VantrellGUI"));
    fs::copy_file(programFolder() + "/lang0409.xrs", folder.file("lang0409.xrs"));
    fs::copy_file(programFolder() + "/lang0409.xrs", folder.file("lang0407.xrs"));
    struct Case {
        const char* saved;
        const char* loadedName;
        const char* savedAtExit;
    };
    for (const Case& c : {Case{"0x0407", "German (Germany)", "0x0407"}, Case{"0x040c", "English (United States)", "0x0409"}}) {
        home_.writeOptions(std::string(R"(<?xml version="1.0" encoding="UTF-8"?><options><logging enable="true" level="2" append="false" filename="VantrellGUI.log"/><lang id=")") +
                           c.saved + "\"/></options>");
        fs::remove(home_.logPath());  // the wait below must see this run's lines
        ConsoleProcess console;
        ASSERT_TRUE(console.start(folder.file("VantrellGUI"), {}, home_, display()));
        ASSERT_TRUE(waitForLog("Start-up done")) << console.errorOutput();
        EXPECT_EQ(console.stop(), 0);
        std::string log = readFile(home_.logPath());
        EXPECT_NE(log.find(std::string("Loaded '") + c.loadedName + "' resource dll."), std::string::npos) << log;
        EXPECT_NE(readFile(home_.optionsPath()).find(std::string("<lang id=\"") + c.savedAtExit + "\""), std::string::npos)
            << readFile(home_.optionsPath());
    }
}

// A program folder without a usable pack: no pack at all leaves the frame without its resources; a
// pack that cannot be loaded fails every choice of language. Either start ends with a message.
TEST_F(ConsoleProgramTest, ProgramFolderWithoutAUsablePackEndsWithAnError)
{
    struct Case {
        const char* pack;  // the content of lang0409.xrs, nullptr for none
        const char* error;
    };
    for (const Case& c : {Case{nullptr, "error: Failed to create empty document."},
                          Case{"not a zip archive", "error: Can't load appropriate language dll."}}) {
        SCOPED_TRACE(c.error);
        TempFolder folder;
        fs::copy_file(program(), folder.file("VantrellGUI"));
        fs::permissions(folder.file("VantrellGUI"), fs::perms::owner_all);
        if (c.pack != nullptr)
            folder.write("lang0409.xrs", c.pack);
        fs::remove(home_.logPath());
        ConsoleProcess console;
        ASSERT_TRUE(console.start(folder.file("VantrellGUI"), {}, home_, display()));
        int boxes = 0;
        EXPECT_EQ(answerMessageBoxesUntilExit(display(), console, &boxes), 1) << console.errorOutput();
        EXPECT_EQ(boxes, 1);
        std::string log = readFile(home_.logPath());
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_NE(log.find("App: Exiting the application..."), std::string::npos) << log;
        EXPECT_TRUE(findWindows(display(), kMainWindowTitle, false).empty());
    }
}

TEST_F(ConsoleProgramTest, LargeOptionsFileSurvivesStartAndExit)
{
    const int entries = 400;
    std::string large = LargeOptions(entries);
    ASSERT_GT(large.size(), 4095u * 4);
    home_.writeOptions(large);
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {}, home_, display()));
    ASSERT_TRUE(waitForMainWindow(true));
    EXPECT_EQ(console.stop(), 0);
    std::string saved = readFile(home_.optionsPath());
    EXPECT_EQ(countOf(saved, ".storage.example.test\""), std::size_t(entries));
    EXPECT_NE(saved.find("host-" + std::to_string(entries - 1) + ".storage"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.optionsPath() + ".bad"));
}

TEST_F(ConsoleProgramTest, CorruptOptionsFileIsKeptAsBad)
{
    const std::string corrupt = "<options><logging level=\"2\"></options";
    home_.writeOptions(corrupt);
    ConsoleProcess console;
    ASSERT_TRUE(console.start(program(), {}, home_, display()));
    ASSERT_TRUE(waitForMainWindow(true));
    EXPECT_EQ(console.stop(), 0);
    EXPECT_EQ(readFile(home_.optionsFolder() + "/UI.bad"), corrupt);
    EXPECT_NE(readFile(home_.optionsPath()).find("<options"), std::string::npos);
    std::string log = readFile(home_.logPath());
    EXPECT_NE(log.find("UI.bad"), std::string::npos) << log;
}

// A save that fails leaves the old file whole, is logged and shown to the user. Without root the
// options folder is made read-only; root writes there anyway, so then a file size limit below the
// document's size makes the write fail as a full disk would.
TEST_F(ConsoleProgramTest, FailedSaveAtExitKeepsTheOldFileAndIsLoggedAndReported)
{
    std::string large = LargeOptions(300);
    home_.writeOptions(large);
    ConsoleProcess console;
    bool root = geteuid() == 0;
    if (!root)
        fs::permissions(home_.optionsFolder(), fs::perms::owner_read | fs::perms::owner_exec);
    // The limit is inherited by the child: set it around the start only.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    if (root) {
        rlimit limit = saved;
        limit.rlim_cur = large.size() / 2;
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    }
    bool started = console.start(program(), {}, home_, display());
    if (root)
        setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitForMainWindow(true)) << console.errorOutput();
    kill(console.pid(), SIGTERM);
    int boxes = 0;
    EXPECT_EQ(answerMessageBoxesUntilExit(display(), console, &boxes), 0) << console.errorOutput();
    EXPECT_EQ(boxes, 1);
    if (!root)
        fs::permissions(home_.optionsFolder(), fs::perms::owner_all);

    EXPECT_EQ(readFile(home_.optionsPath()), large);
    std::string log = readFile(home_.logPath());
    EXPECT_NE(log.find("error: Saving of options XML failed."), std::string::npos) << log;
    // Saved while the log was still open: after the exit line.
    EXPECT_LT(log.find("Exiting the application..."), log.find("Saving of options XML failed."));
}

}  // namespace
}  // namespace vantrell::test
