// Run options, the detached command line, the uptime text and the log file name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "runoptions.h"

namespace {

// One command line and what parsing it must give. The first argument is the program name, and with
// usage set the fields after it are not compared.
struct OptionCase {
    std::vector<std::string> args;
    bool console;
    bool usage;
    std::string conf;
    bool confGiven;
    int logLevel;
    bool portGiven;
    int port;
    bool logToFile;
};

TEST(ControlRunOptions, Table)
{
    // A log level or port of -1 or 0 here is the value left when the option is absent. The port
    // may be hexadecimal: "0x10" is read as 16.
    const OptionCase cases[] = {
        {{"p"}, true, false, "", false, -1, false, 0, false},
        {{"p", "-l7"}, true, true, "", false, -1, false, 0, false},
        {{"p", "-l"}, true, true, "", false, -1, false, 0, false},
        {{"p", "-x"}, true, true, "", false, -1, false, 0, false},
        {{"p", "-l2", "3270"}, true, false, "", false, 2, true, 3270, false},
        // Options after the port are ignored.
        {{"p", "-ca.conf", "3270", "-o"}, true, false, "a.conf", true, -1, true, 3270, false},
        // A blank after -c leaves the name empty; the name becomes the port argument, read as 0.
        {{"p", "-c", "a.conf"}, true, false, "", true, -1, true, 0, false},
        {{"p", "-o", "-lpmine", "0x10"}, true, false, "", false, -1, true, 16, true},
        // -d is an option only in console mode.
        {{"p", "-d"}, false, true, "", false, -1, false, 0, false},
    };
    for (const OptionCase& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        RunOptions o = parseRunOptions(c.args, c.console);
        EXPECT_EQ(o.usage, c.usage);
        // A refused command line promises nothing about the other options, so only the usage flag
        // is checked.
        if (c.usage)
            continue;
        EXPECT_EQ(o.confFileName, c.conf);
        EXPECT_EQ(o.confGiven, c.confGiven);
        EXPECT_EQ(o.logLevel, c.logLevel);
        EXPECT_EQ(o.portGiven, c.portGiven);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.logToFile, c.logToFile);
    }
}

TEST(ControlRunOptions, LogMaskAlwaysKeepsTheErrorChannel)
{
    RunOptions zero = parseRunOptions({"p", "-lm0"}, true);
    EXPECT_TRUE(zero.logMaskGiven);
    EXPECT_EQ(zero.logMask, 1u);
    RunOptions hex = parseRunOptions({"p", "-lm0x30"}, true);
    // Bit 0 is added to whatever mask was given: 0x30 becomes 0x31, and 0 becomes 1 above.
    EXPECT_EQ(hex.logMask, 0x31u);
    RunOptions prefix = parseRunOptions({"p", "-lpabc"}, true);
    EXPECT_TRUE(prefix.logPrefixGiven);
    EXPECT_EQ(prefix.logPrefix, "abc");
    EXPECT_FALSE(prefix.logMaskGiven);
}

TEST(ControlRunOptions, DetachedCopyDropsDetachAndAddsConsole)
{
    // The file name holds a blank, and the argument must come through as one piece because the
    // copy is started from a list, not from a line that is split again.
    std::vector<std::string> out = detachedArguments({"/bin/prog", "-d", "-cmy file.conf", "3270"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "/bin/prog");
    EXPECT_EQ(out[1], "--console");
    EXPECT_EQ(out[2], "-cmy file.conf");
    EXPECT_EQ(out[3], "3270");
}

TEST(ControlRunOptions, UptimeAndLogName)
{
    EXPECT_EQ(formatUptime(0), "0 day(s) 0:00:00");
    // Minutes and seconds are padded to two digits, hours are not: 2 days, 23 hours, 5 minutes and
    // 9 seconds give 23:05:09, and zero gives 0:00:00.
    EXPECT_EQ(formatUptime(86400 * 2 + 3600 * 23 + 60 * 5 + 9), "2 day(s) 23:05:09");
    // 2004-08-09 01:02:03 UTC
    EXPECT_EQ(logFileNameFor("vantrell", 1092013323), "vantrell.2004-08-09.01-02-03.log");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ControlRunOptions, LogFileHeldByAnotherWriterIsNotTruncated)
{
    // mkdtemp() writes the folder's real name over the X characters, so this must be a writable
    // array; the same array later names the folder to remove.
    char pattern[] = "/tmp/vantrell-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    std::string first, second, third;
    // The open descriptor is what marks the log as in use, and the chosen name comes back in the
    // last argument. It has to stay open until the second call has been checked.
    int a = openLogFile(folder, "vantrell", 1092013323, first);
    ASSERT_GE(a, 0);
    EXPECT_EQ(first, "vantrell.2004-08-09.01-02-03.log");
    ASSERT_EQ(write(a, "live\n", 5), 5);
    // A second writer in the same second takes another name and leaves the live log alone.
    int b = openLogFile(folder, "vantrell", 1092013323, second);
    ASSERT_GE(b, 0);
    // The time is the same to the second, so the taken name gets "-2" before its extension.
    EXPECT_EQ(second, "vantrell.2004-08-09.01-02-03-2.log");
    EXPECT_EQ(readFile(folder + first), "live\n");
    close(a);
    close(b);
    // A log nobody holds any more is replaced.
    int c = openLogFile(folder, "vantrell", 1092013323, third);
    ASSERT_GE(c, 0);
    EXPECT_EQ(third, first);
    EXPECT_EQ(readFile(folder + first), "");
    close(c);
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

}  // namespace
