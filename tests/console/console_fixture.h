// The console's end-to-end fixture: an X server, a temporary HOME with its own configuration and
// state folders, the real VantrellGUI started there, and xdotool to look at its windows. Every wait
// is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "service_process.h"
#include "xvfb_server.h"

namespace vantrell::test {

// The main window's title (string 128 of the US English pack) and the caption of message boxes.
extern const char kMainWindowTitle[];
extern const char kMessageBoxTitle[];

// Polls condition every 20 ms until it holds or limit passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
std::string readFile(const std::string& path);
std::size_t countOf(const std::string& text, const std::string& what);

// A temporary HOME with XDG_CONFIG_HOME and XDG_STATE_HOME inside it.
class ConsoleHome {
public:
    ConsoleHome();
    const std::string& home() const { return folder_.path(); }
    std::string configHome() const { return folder_.file("config"); }
    std::string stateHome() const { return folder_.file("state"); }
    std::string optionsFolder() const { return configHome() + "/Kelvor Brannick Software/Vantrell/Options"; }
    std::string optionsPath() const { return optionsFolder() + "/UI"; }
    std::string stateFolder() const { return stateHome() + "/Vantrell"; }
    std::string logPath() const { return stateFolder() + "/VantrellGUI.log"; }
    // Writes the options file (creating its folders).
    void writeOptions(const std::string& text) const;
    const TempFolder& folder() const { return folder_; }

private:
    TempFolder folder_;
};

class ConsoleProcess {
public:
    ConsoleProcess() = default;
    ~ConsoleProcess();
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    // Starts program with args, the environment of home and display added to this one's (DISPLAY,
    // HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, GDK_BACKEND=x11) and extra; its standard error goes to
    // a file in home. False when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& args, const ConsoleHome& home,
               const std::string& display, const std::map<std::string, std::string>& extra = {});
    // Waits for the end; the exit status (128 + signal when killed), -1 on time-out.
    int wait(std::chrono::milliseconds limit);
    // SIGTERM, then waits; -1 when it had to be killed.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool running();
    std::string errorOutput() const { return readFile(stderrPath_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string stderrPath_;
};

// The ids of the windows whose name is exactly title (only mapped ones when visibleOnly).
std::vector<std::string> findWindows(const std::string& display, const std::string& title, bool visibleOnly);
// Runs xdotool with arguments (each one shell word); true on exit code 0.
bool xdotool(const std::string& display, const std::vector<std::string>& args);
class ConsoleProcess;
// Until console ends: presses the default button of each message box it shows. Returns the exit
// status (-1 when it did not end within limit) and the number of boxes answered in *boxes.
int answerMessageBoxesUntilExit(const std::string& display, ConsoleProcess& console, int* boxes,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The fixture: one X server per test, a home, the program folder of the build.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::string program() const { return programFolder() + "/VantrellGUI"; }
    const std::string& display() const { return xvfb_.display(); }
    bool waitForMainWindow(bool visible, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool mainWindowVisible() const { return !findWindows(display(), kMainWindowTitle, true).empty(); }

    XvfbServer xvfb_;
    ConsoleHome home_;
};

}  // namespace vantrell::test
