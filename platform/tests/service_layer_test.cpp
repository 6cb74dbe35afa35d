// The service-manager layer: name rules, the unit text, systemctl calls through a fake, the stored
// command line, sd_notify datagrams and the spawn helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/sdnotify.h"
#include "platform/servicemgr.h"
#include "platform/spawn.h"

namespace {

// A scratch folder that lasts as long as the object. If the folder cannot be made, path stays
// empty, and the destructor then deletes nothing.
struct Temp {
    std::string path;
    // Below the build tree: the folder holds a script the test runs, and /tmp may be mounted noexec.
    Temp()
    {
        std::string base = SERVICE_LAYER_TEST_TMP;
        // The result is ignored because the base folder usually exists already from an earlier
        // test.
        mkdir(base.c_str(), 0755);
        std::string pattern = base + "/vantrell-layer-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
        // writable buffer.
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~Temp()
    {
        if (!path.empty())
            platform::runProgram("/bin/rm", {"rm", "-rf", path}, nullptr, nullptr);
    }
};

std::string slurp(const std::string& path)
{
    // A missing file reads as an empty string; the detached-program test polls on that.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ServiceName, AllowsOnlyFileAndArgumentSafeCharacters)
{
    // The two long names fix the limit: 200 characters pass and 201 do not.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"VantrellService", true}, {"a.b-c_d@e", true}, {"0", true}, {std::string(200, 'x'), true},
        {std::string(201, 'x'), false}, {"", false}, {"a/b", false}, {"../x", false}, {"a b", false},
        {"a\nb", false}, {"a;b", false}, {"$x", false}, {"a%b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::isValidServiceName(c.name), c.ok) << c.name;
}

TEST(SystemdUnit, IsNotifyTypeWithQuotedProgramAndEscapedSpecifiers)
{
    platform::ServiceDefinition d;
    d.name = "Vt";
    d.displayName = "Vantrell 100% iSCSI";
    d.description = "Enables network access.";
    d.programPath = "/opt/my dir/$x/VantrellService";
    d.workingDirectory = "/opt/my dir/$x/";
    d.login = "iscsi";
    d.stopTimeoutSeconds = 40;
    std::string text = platform::systemdUnitText(d);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("Description=Vantrell 100%% iSCSI\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/opt/my dir/$$x/VantrellService\" --name Vt\n"), std::string::npos);
    EXPECT_NE(text.find("WorkingDirectory=/opt/my dir/$x/\n"), std::string::npos);
    EXPECT_NE(text.find("User=iscsi\n"), std::string::npos);
    EXPECT_NE(text.find("TimeoutStopSec=40\n"), std::string::npos);
    EXPECT_NE(text.find("LimitNOFILE=1048576\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
    d.openFilesLimit = 0;
    EXPECT_EQ(platform::systemdUnitText(d).find("LimitNOFILE="), std::string::npos);
}

TEST(SystemdUnit, RefusesValuesThatWouldAddLines)
{
    platform::ServiceDefinition d;
    d.name = "Vt";
    d.displayName = "x";
    d.programPath = "/p/VantrellService";
    d.workingDirectory = "/p/";
    // The unchanged definition is accepted, so each refusal below comes from the one field altered
    // in a fresh copy.
    EXPECT_FALSE(platform::systemdUnitText(d).empty());
    platform::ServiceDefinition bad = d;
    bad.displayName = "x\nExecStartPre=/bin/evil";
    EXPECT_TRUE(platform::systemdUnitText(bad).empty());
    bad = d;
    bad.login = "root\nUser=x";
    EXPECT_TRUE(platform::systemdUnitText(bad).empty());
    bad = d;
    bad.programPath = "relative/VantrellService";
    EXPECT_TRUE(platform::systemdUnitText(bad).empty());
}

TEST(SystemdManager, StoredCommandLineRoundTripAndMissingFile)
{
    Temp t;
    platform::SystemdSettings s;
    s.unitDir = t.path;
    // Nothing has created this subfolder yet: the first read must cope with its absence, and the
    // store must still succeed.
    s.parametersDir = t.path + "/params";
    s.systemctl = "/bin/true";
    auto mgr = platform::makeSystemdServiceManager(s);
    EXPECT_TRUE(mgr->readCommandLine("Vt").empty());
    // The explicit length keeps the embedded NULs, which a plain C string would end at. \000 uses
    // all three octal digits, so the 3 of "3270" stays text: 18 + 1 + 10 + 2 + 4 + 1 = 36 bytes.
    std::string block("/p/VantrellService\0-ca b.conf\0\0003270\0\0", 36);
    ASSERT_EQ(mgr->storeCommandLine("Vt", block), 0);
    auto args = mgr->readCommandLine("Vt");
    // The empty string ends the list, as in a block of NUL-terminated strings: "3270" is not read.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "/p/VantrellService");
    EXPECT_EQ(args[1], "-ca b.conf");
    // The literal is split after \0 so that the digits of 3270 are not taken into the octal
    // escape. This second store replaces the first one.
    ASSERT_EQ(mgr->storeCommandLine("Vt", std::string("/p/x\0-o\0" "3270\0\0", 14)), 0);
    EXPECT_EQ(mgr->readCommandLine("Vt"), (std::vector<std::string>{"/p/x", "-o", "3270"}));
    EXPECT_TRUE(mgr->readCommandLine("../Vt").empty());
}

TEST(SystemdManager, MapsActiveStatesAndRunsSystemctlWithoutShell)
{
    Temp t;
    std::string fake = t.path + "/systemctl";
    {
        // The inner scope closes the script before it is run: its text is then flushed, and Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream f(fake);
        // The fake appends its arguments to "calls" and prints "state", both found beside the
        // script through $0.
        f << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\ncat \"$(dirname \"$0\")/state\"\n";
    }
    chmod(fake.c_str(), 0755);
    platform::SystemdSettings s;
    s.unitDir = t.path;
    s.parametersDir = t.path;
    s.systemctl = fake;
    auto mgr = platform::makeSystemdServiceManager(s);
    EXPECT_EQ(mgr->open(), 0);
    struct Case {
        const char* text;
        platform::ServiceState state;
    } cases[] = {
        {"activating\n", platform::ServiceState::StartPending}, {"active\n", platform::ServiceState::Running},
        {"deactivating\n", platform::ServiceState::StopPending}, {"inactive\n", platform::ServiceState::Stopped},
        {"failed\n", platform::ServiceState::Stopped},           {"weird\n", platform::ServiceState::Unknown},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of this statement, so the fake sees the new state
        // when query starts it.
        std::ofstream(t.path + "/state") << c.text;
        platform::ServiceState st;
        ASSERT_EQ(mgr->query("Vt", &st), 0);
        EXPECT_EQ(st, c.state) << c.text;
    }
    // The manager adds the .service suffix itself. "$*" joins the arguments with spaces, so this
    // shows their order and not their boundaries.
    EXPECT_NE(slurp(t.path + "/calls").find("show -p ActiveState --value Vt.service\n"), std::string::npos);
    // The test never writes a unit file for Vt, and the fake's answers do not make up for that.
    // The result is an error number, not a bool.
    EXPECT_EQ(mgr->exists("Vt"), platform::kErrorServiceDoesNotExist);
    s.systemctl = t.path + "/missing";
    EXPECT_NE(platform::makeSystemdServiceManager(s)->open(), 0);
}

TEST(Spawn, PassesArgumentsVerbatimAndReportsExitCode)
{
    std::string out;
    int status = -1;
    // After -c and the script, "x" becomes $0, so "$@" starts at "a b". printf repeats its format
    // for each argument, which makes the boundaries visible as bars.
    ASSERT_EQ(platform::runProgram("/bin/sh", {"sh", "-c", "printf '%s|' \"$@\"; exit 3", "x", "a b", "$(id)", ";"},
                                   &status, &out),
              0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(out, "a b|$(id)|;|");
    // A program that cannot be started shows in the return value, whereas exit code 3 above came
    // back through status with a return value of 0.
    EXPECT_NE(platform::runProgram("/nonexistent/program", {"p"}, &status, nullptr), 0);
}

TEST(Spawn, DetachedProgramRunsInItsOwnSession)
{
    Temp t;
    std::string marker = t.path + "/sid";
    // Field 6 of /proc/PID/stat is the session id. The result is written under another name and
    // then renamed, so the polling loop cannot read a half-written file.
    ASSERT_EQ(platform::startDetached("/bin/sh", {"sh", "-c", "cut -d\" \" -f6 /proc/$$/stat > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "x", marker}), 0);
    std::string sid;
    // Waits at most 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && sid.empty(); ++i) {
        usleep(10000);
        sid = slurp(marker);
    }
    ASSERT_FALSE(sid.empty());
    EXPECT_NE(std::stol(sid), long(getsid(0)));
    EXPECT_NE(platform::startDetached("/nonexistent/program", {"p"}), 0);
}

TEST(SdNotify, SendsOneDatagramToAbstractSocketAndFailsWithoutOne)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A leading @ in NOTIFY_SOCKET stands for the NUL byte of an abstract socket name; the bind
    // address below gets the real NUL in the same position.
    std::string name = "@vantrell-layer-" + std::to_string(getpid());
    std::memcpy(a.sun_path, name.data(), name.size());
    a.sun_path[0] = '\0';
    // Every byte within the address length belongs to an abstract name, so the length must stop at
    // the last character and not cover the rest of sun_path.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())), 0);

    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(platform::notifySocketConfigured());
    EXPECT_FALSE(platform::sdNotify("READY=1"));
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(platform::notifySocketConfigured());
    EXPECT_TRUE(platform::sdNotify("READY=1\nSTATUS=Running"));
    pollfd p{fd, POLLIN, 0};
    // The time limit turns a lost datagram into a failure instead of a recv that blocks for ever.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "READY=1\nSTATUS=Running");
    unsetenv("NOTIFY_SOCKET");
    close(fd);
}

}  // namespace

#include <sys/wait.h>

#include "platform/namedmutex.h"

namespace {

TEST(NamedMutex, OneOwnerAcrossProcessesAndReleasedWithTheOwner)
{
    std::string name = "{B21A03F2-53F3-48F0-9611-06A6FE525B69}/test-" + std::to_string(getpid());
    platform::NamedMutex first, second;
    ASSERT_EQ(first.create(name), 0);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(second.create(name), platform::kErrorAlreadyExists);
    EXPECT_FALSE(second.held());

    // Another process sees it taken too.
    pid_t child = fork();
    // _exit ends the child without running the parent's test cleanup or destructors; the exit code
    // carries the verdict back.
    if (child == 0) {
        platform::NamedMutex other;
        _exit(other.create(name) == platform::kErrorAlreadyExists ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.release();
    // The object whose create failed earlier can be used again once the owner has let go.
    EXPECT_EQ(second.create(name), 0);
    EXPECT_NE(first.create(std::string(200, 'n')), 0);
}

}  // namespace
