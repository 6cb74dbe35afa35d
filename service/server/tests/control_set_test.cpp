// The control command set on a server in this process: how it changes the document and the file, and
// the values it refuses before they reach the file.
#include <gtest/gtest.h>

#include <string>

#include "confcommands.h"
#include "confdocument.h"
#include "confelement.h"
#include "conftokenizer.h"
#include "confvariables.h"
#include "runoptions.h"
#include "server.h"
#include "conf_test_support.h"

namespace {

class ControlSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerConfCommands();
        ConfVariables::instance().reset();
        path = dir.file("vantrell.conf");
    }
    void TearDown() override
    {
        serviceValues().document = nullptr;
        ConfVariables::instance().reset();
    }
    // A document read from a file of this text, made the service's document.
    void load(const std::string& text)
    {
        if (!text.empty())
            confWriteText(path, text);
        document = std::make_unique<ConfDocument>(path.c_str());
        ASSERT_TRUE(document->read());
        serviceValues().document = document.get();
    }
    struct Reply {
        int32_t result;
        std::string pairs;     // "name=value;" for each result pair
        std::string message;
    };
    // Runs "set <rest>" as the control connection does.
    Reply set(const char* rest)
    {
        ConfTokenizer tokenizer(rest);
        List results;
        String message;
        Reply reply{server.set(tokenizer, results, message), "", ""};
        for (const NameValue* pair : results.items<NameValue>())
            reply.pairs += std::string(pair->m_name.text()) + "=" + pair->m_value.text() + ";";
        reply.message = message.text();
        return reply;
    }
    ConfVariable* variable(const char* name)
    {
        ConfSection* section = document->findSection("parameters");
        return section ? section->findVariable(name) : nullptr;
    }

    ConfTempDir dir;
    std::string path;
    iScsiServer server{"unused.conf"};
    std::unique_ptr<ConfDocument> document;
    ConfStderrCapture capture;
};

TEST_F(ControlSet, ReplacesOrAppendsAndSaves)
{
    load("[parameters]\nPort = 3260\n");
    Reply port = set("Port = 3270");
    EXPECT_EQ(port.result, 0);
    EXPECT_EQ(port.pairs, "Name=Port;Value=3270;");
    EXPECT_EQ(port.message, "Variable 'Port' is set to '3270'.");
    EXPECT_EQ(set("Login = admin").result, 0);
    EXPECT_EQ(confReadText(path), "[parameters]\nPort = \"3270\"\nLogin = \"admin\"\n");
    // The password is named but its value is in no pair and no message; the file keeps it.
    Reply password = set("Password = \"pass word\"");
    EXPECT_EQ(password.result, 0);
    EXPECT_EQ(password.pairs, "Name=Password;");
    EXPECT_EQ(password.message.find("pass word"), std::string::npos);
    EXPECT_NE(confReadText(path).find("Password = \"pass word\""), std::string::npos);
}

TEST_F(ControlSet, RefusalsLeaveTheDocumentAndTheFileAsTheyWere)
{
    const std::string original = "[parameters]\nPort = 3260\nInterface = 127.0.0.1\n# kept\n";
    load(original);
    struct Case {
        const char* rest;
        const char* message;
    } cases[] = {
        {"Port=3270", "Variable name required."},
        {"Port =", "Variable value expected."},
        {"Bogus = 1", "Invalid variable 'Bogus'."},
        {"Login = a\"b'c", "The variable would not read back the same from the configuration file."},
        {"Port = 70000", "Invalid value '70000' of variable 'Port': the port must be a number from 1 to 65534 "
                         "(the control port is Port + 1); it stays '3260'."},
        {"Port = 65535", "Invalid value '65535' of variable 'Port': the port must be a number from 1 to 65534 "
                         "(the control port is Port + 1); it stays '3260'."},
        {"Port = 0", "Invalid value '0' of variable 'Port': the port must be a number from 1 to 65534 "
                     "(the control port is Port + 1); it stays '3260'."},
        {"Port = abc", "Invalid value 'abc' of variable 'Port': the port must be a number from 1 to 65534 "
                       "(the control port is Port + 1); it stays '3260'."},
        {"Interface = notanip", "Invalid value 'notanip' of variable 'Interface': the interface must be an IPv4 "
                                "address such as 0.0.0.0 (every address) or 127.0.0.1; it stays '0.0.0.0'."},
        {"Interface = 256.1.1.1", nullptr},
        {"Interface = ::1", nullptr},
    };
    for (const Case& c : cases) {
        Reply reply = set(c.rest);
        EXPECT_EQ(reply.result, 1) << c.rest;
        if (c.message) {
            EXPECT_EQ(reply.message, c.message) << c.rest;
        }
        EXPECT_EQ(reply.pairs, "") << c.rest;
    }
    EXPECT_EQ(confReadText(path), original);
    EXPECT_EQ(variable("Bogus"), nullptr);
    EXPECT_STREQ(variable("Port")->value().text(), "3260");
    EXPECT_EQ(variable("Login"), nullptr);
    EXPECT_EQ(ConfVariables::instance().port, 3260);
    // The ends of the range are accepted.
    EXPECT_EQ(set("Port = 65534").result, 0);
    EXPECT_EQ(set("Port = 1").result, 0);
    EXPECT_EQ(set("Interface = 10.0.0.1").result, 0);
    EXPECT_EQ(ConfVariables::instance().port, 1);
}

TEST_F(ControlSet, ValueWithDoubleQuoteReadsBackAfterRestart)
{
    load("");
    EXPECT_EQ(set("DefTargetName = 'iqn.\"x\"'").result, 0);
    ConfDocument reloaded(path.c_str());
    ASSERT_TRUE(reloaded.read());
    ConfVariable* stored = reloaded.findSection("parameters")->findVariable("DefTargetName");
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->value().text(), "iqn.\"x\"");
}

}  // namespace
