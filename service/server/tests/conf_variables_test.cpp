#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confdocument.h"
#include "confhandlers.h"
#include "conftokenizer.h"
#include "confvariables.h"
#include "log.h"
#include "conf_test_support.h"

namespace {

// Isolates the tests from each other: the variables, the log settings and the change listener are
// shared by the whole process.
class ConfVariablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resets here as well as in TearDown, so a test starts from the defaults even if other
        // code in the process changed them.
        ConfVariables::instance().reset();
        m_level = logLevel();
        m_mask = logMask();
    }
    void TearDown() override
    {
        ConfVariables::instance().reset();
        setLogLevel(m_level);
        setLogMask(m_mask);
        // Unregisters the listener, so later tests do not add to g_changed.
        confSetVariableListener(nullptr);
    }

    // Applies "name = value" as a configuration line would; returns the result code.
    int32_t applyVariable(const char* name, const char* value, std::string* message = nullptr)
    {
        ConfVariable variable(name, value);
        String text;
        int32_t result = variable.apply(nullptr, text);
        // Checked for refused names too: the element must no longer be pending whether apply
        // returns 0 or 1.
        EXPECT_FALSE(variable.isPending());
        if (message)
            *message = text.text();
        return result;
    }

    int32_t m_level = 1;
    uint32_t m_mask = 0x37f9;
};

TEST_F(ConfVariablesTest, DefaultsAreTheBuiltInValues)
{
    ConfVariables& v = ConfVariables::instance();
    EXPECT_STREQ(v.defTargetName.text(), "iqn.2003-06.kelvorbrannick.vantrell.$(host).$(symid)");
    EXPECT_STREQ(v.login.text(), "");
    EXPECT_STREQ(v.password.text(), "");
    EXPECT_FALSE(v.echo);
    EXPECT_EQ(v.minBufferSize, 65536);
    EXPECT_EQ(v.alignmentMask, 0xfff);
    EXPECT_FALSE(v.allowOnlyRecordableCd);
    EXPECT_EQ(v.maxPendingRequests, 64);
    EXPECT_EQ(v.port, 3260);
    EXPECT_STREQ(v.interfaceAddress.text(), "0.0.0.0");
    size_t count = 0;
    confVariableDefs(count);
    // The ten fields checked above plus LogLevel and LogMask, which live in the log settings.
    // Adding a variable means changing this count.
    EXPECT_EQ(count, 12u);
}

// A number out of range is no error: apply returns 0 and stores the nearest limit. The message
// names the stored value, not the text given, so "600" is reported as '512'. Text that is no
// number, such as "abc", ends at the lower limit.
TEST_F(ConfVariablesTest, MaxPendingRequestsIsClampedTo16And512)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"5", 16}, {"16", 16}, {"17", 17}, {"100", 100}, {"511", 511}, {"512", 512}, {"600", 512},
        {"-3", 16}, {"0x100", 256}, {"abc", 16}};
    for (const auto& [value, expected] : cases) {
        std::string message;
        EXPECT_EQ(applyVariable("MaxPendingRequests", value, &message), 0);
        EXPECT_EQ(ConfVariables::instance().maxPendingRequests, expected) << value;
        EXPECT_EQ(message, "Variable 'MaxPendingRequests' is set to '" + std::to_string(expected) + "'.");
    }
}

TEST_F(ConfVariablesTest, ValuesFollowTheirKind)
{
    ConfVariables& v = ConfVariables::instance();
    EXPECT_EQ(applyVariable("Echo", "yes"), 0);
    EXPECT_TRUE(v.echo);
    // Just the exact text "yes" turns a switch on. Other text is accepted with result 0 and turns
    // it off, so "Yes" clears the value set above.
    EXPECT_EQ(applyVariable("Echo", "Yes"), 0);
    EXPECT_FALSE(v.echo);
    EXPECT_EQ(applyVariable("AllowOnlyRecordableCd", "yes"), 0);
    EXPECT_TRUE(v.allowOnlyRecordableCd);
    EXPECT_EQ(applyVariable("AllowOnlyRecordableCd", "true"), 0);
    EXPECT_FALSE(v.allowOnlyRecordableCd);
    EXPECT_EQ(applyVariable("MinBufferSize", "0x20000"), 0);
    EXPECT_EQ(v.minBufferSize, 0x20000);
    std::string message;
    // A leading zero means octal: 0777 is 7 * 64 + 7 * 8 + 7 = 511, which the message shows in
    // hexadecimal as 0x1ff.
    EXPECT_EQ(applyVariable("AlignmentMask", "0777", &message), 0);
    EXPECT_EQ(v.alignmentMask, 0777);
    EXPECT_EQ(message, "Variable 'AlignmentMask' is set to '0x1ff'.");
    // The $(symid) part is stored as written; applying the variable does not replace it.
    EXPECT_EQ(applyVariable("DefTargetName", "iqn.x.$(symid)", &message), 0);
    EXPECT_STREQ(v.defTargetName.text(), "iqn.x.$(symid)");
    EXPECT_EQ(message, "Variable 'DefTargetName' is set to 'iqn.x.$(symid)'.");
    EXPECT_EQ(applyVariable("Login", "admin"), 0);
    EXPECT_STREQ(v.login.text(), "admin");
    EXPECT_EQ(applyVariable("Interface", "127.0.0.1"), 0);
    EXPECT_STREQ(v.interfaceAddress.text(), "127.0.0.1");
    EXPECT_EQ(applyVariable("Port", "3270"), 0);
    EXPECT_EQ(v.port, 3270);
    EXPECT_EQ(applyVariable("LogLevel", "3"), 0);
    EXPECT_EQ(logLevel(), 3);
    // Hexadecimal masks are read as unsigned 32-bit, so the top bits can be set.
    EXPECT_EQ(applyVariable("LogMask", "0xC0000000", &message), 0);
    EXPECT_EQ(logMask(), 0xC0000000u);
    EXPECT_EQ(message, "Variable 'LogMask' is set to '0xc0000000'.");
}

TEST_F(ConfVariablesTest, PortsOutsideTheRangeAndNonAddressInterfacesAreLoggedErrorsAndKeepTheValue)
{
    const struct {
        const char* name;
        const char* value;
    } refused[] = {{"Port", "70000"}, {"Port", "65535"}, {"Port", "0"}, {"Port", "-1"}, {"Port", "abc"},
                   {"Port", "0x10000"}, {"Interface", "notanip"}, {"Interface", "1.2.3"},
                   {"Interface", "localhost"}, {"Interface", " 127.0.0.1"}};
    for (const auto& c : refused) {
        ConfStderrCapture capture;
        std::string message;
        EXPECT_EQ(applyVariable(c.name, c.value, &message), 1) << c.name << " " << c.value;
        EXPECT_EQ(message.rfind("Invalid value '" + std::string(c.value) + "' of variable '" + c.name + "': ", 0), 0u)
            << message;
        EXPECT_NE(capture.text().find("*ERROR* " + message), std::string::npos) << capture.text();
        EXPECT_EQ(ConfVariables::instance().port, 3260);
        EXPECT_STREQ(ConfVariables::instance().interfaceAddress.text(), "0.0.0.0");
    }
    // Also when the port was given on the command line: the value would break a later start without it.
    ConfVariables::instance().portGiven = true;
    EXPECT_EQ(applyVariable("Port", "70000"), 1);
    EXPECT_EQ(applyVariable("Port", "1"), 0);
    EXPECT_EQ(ConfVariables::instance().port, 3260);
    ConfVariables::instance().portGiven = false;
    for (const char* port : {"1", "65534", "0xCBC"})
        EXPECT_EQ(applyVariable("Port", port), 0) << port;
    EXPECT_EQ(ConfVariables::instance().port, 3260);
    EXPECT_EQ(applyVariable("Interface", ""), 0);
}

// Names are matched with their case, so "port" is not "Port". A refused name gives result 1, and
// the final check shows that none of these attempts reached the port.
TEST_F(ConfVariablesTest, UnknownAndMiscasedNamesAreInvalid)
{
    for (const char* name : {"Foo", "port", "PORT", "loglevel", ""}) {
        std::string message;
        EXPECT_EQ(applyVariable(name, "1", &message), 1) << name;
        EXPECT_EQ(message, "Invalid variable '" + std::string(name) + "'.");
    }
    EXPECT_EQ(ConfVariables::instance().port, 3260);
}

TEST_F(ConfVariablesTest, CommandLineValuesWin)
{
    ConfVariables& v = ConfVariables::instance();
    setLogLevel(2);
    setLogMask(0x1001);
    // Each flag marks a setting as fixed by the command line. The configuration line is then still
    // accepted with result 0, but the current value stays and the message says that the new one is
    // not used.
    v.logLevelGiven = true;
    v.logMaskGiven = true;
    v.portGiven = true;
    v.port = 3300;
    std::string message;
    EXPECT_EQ(applyVariable("LogLevel", "0", &message), 0);
    EXPECT_EQ(logLevel(), 2);
    EXPECT_EQ(message, "Variable 'LogLevel' is given on the command line; '0' is not used.");
    EXPECT_EQ(applyVariable("LogMask", "0x37f9"), 0);
    EXPECT_EQ(logMask(), 0x1001u);
    EXPECT_EQ(applyVariable("Port", "3270"), 0);
    EXPECT_EQ(v.port, 3300);
    // Only those three have a command-line flag.
    EXPECT_EQ(applyVariable("MaxPendingRequests", "32"), 0);
    EXPECT_EQ(v.maxPendingRequests, 32);
}

TEST_F(ConfVariablesTest, PasswordIsNeverLoggedOrEchoed)
{
    // Level and mask are opened up so that the messages really are written. With a quiet log, the
    // searches for the password would succeed without proving anything.
    setLogLevel(3);
    setLogMask(0x3fff);
    ConfStderrCapture capture;
    ConfDocument document("unused.conf");
    document.parseLine("[parameters]");
    document.parseLine("Password = s3cr3t-value");
    document.parseLine("Login = admin");
    // Covers the path through a document, which logs names with values; the direct call below
    // covers the message of a single variable.
    document.apply(nullptr);
    std::string message;
    EXPECT_EQ(applyVariable("Password", "an0ther-value", &message), 0);
    // The text is fetched while the capture is still active, and descriptor 2 is put back before
    // the checks run.
    std::string log = capture.text();
    capture.restore();
    EXPECT_EQ(message, "Variable 'Password' is set.");
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_EQ(log.find("an0ther"), std::string::npos) << log;
    // Shows that the capture worked and that an ordinary value does appear, so the missing
    // password text comes from hiding it and not from an empty log.
    EXPECT_NE(log.find("conf: 'Login' = 'admin'"), std::string::npos) << log;
    EXPECT_NE(log.find("conf: Variable 'Password' is set."), std::string::npos) << log;
    EXPECT_STREQ(ConfVariables::instance().password.text(), "an0ther-value");
}

// At level 0 the message of a successful change is left out of the log, while that of an invalid
// name is still written.
TEST_F(ConfVariablesTest, MessagesFollowTheLevels)
{
    setLogLevel(0);
    ConfStderrCapture capture;
    EXPECT_EQ(applyVariable("Port", "3270"), 0);
    EXPECT_EQ(applyVariable("Bogus", "1"), 1);
    std::string log = capture.text();
    capture.restore();
    EXPECT_EQ(log.find("Variable 'Port'"), std::string::npos) << log;
    EXPECT_NE(log.find("conf: Invalid variable 'Bogus'."), std::string::npos) << log;
}

// The listener is a plain function that gets just the server and the name, so it needs a global to
// record into. The test clears it first.
std::vector<std::string> g_changed;

void recordChange(iScsiServer*, const char* name)
{
    g_changed.push_back(name);
}

// Result 0 is not enough for a call of the listener. "Bogus" is refused, and "Port" returns 0 but
// keeps its value because portGiven is set, so neither is recorded. The other two arrive in the
// order they were applied.
TEST_F(ConfVariablesTest, ListenerHearsEverySuccessfulChange)
{
    g_changed.clear();
    confSetVariableListener(recordChange);
    ConfVariables::instance().portGiven = true;
    applyVariable("MaxPendingRequests", "100");
    applyVariable("Bogus", "1");
    applyVariable("Port", "1");
    applyVariable("Echo", "yes");
    EXPECT_EQ(g_changed, (std::vector<std::string>{"MaxPendingRequests", "Echo"}));
}

TEST_F(ConfVariablesTest, ParametersApplyFromTheDocument)
{
    ConfDocument document("unused.conf");
    // A line belongs to the section header before it, so "Port = 4000" falls under [other] and not
    // under [parameters].
    for (const char* line : {"[parameters]", "MaxPendingRequests = 5", "Echo = yes", "Port=3999", "[other]",
                             "Port = 4000"})
        document.parseLine(line);
    document.apply(nullptr);
    // The limits hold on this path too: 5 becomes 16.
    EXPECT_EQ(ConfVariables::instance().maxPendingRequests, 16);
    EXPECT_TRUE(ConfVariables::instance().echo);
    // "Port=3999" is a command and "[other]" is no section that is applied.
    EXPECT_EQ(ConfVariables::instance().port, 3260);

    // setValue marks the element pending again; the next apply takes the new value.
    ConfVariable* pending = document.findSection("parameters")->findVariable("MaxPendingRequests");
    // Stops the test here if the lookup found nothing, before the pointer is used.
    ASSERT_NE(pending, nullptr);
    // The first apply cleared the mark, so the true result after setValue comes from setValue
    // itself.
    EXPECT_FALSE(pending->isPending());
    pending->setValue("200");
    EXPECT_TRUE(pending->isPending());
    document.apply(nullptr);
    EXPECT_EQ(ConfVariables::instance().maxPendingRequests, 200);
}

}  // namespace
