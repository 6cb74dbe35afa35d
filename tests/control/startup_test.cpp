// Start-up and stop of the real service: restarts keep configuration changes, one instance per port,
// control signals, detaching and the port argument.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "control_support.h"
#include "initiator.h"

namespace vantrell::test {
namespace {

using namespace std::chrono_literals;

TEST(ControlStartup, AddSurvivesARestartWithCommentsIntact)
{
    TempFolder folder;
    const std::string config = controlConfig("# a comment in the parameters\n", "[devices]\n# devices follow\n");
    std::string targetName;
    {
        ServiceProcess service(folder);
        ASSERT_TRUE(service.start(controlOptions(config))) << service.log();
        ControlClient client;
        ASSERT_TRUE(logOn(client, service));
        ControlReply add = client.command("add RamDrive1 \"iqn.2025-01.test:it's\" -size:\"8\" -note:'say \"hi\"'");
        ASSERT_EQ(add.status, 200) << add.raw;
        targetName = add.value("TargetName");
        EXPECT_EQ(targetName, "iqn.2025-01.test:it's");
        EXPECT_EQ(service.stop(), 0) << service.log();
    }
    std::string saved = folder.read("vantrell.conf");
    EXPECT_NE(saved.find("# a comment in the parameters"), std::string::npos) << saved;
    EXPECT_NE(saved.find("# devices follow"), std::string::npos) << saved;

    ServiceProcess again(folder);
    ServiceOptions options = controlOptions(saved);
    ASSERT_TRUE(again.start(options)) << again.log();
    ControlClient client;
    ASSERT_TRUE(logOn(client, again));
    ControlReply list = client.command("list");
    EXPECT_EQ(list.value("TargetName"), targetName);
    // The option with both kinds of quotation marks came back as it was given (the device shows only its
    // own options, so the file tells).
    EXPECT_NE(saved.find("say \"hi\""), std::string::npos) << saved;
    Initiator ini;
    ASSERT_TRUE(ini.connect(uint16_t(again.port())));
    EXPECT_TRUE(ini.login(targetName)) << ini.error();
    EXPECT_EQ(again.stop(), 0) << again.log();
}

TEST(ControlStartup, LongLineNearTheLimitRoundTrips)
{
    TempFolder folder;
    ServiceProcess service(folder);
    ASSERT_TRUE(service.start(controlOptions(controlConfig()))) << service.log();
    ControlClient client;
    ASSERT_TRUE(logOn(client, service));
    // The line as saved: add "RamDrive1" -size:"8" -note:"xxx..." stays within 511 characters.
    std::string note(440, 'n');
    ControlReply add = client.command("add RamDrive1 -size:8 -note:" + note);
    ASSERT_EQ(add.status, 200) << add.raw;
    // A line that would be saved longer than the parsed length is refused and leaves nothing.
    std::string tooLong(480, 'n');
    ControlReply refused = client.command("add RamDrive2 -size:8 -note:\"" + tooLong + "\"");
    EXPECT_EQ(refused.status, 103) << refused.raw;
    EXPECT_EQ(countLines(folder.read("vantrell.conf"), "add "), 1);
    EXPECT_EQ(service.stop(), 0) << service.log();

    ServiceProcess again(folder);
    ASSERT_TRUE(again.start(controlOptions(folder.read("vantrell.conf")))) << again.log();
    ControlClient second;
    ASSERT_TRUE(logOn(second, again));
    ControlReply list = second.command("list");
    EXPECT_EQ(list.value("DeviceName"), "RamDrive1");
    EXPECT_FALSE(list.value("TargetName").empty()) << list.raw;
    EXPECT_NE(folder.read("vantrell.conf").find(note), std::string::npos);
    EXPECT_EQ(again.stop(), 0) << again.log();
}

TEST(ControlStartup, AllowSurvivesARestart)
{
    TempFolder folder;
    const std::string config = controlConfig("", "[devices]\nadd RamDrive0 iqn.2025-01.test:chap -size:\"8\"\n");
    {
        ServiceProcess service(folder);
        ASSERT_TRUE(service.start(controlOptions(config))) << service.log();
        ControlClient client;
        ASSERT_TRUE(logOn(client, service));
        ControlReply allow = client.command(
            "allow -device:RamDrive0 -chapLocalName:iqn.2025-01.test:a -chapLocalSecret:localsecret12");
        ASSERT_EQ(allow.status, 200) << allow.raw;
        EXPECT_EQ(service.stop(), 0) << service.log();
    }
    ServiceProcess again(folder);
    ASSERT_TRUE(again.start(controlOptions(folder.read("vantrell.conf")))) << again.log();
    {
        Initiator plain;
        ASSERT_TRUE(plain.connect(uint16_t(again.port())));
        EXPECT_FALSE(plain.login("iqn.2025-01.test:chap"));
    }
    Initiator chap;
    chap.setChap("iqn.2025-01.test:a", "localsecret12");
    ASSERT_TRUE(chap.connect(uint16_t(again.port())));
    EXPECT_TRUE(chap.login("iqn.2025-01.test:chap")) << chap.error();
    EXPECT_EQ(again.stop(), 0) << again.log();
    EXPECT_EQ(again.log().find("localsecret12"), std::string::npos);
}

TEST(ControlStartup, SecondInstanceOnTheSamePortExits)
{
    TempFolder folder;
    ServiceProcess first(folder);
    ASSERT_TRUE(first.start(controlOptions(controlConfig()))) << first.log();

    TempFolder otherFolder;
    ServiceProcess second(otherFolder);
    ServiceOptions options = controlOptions(controlConfig());
    // The first run options win: this configuration and the first instance's port; the ones the
    // helper appends after the port are ignored.
    options.extraArgs = {"-c" + otherFolder.file("vantrell.conf"), std::to_string(first.port())};
    EXPECT_FALSE(second.start(options));
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_NE(second.log().find("*ERROR* Vantrell is already listening to port " + std::to_string(first.port()) + "."),
              std::string::npos)
        << second.log();
    // The busy port is found before any plug-in is loaded or device opened.
    EXPECT_EQ(second.log().find("loaded successfully"), std::string::npos) << second.log();

    ControlClient client;
    ASSERT_TRUE(logOn(client, first));
    EXPECT_EQ(client.command("list").status, 200);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.stop(), 0) << first.log();
}

TEST(ControlStartup, InterruptLogsTheStopSequence)
{
    TempFolder folder;
    ServiceProcess service(folder);
    ASSERT_TRUE(service.start(controlOptions(controlConfig()))) << service.log();
    ControlClient client;
    ASSERT_TRUE(logOn(client, service));
    EXPECT_EQ(service.stop(), 0) << service.log();
    std::string log = service.log();
    size_t got = log.find("Got 0 control signal. Stopping...");
    size_t timeout = log.find("Timeout 10 second(s)...");
    size_t done = log.find("Shutdown completed.");
    ASSERT_NE(got, std::string::npos) << log;
    ASSERT_NE(timeout, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_LT(got, timeout);
    EXPECT_LT(timeout, done);
    EXPECT_NE(log.find("Stop listening to control connections."), std::string::npos);
    // The open control connection was ended by the stop.
    EXPECT_TRUE(client.waitClosed(5s));
}

TEST(ControlStartup, PortArgumentWinsOverPortVariable)
{
    TempFolder folder;
    ServiceProcess service(folder);
    // The configured port is not the one the helper passes; the service must serve the argument's.
    ASSERT_TRUE(service.start(controlOptions(controlConfig("Port = 1\n")))) << service.log();
    ControlClient client;
    ASSERT_TRUE(logOn(client, service));
    EXPECT_EQ(client.command("get Port").value("Value"), "1");
    EXPECT_NE(service.log().find("Variable 'Port' is given on the command line"), std::string::npos);
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(ControlStartup, BadPortAndInterfaceInTheFileAreErrorsAndTheValuesInUseStay)
{
    TempFolder folder;
    ServiceProcess service(folder);
    // Interface 127.0.0.1 comes first (controlConfig), so a refused value leaves the service on it.
    ASSERT_TRUE(service.start(controlOptions(controlConfig("Port = 70000\nInterface = notanip\n")))) << service.log();
    ControlClient client;
    ASSERT_TRUE(logOn(client, service));
    const std::string log = service.log();
    // The port given on the command line is the one in use.
    EXPECT_NE(log.find("*ERROR* Invalid value '70000' of variable 'Port': the port must be a number from 1 to "
                       "65534 (the control port is Port + 1); it stays '" + std::to_string(service.port()) + "'."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("*ERROR* Invalid value 'notanip' of variable 'Interface'"), std::string::npos) << log;
    EXPECT_NE(log.find("Binding to 127.0.0.1:" + std::to_string(service.port()) + " "), std::string::npos) << log;
    Initiator ini;
    EXPECT_TRUE(ini.connect(uint16_t(service.port())));
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(ControlStartup, DetachStartsACopyAndReturns)
{
    TempFolder folder;
    ServiceProcess service(folder);
    ServiceOptions options = controlOptions(controlConfig());
    options.extraArgs = {"-d"};
    // The started process returns at once; the detached copy serves the ports.
    service.start(options);
    EXPECT_EQ(service.wait(20s), 0);
    ControlClient client;
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
        connected = logOn(client, service);
        if (!connected) {
            client.close();
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(connected) << service.log();
    EXPECT_EQ(client.command("shutdown").status, 200);
    EXPECT_TRUE(client.waitClosed(30s));
    EXPECT_NE(service.log().find("Detaching console..."), std::string::npos) << service.log();
}

}  // namespace
}  // namespace vantrell::test
