#include "console_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shell_command.h"

extern char** environ;

namespace vantrell::test {

namespace fs = std::filesystem;

const char kMainWindowTitle[] = "Vantrell Console";
const char kMessageBoxTitle[] = "VantrellGUI";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

ConsoleHome::ConsoleHome() {}

void ConsoleHome::writeOptions(const std::string& text) const
{
    fs::create_directories(optionsFolder());
    std::ofstream out(optionsPath(), std::ios::binary | std::ios::trunc);
    out << text;
}

ConsoleProcess::~ConsoleProcess()
{
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

bool ConsoleProcess::start(const std::string& program, const std::vector<std::string>& args,
                           const ConsoleHome& home, const std::string& display,
                           const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    variables.erase("WAYLAND_DISPLAY");
    variables["DISPLAY"] = display;
    variables["HOME"] = home.home();
    variables["XDG_CONFIG_HOME"] = home.configHome();
    variables["XDG_STATE_HOME"] = home.stateHome();
    variables["GDK_BACKEND"] = "x11";
    variables["NO_AT_BRIDGE"] = "1";
    for (const auto& [name, value] : extra)
        variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    stderrPath_ = home.folder().file("stderr." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        pid_ = -1;
        return false;
    }
    status_ = -1;
    return true;
}

bool ConsoleProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0)
        return true;
    if (got == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
}

int ConsoleProcess::wait(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return status_;
    if (!waitUntil([this] { return !running(); }, limit))
        return -1;
    return status_;
}

int ConsoleProcess::stop(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return status_;
    kill(pid_, SIGTERM);
    int status = wait(limit);
    if (status < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
        return -1;
    }
    return status;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args)
{
    std::string command = "DISPLAY=" + shellWord(display) + " xdotool";
    for (const auto& arg : args)
        command += " " + shellWord(arg);
    return run(command).status == 0;
}

std::vector<std::string> findWindows(const std::string& display, const std::string& title, bool visibleOnly)
{
    std::string command = "DISPLAY=" + shellWord(display) + " xdotool search" + (visibleOnly ? " --onlyvisible" : "") +
                          " --name " + shellWord("^" + title + "$");
    Output out = run(command);
    std::vector<std::string> ids;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            ids.push_back(line);
    return ids;
}

int answerMessageBoxesUntilExit(const std::string& display, ConsoleProcess& console, int* boxes,
                                std::chrono::milliseconds limit)
{
    *boxes = 0;
    std::string last;
    bool ended = waitUntil(
        [&] {
            if (!console.running())
                return true;
            // No window manager runs: focus the box directly, then its default button takes Return.
            std::vector<std::string> shown = findWindows(display, kMessageBoxTitle, true);
            if (!shown.empty()) {
                if (shown.front() != last)
                    ++*boxes;
                last = shown.front();
                xdotool(display, {"windowfocus", "--sync", shown.front(), "key", "--clearmodifiers", "Return"});
            }
            return false;
        },
        limit);
    return ended ? console.wait(std::chrono::milliseconds(0)) : -1;
}

void ConsoleTest::SetUp()
{
    ASSERT_TRUE(xvfb_.start()) << xvfb_.error();
}

bool ConsoleTest::waitForMainWindow(bool visible, std::chrono::milliseconds limit)
{
    return waitUntil([&] { return !findWindows(display(), kMainWindowTitle, visible).empty(); }, limit);
}

}  // namespace vantrell::test
