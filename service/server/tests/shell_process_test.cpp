// The shell as a process: the test program (the real main with a test ServiceApplication) copied into a
// temporary folder, so its program folder (and its crash dumps) belong to the test alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "crashdump.h"
#include "platform/spawn.h"
#include "shell_test_support.h"

namespace {

using shelltest::readFile;

// Runs a private copy of the test service as a child process. A test starts it with start, waits
// for a text in its error output or on the notify socket, sends a signal if needed, then checks
// the exit code, the output and the dump files. Waiting for the text comes first because a signal
// sent too early could reach a child that is not ready for it.
class ShellProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = dir.file("VantrellService");
        int status = -1;
        // Two results are checked: the return value tells whether cp could be run, and status is
        // cp's own exit code. A fatal failure in SetUp keeps the test body from running without a
        // program.
        ASSERT_EQ(platform::runProgram("/bin/cp", {"cp", SHELL_TEST_SERVICE, program}, &status, nullptr), 0);
        ASSERT_EQ(status, 0);
    }
    void TearDown() override
    {
        // Tests that do not open a notify socket leave the descriptor at -1, and there is nothing
        // to close.
        if (notifyFd >= 0)
            close(notifyFd);
    }

    // A datagram socket of the test's own in the abstract namespace; returns its NOTIFY_SOCKET name.
    std::string openNotifySocket()
    {
        // The process id, the attempt and the clock make a clash unlikely; if bind still fails,
        // another name is tried, up to 20 times.
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::string name = "@vantrell-shell-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
            // Close-on-exec keeps this socket out of the child, which is to reach it by name just
            // as it would reach systemd's.
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, name.data(), name.size());
            // The abstract namespace is marked by a leading NUL byte. The @ in the returned name
            // is the printable form of that byte used in NOTIFY_SOCKET, so it is overwritten in
            // the address.
            a.sun_path[0] = '\0';
            // The length covers exactly the bytes of the name. An abstract name is not ended by a
            // NUL, so passing the size of the whole structure would make the trailing zeros part
            // of it and the child's datagrams would not find the socket.
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())) == 0) {
                notifyFd = fd;
                return name;
            }
            close(fd);
        }
        // An empty name reports failure, so callers assert on it before they start a child.
        return std::string();
    }

    // Datagrams until one contains text (bounded); all of them joined.
    std::string receiveUntil(const std::string& text, int timeoutMs)
    {
        std::string all;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The wait is cut into slices of 50 ms so that the deadline is checked again even when
        // nothing arrives. When the time runs out, what has come so far is returned, and the
        // caller has to look for the text itself.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{notifyFd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            char buffer[512];
            ssize_t n = recv(notifyFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            // On a datagram socket one recv gives one message, so the text must lie within a
            // single datagram to be found.
            std::string d(buffer, size_t(n));
            // The separator keeps messages apart in the joined text: a search for several lines in
            // a row, such as STATUS followed by EXTEND_TIMEOUT_USEC, matches just when they came
            // in the same datagram.
            all += d + "\n--\n";
            if (d.find(text) != std::string::npos)
                break;
        }
        return all;
    }

    // Removes NOTIFY_SOCKET by default, so a test run that is itself started under systemd does
    // not hand its socket to the child. Tests that set the variable pass an empty unset list.
    shelltest::Child start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                           std::vector<std::string> unset = {"NOTIFY_SOCKET"})
    {
        return shelltest::startChild(program, args, env, dir.path(), unset);
    }

    // Reads the dump as a core file of the copied program and returns gdb's text. The first bt is
    // for the thread gdb selects, the second command covers all threads. -nx keeps the user's gdb
    // settings out, and timeout ends gdb after 120 seconds. The exit status is not looked at, so a
    // failed gdb shows as missing text in the caller's checks.
    std::string gdbBacktrace(const std::string& dump)
    {
        std::string out;
        int status = -1;
        platform::runProgram("/usr/bin/timeout",
                             {"timeout", "120", "gdb", "-nx", "-batch", "-ex", "bt", "-ex", "thread apply all bt",
                              program, dump},
                             &status, &out);
        return out;
    }

    shelltest::TempDir dir;
    std::string program;
    // Stays at -1 until openNotifySocket succeeds; TearDown closes it.
    int notifyFd = -1;
};

// The output is compared as a whole, so each space and the exact spelling are fixed here, and a
// change to the usage text has to be made in both places. Run must not be reached even though
// --console is given.
TEST_F(ShellProcess, UsageTextAndExitCode)
{
    auto child = start({"--console", "--help"});
    EXPECT_EQ(shelltest::waitChild(child, 30000), 0);
    const char* expected =
        "\n"
        "Usage: VantrellService.exe [service options] [<Vantrell options> [port]]\n"
        "\n"
        "  -?, -h, --help            - display this message.\n"
        "\n"
        "Service options:\n"
        "  --console                 - run as usual concole application.\n"
        "  --install                 - installs the service as service \"name\".\n"
        "      --login <name>        - the service account name.\n"
        "      --password <password> - the service account password.\n"
        "  --uninstall               - uninstalls the service \"name\".\n"
        "  --start                   - starts the service \"name\".\n"
        "  --stop                    - stops the service \"name\".\n"
        "  --name <name>             - changes service name to \"name\".\n"
        "  --display <display name>  - changes service display name to \"display name\".\n"
        "\n"
        "Vantrell options:\n"
        "  -d                        - detach console (only if --console also used).\n"
        "  -c<config>                - select configuration file. Default is 'vantrell.conf'.\n"
        "  -l<0-3>                   - set level of log messages.\n"
        "  -lm<mask>                 - set mask of log messages.\n"
        "  -lp<prefix>               - set prefix for the log files.\n"
        "  -o                        - redirect logs messages to file.\n"
        "\n"
        "Example:\n"
        "  VantrellService.exe --console -cvantrell.conf 3260\n";
    EXPECT_EQ(readFile(child.out), expected);
    EXPECT_EQ(readFile(child.err).find("test run"), std::string::npos);
}

// Plays the part of systemd for one full run: it reads the notifications, asks for the status with
// SIGUSR1, then stops the service with SIGTERM and expects exit code 0.
TEST_F(ShellProcess, ServiceModeReportsReadyAndStopsOnSigterm)
{
    std::string name = openNotifySocket();
    ASSERT_FALSE(name.empty());
    auto child = start({"-x"}, {{"NOTIFY_SOCKET", name}}, {});
    std::string first = receiveUntil("READY=1", 30000);
    // The extension is given in microseconds, so 3000000 asks for 3 seconds. It must come in the
    // same datagram as the starting status.
    EXPECT_NE(first.find("STATUS=Starting...\nEXTEND_TIMEOUT_USEC=3000000"), std::string::npos) << first;
    ASSERT_NE(first.find("READY=1"), std::string::npos) << first << readFile(child.err);
    kill(child.pid, SIGUSR1);
    // The reply to SIGUSR1 is awaited before SIGTERM is sent; with both signals pending, the stop
    // could be handled first.
    ASSERT_TRUE(shelltest::waitForText(child.err, "Got SERVICE_CONTROL_INTERROGATE signal.", 30000));
    kill(child.pid, SIGTERM);
    // STATUS=Stopped comes last, so the text collected up to it must also contain the earlier
    // STOPPING=1.
    std::string rest = receiveUntil("STATUS=Stopped", 30000);
    EXPECT_NE(rest.find("STOPPING=1"), std::string::npos) << rest;
    EXPECT_NE(rest.find("STATUS=Stopped"), std::string::npos) << rest;
    EXPECT_EQ(shelltest::waitChild(child, 30000), 0);
    std::string err = readFile(child.err);
    EXPECT_NE(err.find("ntsrv: Got SERVICE_CONTROL_STOP signal."), std::string::npos) << err;
    // Service mode takes its arguments from the stored command line only: none is stored here.
    EXPECT_NE(err.find("test run: mode=service args=\n"), std::string::npos) << err;
    EXPECT_NE(err.find("test run: returns"), std::string::npos) << err;
}

// Without NOTIFY_SOCKET there is no manager to report to. The service mode must then end with code
// 1 before run is entered, which the missing "test run" line shows.
TEST_F(ShellProcess, ServiceModeWithoutManagerFailsAsMissingDispatcher)
{
    auto child = start({});
    EXPECT_EQ(shelltest::waitChild(child, 30000), 1);
    std::string err = readFile(child.err);
    EXPECT_NE(err.find("ntsrv: Staring in service mode..."), std::string::npos) << err;
    EXPECT_NE(err.find("ntsrv: *ERROR* StartServiceCtrlDispatcher failed: "), std::string::npos) << err;
    EXPECT_EQ(err.find("test run"), std::string::npos) << err;
}

// The value 3 travels through the stored command line: the install saves exit=3, the second
// process is given just the name, reads the argument back and ends with that code.
TEST_F(ShellProcess, ServiceExitCodeIsTheProcessStatus)
{
    std::string name = openNotifySocket();
    ASSERT_FALSE(name.empty());
    std::string units = dir.file("units");
    mkdir(units.c_str(), 0755);
    // Both processes need the same folders, because the service start reads what the install
    // wrote. They also keep the install away from the real unit folder and systemctl.
    std::map<std::string, std::string> env = {{"VANTRELL_UNIT_DIR", units},
                                              {"VANTRELL_PARAMETERS_DIR", dir.file("params")},
                                              {"VANTRELL_SYSTEMCTL", shelltest::writeFakeSystemctl(dir.path())}};
    auto install = start({"--install", "--name", "Vt9", "exit=3"}, env);
    ASSERT_EQ(shelltest::waitChild(install, 30000), 0) << readFile(install.err);
    // The socket is added after the install, so just the service process is told about it.
    env["NOTIFY_SOCKET"] = name;
    auto child = start({"--name", "Vt9"}, env, {});
    EXPECT_EQ(shelltest::waitChild(child, 30000), 3) << readFile(child.err);
}

// Checks the round trip across two processes. An argument with a space inside, "-ca b.conf", must
// come back as one argument and not as two.
TEST_F(ShellProcess, InstalledArgumentsComeBackAtServiceStart)
{
    std::string name = openNotifySocket();
    ASSERT_FALSE(name.empty());
    std::string units = dir.file("units");
    mkdir(units.c_str(), 0755);
    std::map<std::string, std::string> env = {{"VANTRELL_UNIT_DIR", units},
                                              {"VANTRELL_PARAMETERS_DIR", dir.file("params")},
                                              {"VANTRELL_SYSTEMCTL", shelltest::writeFakeSystemctl(dir.path())}};
    auto install = start({"--install", "--name", "Vt1", "-ca b.conf", "3270"}, env);
    ASSERT_EQ(shelltest::waitChild(install, 30000), 0) << readFile(install.err);
    std::string unit = readFile(units + "/Vt1.service");
    EXPECT_NE(unit.find("ExecStart=\"" + program + "\" --name Vt1\n"), std::string::npos) << unit;
    // The working folder is the program's own folder with its trailing slash, which here is the
    // temporary one.
    EXPECT_NE(unit.find("WorkingDirectory=" + dir.path() + "/\n"), std::string::npos) << unit;

    // As systemd starts it: the unit's ExecStart arguments and a notify socket.
    env["NOTIFY_SOCKET"] = name;
    auto child = start({"--name", "Vt1"}, env, {});
    ASSERT_NE(receiveUntil("READY=1", 30000).find("READY=1"), std::string::npos) << readFile(child.err);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(shelltest::waitChild(child, 30000), 0);
    // The test program joins its arguments with a bar, so "-ca b.conf|3270" shows exactly two of
    // them.
    EXPECT_NE(readFile(child.err).find("test run: mode=service args=-ca b.conf|3270\n"), std::string::npos)
        << readFile(child.err);
}

// Each signal gets a child of its own, since the first one already ends the process. The event is
// the number the log line must name: SIGTERM, for example, has to give "Got 6 control signal.
// Stopping...".
TEST_F(ShellProcess, ConsoleModeStopsOnEachConsoleSignal)
{
    struct Case {
        int signo;
        int event;
    } cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}};
    for (const Case& c : cases) {
        auto child = start({"--console", "-l2", "3260"});
        // The line printed by run shows that startup is over, so the signal meets a service that
        // can be stopped.
        ASSERT_TRUE(shelltest::waitForText(child.err, "test run: mode=console args=-l2|3260", 30000))
            << readFile(child.err);
        kill(child.pid, c.signo);
        EXPECT_EQ(shelltest::waitChild(child, 30000), 0) << c.signo;
        std::string err = readFile(child.err);
        EXPECT_NE(err.find("ntsrv: Staring in console mode..."), std::string::npos) << err;
        EXPECT_NE(err.find("Got " + std::to_string(c.event) + " control signal. Stopping..."), std::string::npos)
            << err;
        EXPECT_NE(err.find("test run: returns"), std::string::npos) << err;
        // The watchdog thread started (its stack raised to the system's minimum) and was released.
        EXPECT_EQ(err.find("watchdog:"), std::string::npos) << err;
    }
}

// With the hang argument the stop does not finish by itself, and the watchdog, cut to 300 ms
// through the environment, must end the process. The exit code is still 0; the missing "test run:
// returns" line shows that run did not come back.
TEST_F(ShellProcess, WatchdogEndsAStopThatHangs)
{
    auto child = start({"--console", "hang"}, {{"VANTRELL_STOP_WATCHDOG_MS", "300"}});
    ASSERT_TRUE(shelltest::waitForText(child.err, "test run: mode=console", 30000)) << readFile(child.err);
    kill(child.pid, SIGQUIT);
    EXPECT_EQ(shelltest::waitChild(child, 60000), 0);
    std::string err = readFile(child.err);
    EXPECT_NE(err.find("Got 1 control signal. Stopping..."), std::string::npos) << err;
    EXPECT_NE(err.find("ntsrv: watchdog: Failed to stop the service."), std::string::npos) << err;
    EXPECT_EQ(err.find("test run: returns"), std::string::npos) << err;
}

// A fault in a worker must cost just that thread: the log, the dump and the later line from run
// are checked in turn, and the process ends with 0.
TEST_F(ShellProcess, WorkerFaultWritesOneDumpThatGdbReadsAndTheProcessGoesOn)
{
    auto child = start({"--console", "worker-fault"});
    EXPECT_EQ(shelltest::waitChild(child, 120000), 0);
    std::string err = readFile(child.err);
    EXPECT_NE(err.find("debug: The program encountered a serious error and may be closed. Crash dump will be created."),
              std::string::npos) << err;
    EXPECT_NE(err.find("test worker: thread is terminated because of an exception."), std::string::npos) << err;
    EXPECT_NE(err.find("test run: still running after the worker"), std::string::npos) << err;
    auto dumps = shelltest::listFiles(dir.path(), ".mdmp");
    ASSERT_EQ(dumps.size(), 1u) << err;
    // The time in the name is not known in advance, so just the length is compared with a sample
    // of the same form: 29 characters.
    EXPECT_EQ(dumps[0].size(), std::strlen("Vantrell.20261219.044012.mdmp")) << dumps[0];
    std::string dump = dir.file(dumps[0]);
    EXPECT_NE(err.find("Minidump '" + dump + "' created successfully."), std::string::npos) << err;
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // The mask drops the file type bits. A dump holds the memory of the process, so it must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bt = gdbBacktrace(dump);
    // The backtrace has to name the faulting function and the signal, which shows that the dump
    // carries the registers of the moment of the fault and not those of the code that wrote it.
    EXPECT_NE(bt.find("vantrellTestFaultingFunction"), std::string::npos) << bt;
    EXPECT_NE(bt.find("SIGSEGV"), std::string::npos) << bt;
    // The other threads are in the dump too, with their own registers: the main thread is in run.
    EXPECT_NE(bt.find("Thread 2 ("), std::string::npos) << bt;
    EXPECT_NE(bt.find("ServiceApplication::run ("), std::string::npos) << bt;
}

// An exception that leaves the worker and an exhausted stack must end as a plain fault does: one
// dump, the thread ended, the process still running.
TEST_F(ShellProcess, EscapedExceptionAndStackOverflowInWorkersTakeTheFaultPath)
{
    for (const char* arg : {"worker-throw", "worker-overflow"}) {
        // Each case has its own folder and program copy, because dumps land beside the program and
        // the count of one must not include the dump of the case before.
        shelltest::TempDir own;
        std::string copy = own.file("VantrellService");
        int status = -1;
        ASSERT_EQ(platform::runProgram("/bin/cp", {"cp", program, copy}, &status, nullptr), 0);
        auto child = shelltest::startChild(copy, {"--console", arg}, {}, own.path());
        EXPECT_EQ(shelltest::waitChild(child, 120000), 0) << arg;
        std::string err = readFile(child.err);
        EXPECT_NE(err.find("test worker: thread is terminated because of an exception."), std::string::npos)
            << arg << err;
        EXPECT_NE(err.find("test run: still running after the worker"), std::string::npos) << arg << err;
        EXPECT_EQ(shelltest::listFiles(own.path(), ".mdmp").size(), 1u) << arg << err;
    }
}

// Two faults must both be logged and both be dumped. Searching again from one character past the
// first match proves that a second message is there.
TEST_F(ShellProcess, FaultsOnTwoWorkersWriteTheirDumpsInTurn)
{
    auto child = start({"--console", "two-worker-faults"});
    EXPECT_EQ(shelltest::waitChild(child, 120000), 0);
    std::string err = readFile(child.err);
    size_t first = err.find("test worker: thread is terminated because of an exception.");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find("test worker: thread is terminated because of an exception.", first + 1), std::string::npos)
        << err;
    size_t created = err.find("' created successfully.");
    ASSERT_NE(created, std::string::npos) << err;
    EXPECT_NE(err.find("' created successfully.", created + 1), std::string::npos) << err;
    // The same second gives the same name, and the later dump replaces the earlier one.
    size_t dumps = shelltest::listFiles(dir.path(), ".mdmp").size();
    // Two dumps remain when they were written in different seconds, one when they shared a second,
    // so either count is right. The two "created successfully" lines are what prove that both were
    // written.
    EXPECT_GE(dumps, 1u);
    EXPECT_LE(dumps, 2u);
    EXPECT_NE(err.find("test run: still running after the worker"), std::string::npos) << err;
}

// Outside a worker's frame there is no thread that could be ended alone, so the whole process goes
// with code 1, after one dump and without run returning.
TEST_F(ShellProcess, FaultsOutsideWorkerFramesEndTheProcessWithCodeOne)
{
    struct Case {
        const char* arg;
        bool terminatingLine;
    } cases[] = {{"main-fault", true}, {"unframed-fault", false}, {"unframed-throw", false}};
    for (const Case& c : cases) {
        shelltest::TempDir own;
        std::string copy = own.file("VantrellService");
        int status = -1;
        ASSERT_EQ(platform::runProgram("/bin/cp", {"cp", program, copy}, &status, nullptr), 0);
        auto child = shelltest::startChild(copy, {"--console", c.arg}, {}, own.path());
        EXPECT_EQ(shelltest::waitChild(child, 120000), 1) << c.arg;
        std::string err = readFile(child.err);
        // The comparison works both ways: the terminating line must be present for the fault on
        // the main thread and absent for the two unframed cases.
        EXPECT_EQ(err.find("error: Terminating the application because of exception.") != std::string::npos,
                  c.terminatingLine) << c.arg << err;
        EXPECT_EQ(shelltest::listFiles(own.path(), ".mdmp").size(), 1u) << c.arg << err;
        EXPECT_EQ(err.find("test run: returns"), std::string::npos) << err;
    }
}

TEST_F(ShellProcess, DumpThatCannotBeCreatedIsLoggedAndTheThreadStillEnds)
{
    // Every dump name of the next two minutes is taken by a folder, so the file cannot be created.
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // The range starts one second early and reaches 119 seconds ahead, well past the 60 seconds
    // the child is given, so whichever second it faults in has a folder in the way.
    for (long long t = now - 1; t < now + 120; ++t) {
        char name[64];
        // The names come from the same function that is tested below, so they follow its format
        // and its UTC time. The buffer of 64 has ample room for 29 characters and the NUL.
        crashDumpFileName(t, name);
        mkdir(dir.file(name).c_str(), 0700);
    }
    auto child = start({"--console", "worker-fault"});
    EXPECT_EQ(shelltest::waitChild(child, 60000), 0);
    std::string err = readFile(child.err);
    EXPECT_NE(err.find("debug: Cannot create minidump file '" + dir.path() + "/Vantrell."), std::string::npos) << err;
    // This is the system's text for opening a folder for writing, so it shows that the reason for
    // the failure reaches the log.
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
    EXPECT_NE(err.find("test worker: thread is terminated because of an exception."), std::string::npos) << err;
    EXPECT_NE(err.find("test run: still running after the worker"), std::string::npos) << err;
}

// The samples cover the start of the epoch, the leap day of 2000, an ordinary time and the last
// second of 2099. The last value, 4102444799, does not fit in a signed 32-bit number, so the
// seconds must be kept in a wider type on the whole way.
TEST(CrashDumpName, UtcDateAndTimeWithFourDigitYear)
{
    struct Case {
        long long seconds;
        const char* name;
    } cases[] = {
        {0, "Vantrell.19700101.000000.mdmp"},
        {951782400, "Vantrell.20000229.000000.mdmp"},
        {1797655212, "Vantrell.20261219.044012.mdmp"},
        {4102444799, "Vantrell.20991231.235959.mdmp"},
    };
    for (const Case& c : cases) {
        char name[64];
        crashDumpFileName(c.seconds, name);
        EXPECT_STREQ(name, c.name);
    }
}

// A breakpoint must not take the fault path: the process ends without a dump or a crash message.
// 128 plus the signal number is the usual shell form for a death by signal, here 128 + 5 = 133.
TEST_F(ShellProcess, BreakpointWritesNoDump)
{
    auto child = start({"--console", "trap"});
    EXPECT_EQ(shelltest::waitChild(child, 60000), 128 + SIGTRAP);
    EXPECT_TRUE(shelltest::listFiles(dir.path(), ".mdmp").empty());
    EXPECT_EQ(readFile(child.err).find("Crash dump"), std::string::npos);
}

}  // namespace
