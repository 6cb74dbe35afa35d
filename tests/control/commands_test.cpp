// The control commands against the real service, with their exact replies and what they leave in the
// configuration file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "control_support.h"
#include "initiator.h"

namespace vantrell::test {
namespace {

using namespace std::chrono_literals;

// Gives each test its own folder, service and client. folder is declared before service because
// the service is constructed from it, and members are destroyed in reverse order, so the folder
// outlives the service.
class ControlCommands : public ::testing::Test {
protected:
    // Starts the service with the given extra parameters and further configuration text, then logs
    // the shared client on. A test that checks the logon itself does these steps on its own.
    void start(const std::string& parameters = "", const std::string& rest = "")
    {
        ASSERT_TRUE(service.start(controlOptions(controlConfig(parameters, rest)))) << service.log();
        ASSERT_TRUE(logOn(client, service));
    }
    // Reads the file anew on each call, so a test sees what the last command left there.
    std::string conf() { return folder.read("vantrell.conf"); }

    TempFolder folder;
    ServiceProcess service{folder};
    ControlClient client;
};

// Uses its own client, because start() would log on before the refusals can be checked.
TEST_F(ControlCommands, ConfiguredCredentials)
{
    ASSERT_TRUE(service.start(controlOptions(controlConfig("Login = admin\nPassword = \"pass word\"\n")))) << service.log();
    ControlClient c;
    ASSERT_TRUE(openControl(c, service));
    const std::string invalid =
        "104 Command rejected by the server.\r\n\r\nUsername or password you entered is invalid.\r\n\r\n";
    // A missing name, a missing password and a name in the wrong case all get the same reply, so
    // it does not reveal which part was wrong. The third attempt has the right password and fails
    // only because Admin is not admin.
    EXPECT_EQ(c.command("logon").raw, invalid);
    EXPECT_EQ(c.command("logon admin").raw, invalid);
    EXPECT_EQ(c.command("logon Admin \"pass word\"").raw, invalid);
    // Before a successful logon list is refused with 102; after it the same command gives 200.
    EXPECT_EQ(c.command("list").status, 102);
    EXPECT_EQ(c.command("logon admin \"pass word\"").raw, "200 Completed.\r\n\r\n\r\n");
    EXPECT_EQ(c.command("list").status, 200);
    // Neither the password nor its value are shown.
    ControlReply get = c.command("get Password");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.value("Name"), "Password");
    EXPECT_EQ(get.raw.find("pass word"), std::string::npos);
    EXPECT_EQ(service.log().find("pass word"), std::string::npos);
}

// A device from the configuration file must be listed like one added by command, both as name and
// value pairs and as one readable line.
TEST_F(ControlCommands, ListShowsConfiguredTargets)
{
    start("", "[devices]\nadd RamDrive0 iqn.2025-01.test:zero -size:\"8\"\n");
    ControlReply list = client.command("list");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.value("DeviceName"), "RamDrive0");
    EXPECT_EQ(list.value("DeviceType"), "RAM disk");
    EXPECT_EQ(list.value("TargetName"), "iqn.2025-01.test:zero");
    // The id is assigned by the service, so only its form is checked and the message is built from
    // the value received.
    EXPECT_TRUE(std::regex_match(list.value("DeviceId"), std::regex("0x[0-9a-f]+")));
    ASSERT_EQ(list.message.size(), 1u);
    EXPECT_EQ(list.message[0], "[" + list.value("DeviceId") + "]: 'RamDrive0' accesible as target 'iqn.2025-01.test:zero'");
    // An empty result is still a success with 200; an option without its value is a syntax error
    // with 103.
    ControlReply none = client.command("list -what:permissions");
    EXPECT_EQ(none.raw, "200 Completed.\r\n\r\nNothing found.\r\n\r\n");
    EXPECT_EQ(client.command("list -what").status, 103);
}

// Follows one target from add to remove and checks the file at each stage: accepted commands add
// or delete exactly one line, refused ones change no add line, and the comment in the section
// survives.
TEST_F(ControlCommands, AddAndRemoveChangeTheFile)
{
    start("", "[devices]\n# keep this comment\n");
    ControlReply add = client.command("add RamDrive3 iqn.2025-01.test:three -size:\"8\"");
    ASSERT_EQ(add.status, 200) << add.raw;
    std::string id = add.value("DeviceId");
    EXPECT_EQ(add.value("TargetName"), "iqn.2025-01.test:three");
    ASSERT_EQ(add.message.size(), 1u);
    EXPECT_EQ(add.message[0], "[" + id + "]: 'RamDrive3' accesible as target 'iqn.2025-01.test:three'");
    EXPECT_EQ(countLines(conf(), "add "), 1);
    EXPECT_NE(conf().find("# keep this comment"), std::string::npos);

    // A device name can be mapped once, and the refusal names the target that holds it.
    ControlReply again = client.command("add RamDrive3 iqn.2025-01.test:other -size:\"8\"");
    EXPECT_EQ(again.raw, "104 Command rejected by the server.\r\n\r\nDevice name 'RamDrive3' is already mapped as "
                         "target 'iqn.2025-01.test:three'.\r\n\r\n");
    // The device is new here, but the target name differs from the existing one only in case,
    // which counts as the same name.
    ControlReply sameTarget = client.command("add RamDrive4 IQN.2025-01.test:three -size:\"8\"");
    EXPECT_EQ(sameTarget.message.at(0), "Target name 'IQN.2025-01.test:three' is used already.");
    ControlReply noName = client.command("add -size:8");
    EXPECT_EQ(noName.raw, "103 Syntax error(s) in the command.\r\n\r\nDevice name should be provided.\r\n\r\n");
    EXPECT_EQ(countLines(conf(), "add "), 1);

    // An id of 0 is treated like a missing one and gives 103, while a well-formed id that matches
    // nothing gives 104.
    EXPECT_EQ(client.command("remove").raw, "103 Syntax error(s) in the command.\r\n\r\nId required.\r\n\r\n");
    EXPECT_EQ(client.command("remove 0").raw, "103 Syntax error(s) in the command.\r\n\r\nId required.\r\n\r\n");
    EXPECT_EQ(client.command("remove 0x7fff0000").raw,
              "104 Command rejected by the server.\r\n\r\nInvalid id [0x7fff0000] supplied.\r\n\r\n");
    EXPECT_EQ(client.command("remove " + id).raw,
              "200 Completed.\r\n\r\nThe target 'iqn.2025-01.test:three' has been removed.\r\n\r\n");
    EXPECT_EQ(countLines(conf(), "add "), 0);
    EXPECT_NE(conf().find("# keep this comment"), std::string::npos);
    // The device stays, without a target: list shows it, a second remove refuses the id.
    ControlReply list = client.command("list");
    EXPECT_EQ(list.value("DeviceName"), "RamDrive3");
    EXPECT_EQ(list.value("TargetName"), "");
    EXPECT_EQ(client.command("remove " + id).status, 104);
}

// The secret limit is counted in bits at 8 per character: 11 characters are 88 bits and are
// refused, 12 are exactly 96 and pass.
TEST_F(ControlCommands, AllowAndRemovePermission)
{
    start();
    ControlReply shortSecret = client.command("allow -chapLocalName:user -chapLocalSecret:12345678901");
    EXPECT_EQ(shortSecret.raw,
              "103 Syntax error(s) in the command.\r\n\r\nMinimal length of '-chapLocalSecret' is 96 bits.\r\n\r\n");
    // The refused command must not have written anything to the file.
    EXPECT_EQ(conf().find("allow"), std::string::npos);
    ControlReply ok = client.command("allow -device:RamDrive0 -chapLocalName:user -chapLocalSecret:123456789012");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    std::string id = ok.value("Id");
    EXPECT_EQ(ok.value("chapLocalName"), "user");
    // The secret must appear neither in the reply nor, as checked at the end, in the log.
    EXPECT_EQ(ok.raw.find("123456789012"), std::string::npos);
    EXPECT_EQ(countLines(conf(), "allow "), 1);
    // Devices and permissions share one id space.
    ControlReply add = client.command("add RamDrive1 -size:8");
    ASSERT_EQ(add.status, 200) << add.raw;
    // remove takes just an id, so a device and a permission must not have the same one.
    EXPECT_NE(add.value("DeviceId"), id);
    ControlReply list = client.command("list -what:permissions");
    EXPECT_EQ(list.value("Id"), id);
    EXPECT_EQ(client.command("remove " + id).raw, "200 Completed.\r\n\r\nCompleted.\r\n\r\n");
    EXPECT_EQ(countLines(conf(), "allow "), 0);
    EXPECT_EQ(service.log().find("123456789012"), std::string::npos);
}

TEST_F(ControlCommands, Statistics)
{
    start("", "[devices]\nadd RamDrive0 iqn.2025-01.test:zero -size:\"8\"\n");
    ControlReply plain = client.command("statistics");
    EXPECT_EQ(plain.status, 200);
    ASSERT_EQ(plain.pairs.size(), 1u);
    // The pattern allows minutes and seconds only, so it holds while the service has been up for
    // less than an hour.
    EXPECT_TRUE(std::regex_match(plain.value("Uptime"), std::regex("0 day\\(s\\) 0:[0-5][0-9]:[0-5][0-9]")))
        << plain.value("Uptime");
    // An unknown id is refused with 104, yet the reply still carries the uptime.
    ControlReply wrong = client.command("statistics 0x999");
    EXPECT_EQ(wrong.status, 104);
    EXPECT_FALSE(wrong.value("Uptime").empty());
    EXPECT_EQ(wrong.message.at(0), "Wrong device id [0x999].");
    std::string id = client.command("list").value("DeviceId");
    ControlReply mapped = client.command("statistics " + id);
    EXPECT_EQ(mapped.status, 200);
    // With no session on the target, Uptime is the only pair in the reply.
    EXPECT_EQ(mapped.pairs.size(), 1u);
}

TEST_F(ControlCommands, BusyTargetAndSessionStatistics)
{
    start("", "[devices]\nadd RamDrive0 iqn.2025-01.test:busy -size:\"8\"\n");
    std::string id = client.command("list").value("DeviceId");
    Initiator ini;
    ini.initiatorName = "iqn.2025-01.test:stats";
    ASSERT_TRUE(ini.connect(uint16_t(service.port())));
    ASSERT_TRUE(ini.login("iqn.2025-01.test:busy")) << ini.error();
    ControlReply stats = client.command("statistics " + id);
    EXPECT_EQ(stats.status, 200);
    EXPECT_EQ(stats.value("InitiatorName"), "iqn.2025-01.test:stats");
    EXPECT_EQ(client.command("remove " + id).raw,
              "104 Command rejected by the server.\r\n\r\nThe target 'iqn.2025-01.test:busy' is busy.\r\n\r\n");
    EXPECT_EQ(countLines(conf(), "add "), 1);
    EXPECT_TRUE(ini.logout());
    ini.close();
    // Once the service reports the session gone the target can go.
    EXPECT_TRUE(waitForSessions(client, id, 0));
    ControlReply removed = client.command("remove " + id);
    EXPECT_EQ(removed.status, 200) << removed.raw;
    EXPECT_EQ(countLines(conf(), "add "), 0);
}

// The equals sign must stand apart: LogLevel=2 is read as a single word, so no variable name is
// found. A name without a value is refused too.
TEST_F(ControlCommands, SetAndGet)
{
    start();
    const std::string before = conf();
    EXPECT_EQ(client.command("set LogLevel=2").raw,
              "103 Syntax error(s) in the command.\r\n\r\nVariable name required.\r\n\r\n");
    EXPECT_EQ(client.command("set LogLevel =").status, 103);
    EXPECT_EQ(client.command("get Port").raw,
              "104 Command rejected by the server.\r\n\r\nVariable 'Port' not found.\r\n\r\n");
    // A rejected set leaves the file as it was.
    EXPECT_EQ(client.command("set NoSuchVariable = 1").raw,
              "103 Syntax error(s) in the command.\r\n\r\nInvalid variable 'NoSuchVariable'.\r\n\r\n");
    EXPECT_EQ(conf(), before);

    // An accepted value must show up in three places: the reply, a later get and the configuration
    // file.
    ControlReply set = client.command("set MaxPendingRequests = 32");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.value("Name"), "MaxPendingRequests");
    EXPECT_EQ(set.value("Value"), "32");
    EXPECT_EQ(client.command("get MaxPendingRequests").value("Value"), "32");
    EXPECT_NE(conf().find("MaxPendingRequests"), std::string::npos);

    // For the password the reply confirms the name but does not repeat the value.
    ControlReply password = client.command("set Password = \"secret value\"");
    EXPECT_EQ(password.status, 200);
    EXPECT_EQ(password.value("Name"), "Password");
    EXPECT_EQ(password.raw.find("secret value"), std::string::npos);
}

TEST_F(ControlCommands, ShutdownStopsTheService)
{
    start();
    // The reply arrives while the service is still running. The log is read only after the process
    // has exited with 0, because the final message is written during the shutdown.
    EXPECT_EQ(client.command("shutdown").raw, "200 Completed.\r\n\r\nShutdown is in progress.\r\n\r\n");
    EXPECT_EQ(service.wait(40s), 0);
    EXPECT_NE(service.log().find("Shutdown completed."), std::string::npos) << service.log();
}

}  // namespace
}  // namespace vantrell::test
