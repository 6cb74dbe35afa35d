// The shell in-process: the command-line table, and install/start/stop/uninstall against a temporary
// unit folder and a fake systemctl that records its arguments and reports scripted states.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "ntservice.h"
#include "platform/programpath.h"
#include "platform/signals.h"
#include "shell_test_support.h"

namespace {

using shelltest::capturedLog;
using shelltest::readFile;

// A minimal service whose run returns 0 at once, so main comes back to the test with the shell's
// own result. The usage counter is its one observable effect; the control callbacks do nothing.
class TestService : public NtService {
public:
    const ServiceConfig& serviceConfig() override
    {
        // The config is static because the method returns a reference to it. Its first field is
        // the default service name: without --name, an install writes VantrellService.service and
        // VantrellService.cmdline.
        static const ServiceConfig c = {"VantrellService", "Vantrell iSCSI Service", "Enables network access.",
                                        0xF01FF, 16, 2, 1, nullptr, 0, nullptr};
        return c;
    }
    void usage() override { ++usageCount; }
    int run(int, char**) override { return 0; }
    void pause() override {}
    void resume() override {}
    void shutdown() override {}
    int usageCount = 0;
};

// One row of the parser table. An empty name, display or login means that no override was given.
// For the password the row holds just whether it was given, not its text.
struct ParseCase {
    std::vector<std::string> args;
    ServiceVerb verb;
    bool usage;
    std::string name, display, login;
    bool password;
    std::vector<std::string> runArgs;  // after the program path
};

TEST(ShellCommandLine, VerbsOverridesAndRunArguments)
{
    // The rows fix the parser's rules. The last verb wins, so --stop --start --stop gives Stop.
    // Matching is exact, so --Console, -hh and --h go through as run arguments. An option that
    // takes a value takes the next word whatever it looks like: --name --console names the service
    // "--console" and leaves the verb at Service. Such an option with no word after it asks for
    // usage.
    const ParseCase cases[] = {
        {{}, ServiceVerb::Service, false, "", "", "", false, {}},
        {{"--console", "-cx.conf", "3260"}, ServiceVerb::Console, false, "", "", "", false, {"-cx.conf", "3260"}},
        {{"--install", "--uninstall"}, ServiceVerb::Uninstall, false, "", "", "", false, {}},
        {{"--stop", "--start", "--stop"}, ServiceVerb::Stop, false, "", "", "", false, {}},
        {{"--console", "--help"}, ServiceVerb::Console, true, "", "", "", false, {}},
        {{"-?"}, ServiceVerb::Service, true, "", "", "", false, {}},
        {{"/h", "--install"}, ServiceVerb::Service, true, "", "", "", false, {}},
        {{"-h"}, ServiceVerb::Service, true, "", "", "", false, {}},
        {{"/?"}, ServiceVerb::Service, true, "", "", "", false, {}},
        {{"-x", "7", "--Console"}, ServiceVerb::Service, false, "", "", "", false, {"-x", "7", "--Console"}},
        {{"--install", "--name", "Vt", "--display", "My Vt", "--login", "iscsi", "-l3"}, ServiceVerb::Install,
         false, "Vt", "My Vt", "iscsi", false, {"-l3"}},
        {{"--install", "--password", "secret", "-o"}, ServiceVerb::Install, false, "", "", "", true, {"-o"}},
        {{"--console", "--name"}, ServiceVerb::Console, true, "", "", "", false, {}},
        {{"--password"}, ServiceVerb::Service, true, "", "", "", false, {}},
        {{"--name", "--console"}, ServiceVerb::Service, false, "--console", "", "", false, {}},
        {{"-hh", "--h"}, ServiceVerb::Service, false, "", "", "", false, {"-hh", "--h"}},
    };
    for (const ParseCase& c : cases) {
        std::vector<std::string> store = c.args;
        store.insert(store.begin(), "/bin/VantrellService");
        std::vector<char*> argv;
        // The pointers refer to the characters inside store, so store must not grow or be changed
        // once this loop has begun.
        for (std::string& s : store)
            argv.push_back(s.data());
        // The array ends with a null pointer, as the argv of a real main does; the count passed
        // along leaves that entry out.
        argv.push_back(nullptr);
        ServiceCommandLine cl = parseServiceCommandLine(int(store.size()), argv.data());
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.usage, c.usage) << label;
        // Once usage is asked for, the other fields are not compared, so the verb and runArgs
        // written in those rows are not checked.
        if (c.usage)
            continue;
        EXPECT_EQ(cl.verb, c.verb) << label;
        EXPECT_EQ(cl.name, c.name) << label;
        EXPECT_EQ(cl.display, c.display) << label;
        EXPECT_EQ(cl.login, c.login) << label;
        EXPECT_EQ(cl.passwordGiven, c.password) << label;
        // The program path stays first in runArgs, where run expects argv[0]. For --console
        // -cx.conf 3260 the result is the path, -cx.conf and 3260, with the verb itself taken out.
        std::vector<std::string> expected = c.runArgs;
        expected.insert(expected.begin(), "/bin/VantrellService");
        EXPECT_EQ(cl.runArgs, expected) << label;
    }
}

// Runs the service's main as a process start would and returns its exit code. The arguments are
// taken by value, so the program path can be put in front and the strings stay alive until main
// returns. That path is a made-up one: an installed unit must name platform::programPath()
// instead.
int callMain(TestService& s, std::vector<std::string> args)
{
    args.insert(args.begin(), "/bin/VantrellService");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return s.main(int(args.size()), argv.data());
}

// Runs the verbs in-process with the service manager pointed at a temporary folder. A test scripts
// the states, calls main through callMain, then checks the exit code, the log, the files and the
// recorded systemctl calls. The fixture owns a TestService, and since just one service object may
// exist at a time, a test here must not create a second one.
class ShellManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The captured log outlives a single test, so it is emptied here; otherwise a text logged
        // by an earlier test could satisfy a search in this one.
        shelltest::captureLog();
        shelltest::clearCapturedLog();
        units = dir.path() + "/units";
        params = dir.path() + "/params";
        // Just the unit folder is created; the parameters folder is only named, and the install
        // tests expect to read files from it afterwards.
        mkdir(units.c_str(), 0755);
        platform::SystemdSettings s;
        s.unitDir = units;
        s.parametersDir = params;
        s.systemctl = shelltest::writeFakeSystemctl(dir.path());
        // The manager must be replaced before a verb runs, so that install, start and stop reach
        // the fake systemctl and the temporary folders and not the system's own.
        service.setServiceManager(platform::makeSystemdServiceManager(s));
        service.setPollTimes(10, 5);
    }
    // Scripts the answers of the fake systemctl, one state on each line in the order they are
    // reported. Tests set it again before a new scenario.
    void states(const std::string& lines) { shelltest::writeFile(dir.file("states"), lines); }
    std::string calls() { return readFile(dir.file("calls")); }

    shelltest::TempDir dir;
    std::string units, params;
    TestService service;
};

// Usage takes precedence over the verb: both command lines ask for an install, yet main returns 0
// and no unit file appears.
TEST_F(ShellManagerTest, HelpAndMissingValuePrintUsageOnly)
{
    EXPECT_EQ(callMain(service, {"--install", "-?"}), 0);
    EXPECT_EQ(callMain(service, {"--install", "--name"}), 0);
    EXPECT_EQ(service.usageCount, 2);
    EXPECT_FALSE(shelltest::fileExists(units + "/VantrellService.service"));
}

TEST_F(ShellManagerTest, InstallWritesNotifyUnitAndStoredCommandLine)
{
    ASSERT_EQ(callMain(service, {"--install", "--name", "Vt1", "--display", "Vantrell test", "--login", "iscsi",
                                 "-ca b.conf", "3270"}),
              0)
        << capturedLog();
    std::string unit = readFile(units + "/Vt1.service");
    std::string program = platform::programPath();
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + program + "\" --name Vt1\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WorkingDirectory=" + platform::programFolder() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("User=iscsi\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Vantrell test\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("TimeoutStopSec=40\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("LimitNOFILE=1048576\n"), std::string::npos) << unit;
    std::string block = readFile(params + "/Vt1.cmdline");
    EXPECT_EQ(block, program + std::string("\0-ca b.conf\0" "3270\0\0", 18));
    EXPECT_EQ(calls(), "daemon-reload\nenable Vt1.service\n");
    std::string log = capturedLog();
    EXPECT_NE(log.find("ntsrv: Installing 'Vt1' service..."), std::string::npos) << log;
    EXPECT_NE(log.find("ntsrv: 'Vt1' service has been installed successfully."), std::string::npos) << log;

    // A second install finds the service.
    EXPECT_EQ(callMain(service, {"--install", "--name", "Vt1"}), 1);
    EXPECT_NE(capturedLog().find("*ERROR* CreateService failed: The specified service already exists."),
              std::string::npos);
}

// Each refusal must come before anything is written, which the two checks after the loop confirm
// for all rows together.
TEST_F(ShellManagerTest, InstallRefusesWhatCannotBeStoredSafely)
{
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"--install", std::string(4096, 'a')}, "do not fit in the stored command line"},
        {{"--install", "--password", "s3cret"}, "--password is not supported"},
        {{"--install", "--name", "a/b"}, "*ERROR* Invalid service name 'a/b'"},
        {{"--install", "--name", std::string(201, 'n')}, "*ERROR* Invalid service name"},
        {{"--install", "--login", "root\nUser=x"}, "*ERROR* Invalid service account name"},
        {{"--start", "--name", "x y"}, "*ERROR* Invalid service name 'x y'"},
    };
    for (const Case& c : cases) {
        shelltest::clearCapturedLog();
        EXPECT_EQ(callMain(service, c.args), 1);
        EXPECT_NE(capturedLog().find(c.text), std::string::npos) << capturedLog();
        // The password must not show up in the log, not even in the message that refuses it.
        EXPECT_EQ(capturedLog().find("s3cret"), std::string::npos);
    }
    EXPECT_TRUE(shelltest::listFiles(units, ".service").empty());
    EXPECT_FALSE(shelltest::fileExists(dir.file("calls")));
}

TEST_F(ShellManagerTest, StoredCommandLineJustFits)
{
    // The argument is sized from the real program path because that path is stored too. With a
    // path of 24 characters the argument has 4095 - 24 - 2 = 4069, and 24 + 1 + 4069 + 1 = 4095.
    // The closing NUL makes the file one byte longer than the limit.
    std::string program = platform::programPath();
    // The path and the argument with their NULs take exactly 4095 bytes.
    std::string arg(kStoredCommandLineMax - program.size() - 2, 'a');
    EXPECT_EQ(callMain(service, {"--install", arg}), 0) << capturedLog();
    EXPECT_EQ(readFile(params + "/VantrellService.cmdline").size(), kStoredCommandLineMax + 1);
}

TEST_F(ShellManagerTest, StartPollsUntilRunning)
{
    // The content of the unit does not matter here: its presence is what makes the service count
    // as installed.
    shelltest::writeFile(units + "/Vt.service", "x");
    // The first state answers the check made before the start. The rest are read by the polling
    // that follows, which is needed because --no-block returns without waiting for the unit to
    // come up.
    states("inactive\nactivating\nactivating\nactive\n");
    EXPECT_EQ(callMain(service, {"--start", "--name", "Vt"}), 0) << capturedLog();
    EXPECT_NE(calls().find("start --no-block Vt.service\n"), std::string::npos) << calls();
    EXPECT_NE(capturedLog().find("'Vt' service has been started successfully."), std::string::npos);
}

// Goes through the other ends of a start: already running, failed while starting, start command
// refused, not installed. The log is not cleared in between, so the steps can be told apart just
// because they look for different texts.
TEST_F(ShellManagerTest, StartTexts)
{
    shelltest::writeFile(units + "/Vt.service", "x");
    states("active\n");
    EXPECT_EQ(callMain(service, {"--start", "--name", "Vt"}), 0);
    EXPECT_NE(capturedLog().find("'Vt' service is already running."), std::string::npos);
    // This has to be checked before the next runs, which do issue a start that would be recorded.
    EXPECT_EQ(calls().find("start"), std::string::npos);

    states("inactive\nactivating\nfailed\n");
    EXPECT_EQ(callMain(service, {"--start", "--name", "Vt"}), 1);
    EXPECT_NE(capturedLog().find("*ERROR* Failed to start 'Vt' service."), std::string::npos);

    states("inactive\n");
    // This marker file makes the fake's start command fail. The test does not remove it, so a case
    // that needs a working start belongs above this point.
    shelltest::writeFile(dir.file("fail_start"), "");
    EXPECT_EQ(callMain(service, {"--start", "--name", "Vt"}), 1);
    EXPECT_NE(capturedLog().find("*ERROR* StartService failed: "), std::string::npos);

    // No unit exists under this name, so the run ends at opening the service and does not reach
    // the start command.
    EXPECT_EQ(callMain(service, {"--start", "--name", "Other"}), 1);
    EXPECT_NE(capturedLog().find("*ERROR* OpenService failed: The specified service does not exist"),
              std::string::npos);
}

TEST_F(ShellManagerTest, StopTexts)
{
    shelltest::writeFile(units + "/Vt.service", "x");
    // Stopping a service that is not running counts as success, so the exit code is 0.
    states("inactive\n");
    EXPECT_EQ(callMain(service, {"--stop", "--name", "Vt"}), 0);
    EXPECT_NE(capturedLog().find("'Vt' service has not beed started."), std::string::npos);

    states("active\ndeactivating\ninactive\n");
    EXPECT_EQ(callMain(service, {"--stop", "--name", "Vt"}), 0);
    EXPECT_NE(calls().find("stop --no-block Vt.service\n"), std::string::npos);
    EXPECT_NE(capturedLog().find("'Vt' service has been stopped successfully."), std::string::npos);

    // A unit that goes back to active after deactivating has not stopped, and the wait must end in
    // a failure.
    states("active\ndeactivating\nactive\n");
    EXPECT_EQ(callMain(service, {"--stop", "--name", "Vt"}), 1);
    EXPECT_NE(capturedLog().find("*ERROR* Failed to stop 'Vt' service: "), std::string::npos);
}

TEST_F(ShellManagerTest, UninstallStopsThenRemovesUnitAndCommandLine)
{
    ASSERT_EQ(callMain(service, {"--install", "--name", "Vt", "-o"}), 0);
    // Uninstall stops a running service first, so these states are used up by that stop before the
    // files are removed.
    states("active\ndeactivating\ninactive\n");
    EXPECT_EQ(callMain(service, {"--uninstall", "--name", "Vt"}), 0) << capturedLog();
    EXPECT_FALSE(shelltest::fileExists(units + "/Vt.service"));
    EXPECT_FALSE(shelltest::fileExists(params + "/Vt.cmdline"));
    std::string c = calls();
    // The position in the record shows the order. A stop that was not recorded gives npos, the
    // largest value, and fails the comparison.
    EXPECT_LT(c.find("stop --no-block Vt.service"), c.find("disable Vt.service")) << c;
    EXPECT_NE(capturedLog().find("'Vt' service has been uninstalled successfully."), std::string::npos);

    // Not installed: the stop fails to open it, and nothing is removed.
    EXPECT_EQ(callMain(service, {"--uninstall", "--name", "Vt"}), 1);
    // The log still holds the first uninstall, so the search begins at its success message; an
    // "Uninstalling" text found after that could come just from the second run.
    EXPECT_EQ(capturedLog().find("Uninstalling 'Vt' service...", capturedLog().find("uninstalled successfully")),
              std::string::npos);
}

// Walks the status record through one life of the service. Pending states count the check point
// up, 1 and then 2, and running sets it back to 0. The stopped event is set before the first run,
// cleared by a pending start and set again by the stopped state.
TEST_F(ShellManagerTest, StatusRecordAndStoppedEvent)
{
    // Console mode reports nothing but keeps the record and the event. Its signal thread needs the
    // control signals blocked, as main does before any thread starts.
    ASSERT_TRUE(platform::blockControlSignals());
    EXPECT_TRUE(service.stoppedEvent().isSet());
    ASSERT_EQ(callMain(service, {"--console"}), 0);
    EXPECT_TRUE(service.stoppedEvent().isSet());
    EXPECT_TRUE(service.setStatus(SERVICE_START_PENDING));
    EXPECT_EQ(service.checkPoint(), 1u);
    EXPECT_FALSE(service.stoppedEvent().isSet());
    EXPECT_TRUE(service.setStatus(SERVICE_STOP_PENDING));
    EXPECT_EQ(service.checkPoint(), 2u);
    EXPECT_TRUE(service.setStatus(SERVICE_RUNNING));
    EXPECT_EQ(service.checkPoint(), 0u);
    EXPECT_TRUE(service.setStatus(SERVICE_STOPPED));
    EXPECT_TRUE(service.stoppedEvent().isSet());
    // A control code the handler does not know is logged and otherwise has no effect that the test
    // looks for.
    service.controlHandler(99);
    EXPECT_NE(capturedLog().find("*ERROR* Got invalid control signal 99."), std::string::npos);
}

}  // namespace

namespace {

// This is a plain TEST because the ShellManagerTest fixture already owns a service object, which
// would make even the first one here a second. The assertion is logged and execution goes on, so
// the text can be read from the captured log.
TEST(ShellInstance, ASecondServiceObjectIsAnAssertion)
{
    shelltest::captureLog();
    shelltest::clearCapturedLog();
    {
        TestService first;
        EXPECT_EQ(NtService::instance(), &first);
        EXPECT_EQ(capturedLog().find("!ms_instance"), std::string::npos);
        TestService second;
        EXPECT_NE(capturedLog().find("debug: assertion failed: "), std::string::npos) << capturedLog();
        EXPECT_NE(capturedLog().find("(!ms_instance)"), std::string::npos) << capturedLog();
    }
    // Both objects are gone at the end of the block, and the instance pointer must be cleared so
    // that a later test can create its own service.
    EXPECT_EQ(NtService::instance(), nullptr);
}

}  // namespace
