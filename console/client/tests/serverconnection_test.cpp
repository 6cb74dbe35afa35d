// The control client against a fake service on 127.0.0.1: exact bytes on the wire, replies split
// anywhere, the failure paths and the mends of the queue's state handling.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/client/tests/fakeservice.h"
#include "console/core/log.h"
#include "console/model/commandids.h"
#include "console/model/connectionsnode.h"
#include "console/model/devicenode.h"
#include "console/model/vantrelldoc.h"

using namespace console_test;
using namespace std::chrono_literals;

namespace {

const char* const kTwoDevices =
    "200 Completed.\r\n"
    "DeviceName=\"RamDrive1\"\r\nDeviceType=\"RAM disk\"\r\nDeviceId=\"0x10\"\r\nTargetName=\"iqn.a:ram\"\r\n"
    "DeviceName=\"Image1\"\r\nDeviceType=\"Image file\"\r\nDeviceId=\"0x11\"\r\nTargetName=\"iqn.a:img\"\r\n"
    "\r\n\r\n";

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.Listening());
        service.m_step = [this] { loop.RunOnce(0ms); };
        doc.m_observers.insert(&observer);
        doc.GetComputerNode()->Load(pugi::xml_node());
        folder = static_cast<CConnectionsNode*>(doc.GetComputerNode()->m_children.at(0).Get());
        connection = folder->AddConnection("127.0.0.1", service.Port(), true);
        char pattern[] = "/tmp/console-client-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        stateFolder = std::string(pattern) + "/";
        CControlCommand::SetLogFolderRoot(stateFolder);
    }
    void TearDown() override {
        CControlCommand::SetLogFolderRoot(std::string());
        std::string command = "rm -rf '" + stateFolder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Serves until the condition holds (bounded).
    bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return RunUntil(loop, [&] {
            service.Serve();
            return done();
        }, limit);
    }
    // Connects through the user operation, the fake service answering from its script.
    void ConnectServed() {
        frame.m_duringWait = [this] { service.Serve(); };
        connection->Connect();
        frame.m_duringWait = nullptr;
    }
    // Connects and lets the service answer list and statistics until the queue is idle.
    void LogOnWithDevices() {
        service.m_script["list -rescan:0"] = kTwoDevices;
        ConnectServed();
        ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() >= 4 && connection->State() == stateReady; }));
        ASSERT_EQ(connection->m_children.size(), 2u);
    }
    CDeviceNode* Device(std::size_t i) { return static_cast<CDeviceNode*>(connection->m_children.at(i).Get()); }

    CPollLoop loop;
    FakeFrame frame{loop};
    ScopedClientEnvironment environment{&frame, &loop};
    FakeService service;
    RecordingObserver observer;
    CVantrellDoc doc;
    CConnectionsNode* folder = nullptr;
    CServerConnection* connection = nullptr;
    std::string stateFolder;
};

TEST_F(ConnectionTest, AnonymousLogOnSendsLoginThenListsAndReadsEachDevicesInitiators) {
    service.m_script["list -rescan:0"] = kTwoDevices;
    service.m_script["statistics 0x10"] =
        "200 Completed.\r\nInitiatorName=\"iqn.i:one\"\r\nInitiatorName=\"iqn.i:two\"\r\n\r\n\r\n";
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() >= 4 && connection->State() == stateReady; }));
    EXPECT_EQ(service.Received(), "login\nlist -rescan:0\nstatistics 0x10\nstatistics 0x11\n");
    EXPECT_TRUE(frame.m_errors.empty());
    EXPECT_TRUE(connection->IsLoggedOn());
    ASSERT_EQ(connection->m_children.size(), 2u);
    EXPECT_EQ(Device(0)->m_strName, "RamDrive1");
    EXPECT_EQ(Device(0)->m_strType, "RAM disk");
    EXPECT_EQ(Device(0)->m_strId, "0x10");
    EXPECT_EQ(Device(0)->m_strTarget, "iqn.a:ram");
    EXPECT_EQ(Device(0)->m_nImage, 19);
    EXPECT_EQ(Device(1)->m_nImage, 27);
    ASSERT_EQ(Device(0)->m_children.size(), 2u);
    EXPECT_EQ(Device(0)->m_children[0]->GetName(), "iqn.i:one");
    EXPECT_EQ(Device(0)->m_children[1]->GetName(), "iqn.i:two");
    EXPECT_EQ(Device(0)->m_children[0]->m_nImage, 9);
    EXPECT_TRUE(Device(1)->m_children.empty());
    EXPECT_EQ(connection->m_nImage, 9);
    EXPECT_TRUE(Device(0)->IsCommandEnabled(ID_DEVICE_REMOVE));
}

TEST_F(ConnectionTest, AHostNameIsResolvedOffTheLoopAndConnects) {
    connection->m_strHost = "localhost";
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    EXPECT_TRUE(frame.m_errors.empty()) << frame.m_errors[0];
    EXPECT_EQ(service.Received(), "login\nlist -rescan:0\n");
}

TEST_F(ConnectionTest, TheAddressChangesOnlyWhileClosedAndOnlyToAValidPort) {
    EXPECT_FALSE(connection->SetAddress("other", 0));
    EXPECT_FALSE(connection->SetAddress("other", 65535));
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    EXPECT_FALSE(connection->SetAddress("other", 3260));
    EXPECT_EQ(connection->m_strHost, "127.0.0.1");
    service.CloseClient();
    ASSERT_TRUE(RunUntil(loop, [&] { return connection->State() == stateClosed; }));
    observer.m_events.clear();
    EXPECT_TRUE(connection->SetAddress("other", 65534));
    EXPECT_EQ(observer.m_events, std::vector<std::string>{"changed other:65534"});
}

TEST_F(ConnectionTest, LoginCarriesCredentialsQuotedAsTheServiceReadsThem) {
    struct Case {
        const char* user;
        const char* password;
        const char* sent;
    } cases[] = {
        {"u", "p", "login u p\n"},
        {"a b", "p#q", "login \"a b\" p#q\n"},
        {"x", "#c", "login x \"#c\"\n"},
        {"say\"hi", "it's", "login say\"hi it's\n"},
        {"\"q", "'s", "login '\"q' \"'s\"\n"},
        {"-x", "=y", "login \"-x\" \"=y\"\n"},
        {"u", "", "login u\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        FakeService one;
        one.m_step = [this] { loop.RunOnce(0ms); };
        CServerConnection* target = folder->AddConnection("127.0.0.1", one.Port(), false);
        frame.m_loginUser = c.user;
        frame.m_loginPassword = c.password;
        frame.m_duringWait = [&] { one.Serve(); };
        target->Connect();
        frame.m_duringWait = nullptr;
        ASSERT_TRUE(RunUntil(loop, [&] {
            one.Serve();
            return !one.m_lines.empty() && one.m_lines.size() >= 2;
        }));
        EXPECT_EQ(one.Received().substr(0, one.Received().find('\n') + 1), c.sent);
        EXPECT_EQ(target->m_strPassword, c.password);
    }
}

TEST_F(ConnectionTest, CredentialsNoQuotingCanCarryAreRefusedWithAMessageAndNothingIsSent) {
    connection->m_bAnonymous = false;
    std::string logged;
    for (const char* user : {"both\"'", "cr\r", "lf\nlist"}) {
        frame.m_loginUser = user;
        frame.m_loginPassword = "secret";
        connection->Connect();
        EXPECT_EQ(connection->State(), stateClosed);
    }
    ASSERT_EQ(frame.m_errors.size(), 3u);
    EXPECT_NE(frame.m_errors[0].find("<360>"), std::string::npos);
    EXPECT_FALSE(RunUntil(loop, [&] {
        service.Serve();
        return service.Connected();
    }, 100ms));
}

TEST_F(ConnectionTest, UserNameAndPasswordNeverReachTheLog) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int savedLevel = g_logLevel.exchange(3);
    unsigned savedMask = g_logMask.exchange(0xFF);
    SetLogDescriptors(pipeFds[1], -1);
    connection->m_bAnonymous = false;
    frame.m_loginUser = "operator-name";
    frame.m_loginPassword = "pass-word-42";
    service.m_script["login operator-name pass-word-42"] = "104 Command rejected by the server.\r\n\r\nbad\r\n\r\n";
    ConnectServed();
    ServeUntil([&] { return connection->State() == stateClosed; });
    SetLogDescriptors(1, 2);
    g_logLevel = savedLevel;
    g_logMask = savedMask;
    close(pipeFds[1]);
    std::string log;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) log.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    EXPECT_NE(log.find("<<< login"), std::string::npos) << log;
    EXPECT_EQ(log.find("operator-name"), std::string::npos) << log;
    EXPECT_EQ(log.find("pass-word-42"), std::string::npos) << log;
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("bad"), std::string::npos);
}

TEST_F(ConnectionTest, AReplySplitAtAnyByteReadsAsIfItCameAtOnce) {
    service.m_script["list -rescan:0"] = "";  // answered below, in two pieces
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2; }));
    const std::string reply = kTwoDevices;
    // Every position of the first 60 bytes, and right after every CR (between CR and LF).
    std::vector<std::size_t> splits;
    for (std::size_t i = 1; i < 60; ++i) splits.push_back(i);
    for (std::size_t i = reply.find('\r'); i != std::string::npos; i = reply.find('\r', i + 1)) splits.push_back(i + 1);
    for (std::size_t round = 0; round < splits.size(); ++round) {
        std::size_t split = splits[round];
        SCOPED_TRACE(split);
        if (round > 0) {
            connection->List(0);
            ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 + 3 * round; }));
        }
        service.Send(reply.substr(0, split));
        for (int i = 0; i < 3; ++i) loop.RunOnce(1ms);
        service.Send(reply.substr(split));
        // The reply makes two statistics commands, which the default reply answers.
        ASSERT_TRUE(ServeUntil(
            [&] { return service.m_lines.size() == 4 + 3 * round && connection->State() == stateReady; }));
        ASSERT_EQ(connection->m_children.size(), 2u);
        EXPECT_EQ(Device(1)->m_strId, "0x11");
        EXPECT_EQ(service.m_lines[2 + 3 * round], "statistics 0x10");
    }
    EXPECT_TRUE(frame.m_errors.empty());
}

TEST_F(ConnectionTest, TwoRepliesInOneReceiveGoToSuccessiveCommands) {
    service.m_script["list -rescan:0"] = "";
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2; }));
    service.m_script["statistics 0x10"] = "";
    service.m_script["statistics 0x11"] = "";
    // The list reply and the first statistics reply in one send.
    service.Send(std::string(kTwoDevices) + "200 Completed.\r\nInitiatorName=\"iqn.i:x\"\r\n\r\n\r\n");
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 4; }));
    ASSERT_EQ(connection->m_children.size(), 2u);
    ASSERT_EQ(Device(0)->m_children.size(), 1u);
    EXPECT_EQ(Device(0)->m_children[0]->GetName(), "iqn.i:x");
    EXPECT_EQ(service.Received(), "login\nlist -rescan:0\nstatistics 0x10\nstatistics 0x11\n");
}

TEST_F(ConnectionTest, ALineOf5000CharactersIsDroppedAndTheReplyGoesOn) {
    service.m_script["list -rescan:0"] = "200 Completed.\r\nDeviceName=\"" + std::string(5000, 'x') +
                                         "\"\r\nDeviceName=\"RamDrive1\"\r\nDeviceId=\"0x10\"\r\n"
                                         "TargetName=\"iqn.a:ram\"\r\n\r\n\r\n";
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 3 && connection->State() == stateReady; }));
    ASSERT_EQ(connection->m_children.size(), 1u);
    EXPECT_EQ(Device(0)->m_strName, "RamDrive1");
    EXPECT_EQ(Device(0)->m_strType, "<308>");
}

TEST_F(ConnectionTest, BytesWithNoCommandInFlightAreDropped) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    service.Send("200 Completed.\r\nDeviceName=\"Ghost\"\r\nDeviceId=\"0x1\"\r\nTargetName=\"t\"\r\n\r\n\r\n");
    RunUntil(loop, [] { return false; }, 50ms);
    service.m_script["list -rescan:0"] = kTwoDevices;
    connection->List(0);
    ASSERT_TRUE(ServeUntil([&] { return connection->m_children.size() == 2 && connection->State() == stateReady; }));
    EXPECT_EQ(connection->FindDevice("Ghost"), nullptr);
}

TEST_F(ConnectionTest, TheServiceClosingDuringAListFailsItWith105AndClosesTheConnection) {
    service.m_script["list -rescan:0"] = FakeService::kCloseReply;
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return connection->State() == stateClosed; }));
    EXPECT_EQ(connection->SocketFd(), -1);
    EXPECT_EQ(connection->m_nImage, 10);
    // The failed list reports 212 with the close's text, then the log-off fails quietly.
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<212>"), std::string::npos);
    EXPECT_NE(frame.m_errors[0].find("<361>"), std::string::npos);
}

TEST_F(ConnectionTest, ARefusedConnectCompletesTheThreeLogOnCommandsAndEndsClosed) {
    service.CloseListener();
    int count = connection->Login(true);
    ASSERT_EQ(count, 3);
    std::vector<CCountedRef<CControlCommand>> done;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(RunUntil(loop, [&] {
            if (auto command = connection->WaitCompleted(0ms)) done.push_back(command);
            return done.size() == static_cast<std::size_t>(i + 1);
        }));
    }
    EXPECT_EQ(done[0]->m_nKind, kindConnect);
    EXPECT_EQ(done[0]->m_nReplyCode, 105);
    EXPECT_NE(done[0]->ReadBody().find("refused"), std::string::npos) << done[0]->ReadBody();
    EXPECT_EQ(done[1]->m_nKind, kindBanner);
    EXPECT_EQ(done[1]->m_nReplyCode, 105);
    EXPECT_EQ(done[1]->ReadBody(), "<208>\n");
    EXPECT_EQ(done[2]->m_nKind, kindLogin);
    EXPECT_EQ(done[2]->ReadBody(), "<208>\n");
    EXPECT_EQ(connection->State(), stateClosed);
}

TEST_F(ConnectionTest, AConnectWithoutGreetingTimesOutAfterSixtySecondsWithoutAByte) {
    service.m_autoBanner = false;
    frame.m_duringWait = [this] {
        service.Serve();
        if (service.Connected() && connection->State() == stateBusy) loop.Advance(kReplyTimeout + 1s);
    };
    connection->Connect();
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<360>"), std::string::npos);
    EXPECT_NE(frame.m_errors[0].find("timed out"), std::string::npos) << frame.m_errors[0];
    EXPECT_EQ(connection->State(), stateClosed);
}

TEST_F(ConnectionTest, ListOnAClosedConnectionPanicsAndFailsWith208) {
    connection->List(0);
    EXPECT_EQ(connection->State(), stateClosed);
    // Non-waited: the failed list reports 212 and its log-off fails in turn.
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<212>"), std::string::npos);
    EXPECT_NE(frame.m_errors[0].find("<208>"), std::string::npos);
}

TEST_F(ConnectionTest, LogoffSendsLogoffThenShutsDownAndEndsClosedAtTheServicesClose) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    connection->DisconnectCommand();
    // The fake service closes after its log-off reply, as the service does.
    ASSERT_TRUE(ServeUntil([&] { return connection->State() == stateClosed; }));
    EXPECT_EQ(service.Received(), "login\nlist -rescan:0\nlogoff\n");
    EXPECT_TRUE(frame.m_errors.empty());
    EXPECT_FALSE(connection->IsLoggedOn());
}

TEST_F(ConnectionTest, GetlogWritesTheFileUnderTargetlogsWithOnlyTheLastComponentOfItsName) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    service.m_script["getlog"] =
        "200 Completed.\r\nLogFilename=\"..\\\\..\\\\evil/../x\"\r\nLogSize=\"16\"\r\n\r\nline one\r\n\r\n\r\n";
    frame.m_duringWait = [this] { service.Serve(); };
    connection->OnViewLog();
    ASSERT_EQ(frame.m_opened.size(), 1u) << (frame.m_errors.empty() ? "" : frame.m_errors[0]);
    EXPECT_EQ(frame.m_opened[0], stateFolder + "targetlogs/x.log");
    std::ifstream file(frame.m_opened[0], std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // The service's blank line in the log comes as a blank: one message line " \r\n" then the end.
    EXPECT_EQ(text.str(), "line one\r\n");
    EXPECT_EQ(service.Received(), "login\nlist -rescan:0\ngetlog\n");
}

TEST_F(ConnectionTest, GetlogRefusedWith104ShowsTheServicesMessageAndKeepsTheConnection) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    service.m_script["getlog"] =
        "104 Command rejected by the server.\r\n\r\nLog hasn't been redirected to file.\r\n\r\n";
    frame.m_duringWait = [this] { service.Serve(); };
    connection->OnViewLog();
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<343>"), std::string::npos);
    EXPECT_NE(frame.m_errors[0].find("Log hasn't been redirected to file."), std::string::npos) << frame.m_errors[0];
    EXPECT_EQ(connection->State(), stateReady);
    EXPECT_TRUE(frame.m_opened.empty());
}

TEST_F(ConnectionTest, GetlogWithoutAFileNameOrAnUnwritableFileFailsWithTheReason) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    // targetlogs is a file, so the log cannot be created below it.
    std::ofstream(stateFolder + "targetlogs") << "x";
    service.m_script["getlog"] = "200 Completed.\r\nLogFilename=\"a.log\"\r\n\r\ntext\r\n\r\n\r\n";
    frame.m_duringWait = [this] { service.Serve(); };
    connection->OnViewLog();
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<343>"), std::string::npos);
    EXPECT_NE(frame.m_errors[0].find("could not be written"), std::string::npos) << frame.m_errors[0];
    EXPECT_EQ(connection->State(), stateReady);

    service.m_script["getlog"] = "200 Completed.\r\nLogFilename=\"dir/\"\r\n\r\ntext\r\n\r\n\r\n";
    connection->OnViewLog();
    ASSERT_EQ(frame.m_errors.size(), 2u);
    EXPECT_NE(frame.m_errors[1].find("<344>"), std::string::npos) << frame.m_errors[1];
    EXPECT_EQ(connection->State(), stateClosed);
    EXPECT_TRUE(frame.m_opened.empty());
}

TEST_F(ConnectionTest, AZeroByteReceiveDuringAWaitCompletesTheWaitedCommand) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    service.m_script["getlog"] = FakeService::kCloseReply;
    frame.m_duringWait = [this] { service.Serve(); };
    connection->OnViewLog();
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<361>"), std::string::npos) << frame.m_errors[0];
    EXPECT_EQ(connection->State(), stateClosed);
}

TEST_F(ConnectionTest, ACancelledWaitFailsTheQueueAndReportsTheCancel) {
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2 && connection->State() == stateReady; }));
    service.m_script["getlog"] = "";  // never answered
    frame.m_duringWait = [this] { service.Serve(); };
    frame.m_cancelWhen = [this] { return service.m_lines.size() == 3; };
    connection->OnViewLog();
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<345>"), std::string::npos);
    EXPECT_EQ(frame.m_errorFlags[0], kMsgIconInformation);
    EXPECT_EQ(connection->State(), stateClosed);
}

TEST_F(ConnectionTest, RemoveDeviceSendsEachQueuedCommandOnceAndListsAgain) {
    service.m_script["list -rescan:0"] = kTwoDevices;
    service.m_script["statistics 0x10"] = "";  // held: the remove queues behind the statistics
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 3; }));
    ASSERT_EQ(connection->m_children.size(), 2u);
    CCountedRef<CTreeNode> device = connection->m_children[0];
    frame.m_duringWait = [&] {
        service.Serve();
        if (service.m_lines.size() == 3 && service.m_script["statistics 0x10"].empty()) {
            service.m_script["statistics 0x10"] = "x";  // answer once, now
            service.Send("200 Completed.\r\n\r\n\r\n");
        }
    };
    service.m_script["remove 0x10"] = "200 Completed.\r\n\r\n\r\n";
    service.m_script["list -rescan:0"] =
        "200 Completed.\r\nDeviceName=\"Image1\"\r\nDeviceType=\"Image file\"\r\nDeviceId=\"0x11\"\r\n"
        "TargetName=\"iqn.a:img\"\r\n\r\n\r\n";
    device->OnRemove();
    frame.m_duringWait = nullptr;
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 7 && connection->State() == stateReady; }));
    EXPECT_EQ(service.Received(),
              "login\nlist -rescan:0\nstatistics 0x10\nstatistics 0x11\nremove 0x10\nlist -rescan:0\n"
              "statistics 0x11\n");
    EXPECT_TRUE(frame.m_errors.empty());
    ASSERT_EQ(frame.m_questions.size(), 1u);
    EXPECT_EQ(frame.m_questions[0], "<301>");
    ASSERT_EQ(connection->m_children.size(), 1u);
    EXPECT_EQ(Device(0)->m_strName, "Image1");
    EXPECT_EQ(device->m_pParent, connection);  // the held node is intact, only no longer a child
}

TEST_F(ConnectionTest, ADeviceDroppedByAListWhileItsRemoveQuestionIsOpenIsNotTouched) {
    LogOnWithDevices();
    CCountedRef<CTreeNode> device = connection->m_children[0];
    service.m_script["list -rescan:0"] =
        "200 Completed.\r\nDeviceName=\"Image1\"\r\nDeviceType=\"Image file\"\r\nDeviceId=\"0x11\"\r\n"
        "TargetName=\"iqn.a:img\"\r\n\r\n\r\n";
    frame.m_onQuestion = [&] {
        connection->List(0);
        ServeUntil([&] { return connection->m_children.size() == 1 && connection->State() == stateReady; });
    };
    observer.m_events.clear();
    device->OnRemove();
    EXPECT_EQ(device.UseCount(), 1);
    EXPECT_EQ(std::count(observer.m_events.begin(), observer.m_events.end(), "removed RamDrive1"), 1);
    EXPECT_EQ(service.Received().find("remove "), std::string::npos);
}

TEST_F(ConnectionTest, AStatisticsReplyForADeviceThatLeftTheTreeChangesNothing) {
    service.m_script["list -rescan:0"] = "";
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2; }));
    // A second list waits behind the first; the statistics of the first queue behind it.
    connection->List(0);
    service.Send(kTwoDevices);
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 3; }));
    CCountedRef<CTreeNode> dropped = connection->m_children.at(0);
    service.m_script["statistics 0x10"] = "200 Completed.\r\nInitiatorName=\"iqn.i:late\"\r\n\r\n\r\n";
    service.Send("200 Completed.\r\nDeviceName=\"Image1\"\r\nDeviceType=\"Image file\"\r\nDeviceId=\"0x11\"\r\n"
                 "TargetName=\"iqn.a:img\"\r\n\r\n\r\n");
    observer.m_events.clear();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 6 && connection->State() == stateReady; }));
    EXPECT_TRUE(dropped->m_children.empty());
    for (const std::string& event : observer.m_events) EXPECT_NE(event, "added iqn.i:late");
    ASSERT_EQ(connection->m_children.size(), 1u);
}

TEST_F(ConnectionTest, AFailedStatisticsReplyKeepsTheInitiators) {
    service.m_script["statistics 0x10"] = "200 Completed.\r\nInitiatorName=\"iqn.i:one\"\r\n\r\n\r\n";
    LogOnWithDevices();
    ASSERT_EQ(Device(0)->m_children.size(), 1u);
    service.m_script["list -rescan:0"] = std::string(kTwoDevices);
    service.m_script["statistics 0x10"] = FakeService::kCloseReply;
    connection->Refresh();
    ASSERT_TRUE(ServeUntil([&] { return connection->State() == stateClosed; }));
    ASSERT_EQ(Device(0)->m_children.size(), 1u);
    EXPECT_EQ(Device(0)->m_children[0]->GetName(), "iqn.i:one");
    // Disconnected: inactive images, removal disabled.
    EXPECT_EQ(Device(0)->m_nImage, 20);
    EXPECT_EQ(Device(0)->m_children[0]->m_nImage, 10);
    EXPECT_FALSE(Device(0)->IsCommandEnabled(ID_DEVICE_REMOVE));
}

TEST_F(ConnectionTest, RemovalStaysDisabledForDevicesNoListOfThisConnectConfirmed) {
    pugi::xml_document xml;
    xml.load_string("<target host=\"127.0.0.1\" port=\"1\" anonymous=\"true\" username=\"\">"
                    "<device name=\"Old\" type=\"RAM disk\" target=\"iqn.a:old\" id=\"0x10\"/></target>");
    connection->Load(xml.child("target"));
    connection->m_nPort = service.Port();
    service.m_script["list -rescan:0"] = "";  // the list is held
    ConnectServed();
    ASSERT_TRUE(ServeUntil([&] { return service.m_lines.size() == 2; }));
    CDeviceNode* old = connection->FindDevice("Old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->m_nImage, 19);  // shown active...
    EXPECT_FALSE(old->IsCommandEnabled(ID_DEVICE_REMOVE));  // ...but its id is not trusted
    old->OnRemove();
    EXPECT_TRUE(frame.m_questions.empty());
}

}  // namespace
