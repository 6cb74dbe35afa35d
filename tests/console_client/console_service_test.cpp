// The console's model and control client against the real VantrellService: log on with and without
// credentials, list devices of two kinds, add a RAM disk, read its initiators while a libiscsi session
// uses it, fetch the log, remove the device, log off; the tree and the saved options hold what the
// service said.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/model/commandids.h"
#include "console/model/connectionsnode.h"
#include "console/model/devicenode.h"
#include "console/model/vantrelldoc.h"
#include "console/options/optionsdocument.h"
#include "iscsi_session.h"
#include "service_process.h"

using namespace console_test;
using namespace vantrell::test;
using namespace std::chrono_literals;

namespace {

const char kRamTarget[] = "iqn.2025-01.test:console-ram";
const char kImageTarget[] = "iqn.2025-01.test:console-image";
const char kAddedTarget[] = "iqn.2025-01.test:console-added";

class ConsoleService : public ::testing::Test {
protected:
    void SetUp() override {
        CControlCommand::SetLogFolderRoot(folder.path() + "/");
        doc.m_observers.insert(&observer);
        doc.GetComputerNode()->Load(pugi::xml_node());
        folderNode = static_cast<CConnectionsNode*>(doc.GetComputerNode()->m_children.at(0).Get());
    }
    void TearDown() override {
        CControlCommand::SetLogFolderRoot(std::string());
        if (service.running()) {
            EXPECT_EQ(service.stop(), 0);
        }
    }

    // The service with a RAM disk and an image-file disk, logging to a file (for getlog). The test's
    // folder is its program folder (so its logs/ are the test's); the plug-ins are the build's. The
    // image-file plug-in discovers nothing (an empty image folder and sysfs tree).
    void StartService(const std::string& parameters) {
        std::error_code ec;
        std::filesystem::create_hard_link(programFolder() + "/VantrellService", folder.file("VantrellService"), ec);
        if (ec) std::filesystem::copy_file(programFolder() + "/VantrellService", folder.file("VantrellService"));
        std::string image = folder.file("disk.img");
        {
            int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
            close(fd);
        }
        std::string sys = folder.file("sys");
        ASSERT_EQ(mkdir(sys.c_str(), 0700), 0);
        ServiceOptions options;
        const std::string plugins = programFolder() + "/";
        options.config = "[parameters]\nInterface = 127.0.0.1\n" + parameters + "[plugins]\naddplugin -module:\"" +
                         plugins + "Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"\naddplugin -module:\"" +
                         plugins + "Pellmar.so\" -symlink:\"Pellmar\" -type:\"Image file\" -sysfsroot:\"" + sys +
                         "\" -imagedir:\"" + sys + "\"\n[devices]\nadd RamDrive0 " + kRamTarget +
                         " -size:\"8\"\nadd Pellmar0 " + kImageTarget + " -file:\"" + image + "\"\n";
        options.environment["VANTRELL_SCSI_DEVICES"] = "";
        options.program = folder.file("VantrellService");
        options.extraArgs = {"-o"};
        ASSERT_TRUE(service.start(options)) << service.log();
        connection = folderNode->AddConnection("127.0.0.1", service.port(), parameters.empty());
    }
    // Connects through the user operation and waits until the list and its statistics are answered.
    void ConnectAndList() {
        connection->Connect();
        ASSERT_TRUE(frame.m_errors.empty()) << frame.m_errors[0];
        ASSERT_TRUE(RunUntil(loop, [&] {
            return connection->m_children.size() >= 2 && connection->State() == stateReady;
        })) << service.log();
    }
    CDeviceNode* Find(const std::string& name) { return connection->FindDevice(name); }
    std::string SavedOptions() {
        COptionsDocument options;
        options.LoadXml(kDefaultOptionsXml);
        doc.OnCloseDocument(options);
        return options.GetXml();
    }

    TempFolder folder;
    ServiceProcess service{folder};
    CPollLoop loop;
    FakeFrame frame{loop};
    ScopedClientEnvironment environment{&frame, &loop};
    RecordingObserver observer;
    CVantrellDoc doc;
    CConnectionsNode* folderNode = nullptr;
    CServerConnection* connection = nullptr;
};

TEST_F(ConsoleService, AnonymousLogOnListsDevicesOfTwoKinds) {
    ASSERT_NO_FATAL_FAILURE(StartService(""));
    ASSERT_NO_FATAL_FAILURE(ConnectAndList());
    EXPECT_TRUE(connection->IsLoggedOn());
    CDeviceNode* ram = Find("RamDrive0");
    CDeviceNode* image = Find("Pellmar0");
    ASSERT_NE(ram, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(ram->m_strType, "RAM disk");
    EXPECT_EQ(ram->m_strTarget, kRamTarget);
    EXPECT_EQ(ram->m_strId.rfind("0x", 0), 0u);
    EXPECT_EQ(ram->m_nImage, 19);
    EXPECT_EQ(image->m_strType, "Image file");
    EXPECT_EQ(image->m_strTarget, kImageTarget);
    EXPECT_EQ(image->m_nImage, 27);
    EXPECT_TRUE(ram->IsCommandEnabled(ID_DEVICE_REMOVE));
}

TEST_F(ConsoleService, CredentialsWithABlankLogOnAndWrongOnesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(StartService("Login = admin\nPassword = \"pass word\"\n"));
    frame.m_loginUser = "admin";
    frame.m_loginPassword = "wrong";
    connection->Connect();
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("Username or password you entered is invalid."), std::string::npos)
        << frame.m_errors[0];
    ASSERT_TRUE(RunUntil(loop, [&] { return connection->State() == stateClosed; }));
    frame.m_errors.clear();
    frame.m_loginPassword = "pass word";
    ASSERT_NO_FATAL_FAILURE(ConnectAndList());
    EXPECT_TRUE(connection->IsLoggedOn());
    EXPECT_EQ(SavedOptions().find("pass word"), std::string::npos);
    EXPECT_EQ(service.log().find("pass word"), std::string::npos);
}

TEST_F(ConsoleService, AddReadInitiatorsFetchLogRemoveAndLogOff) {
    ASSERT_NO_FATAL_FAILURE(StartService(""));
    ASSERT_NO_FATAL_FAILURE(ConnectAndList());

    // Add a RAM disk, as the wizard does.
    int count = connection->AddDeviceCommand(std::string("RamDrive1 ") + kAddedTarget + " -size:\"8\"", true);
    bool cancelled = false;
    auto added = frame.WaitForCommands(*connection, count, false, &cancelled);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_TRUE(added[0]);
    ASSERT_EQ(added[0]->m_nReplyCode, 200) << added[0]->ReadBody();
    connection->DispatchReply(added[0]);
    CDeviceNode* device = Find("RamDrive1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_strTarget, kAddedTarget);
    ASSERT_TRUE(RunUntil(loop, [&] { return connection->State() == stateReady; }));

    // Its initiators while a session is logged in.
    IscsiSession session;
    const char initiator[] = "iqn.2025-01.test:console-initiator";
    ASSERT_TRUE(session.connect("iscsi://127.0.0.1:" + std::to_string(service.port()) + "/" + kAddedTarget + "/0",
                                initiator))
        << session.error();
    connection->Refresh();
    ASSERT_TRUE(RunUntil(loop, [&] {
        return connection->State() == stateReady && Find("RamDrive1") != nullptr &&
               Find("RamDrive1")->m_children.size() == 1;
    })) << service.log();
    device = Find("RamDrive1");
    EXPECT_EQ(device->m_children[0]->GetName(), initiator);
    EXPECT_TRUE(Find("RamDrive0")->m_children.empty());

    // The options document holds what the service said.
    std::string saved = SavedOptions();
    EXPECT_NE(saved.find(std::string("<device name=\"RamDrive1\" type=\"RAM disk\" target=\"") + kAddedTarget),
              std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("<initiator name=\"") + initiator + "\""), std::string::npos) << saved;
    session.close();

    // The service log, into targetlogs/.
    connection->OnViewLog();
    ASSERT_TRUE(frame.m_errors.empty()) << frame.m_errors[0];
    ASSERT_EQ(frame.m_opened.size(), 1u);
    EXPECT_EQ(frame.m_opened[0].rfind(folder.path() + "/targetlogs/", 0), 0u) << frame.m_opened[0];
    EXPECT_EQ(frame.m_opened[0].find('/', folder.path().size() + 12), std::string::npos) << frame.m_opened[0];
    std::ifstream file(frame.m_opened[0], std::ios::binary);
    std::stringstream log;
    log << file.rdbuf();
    EXPECT_NE(log.str().find("RamDrive1"), std::string::npos);

    // Remove the added device.
    CCountedRef<CTreeNode> held = connection->ChildRef(Find("RamDrive1"));
    held->OnRemove();
    ASSERT_TRUE(frame.m_errors.empty()) << frame.m_errors[0];
    EXPECT_EQ(Find("RamDrive1"), nullptr);
    ASSERT_TRUE(RunUntil(loop, [&] { return connection->State() == stateReady; }));
    EXPECT_EQ(connection->m_children.size(), 2u);
    EXPECT_EQ(SavedOptions().find("RamDrive1"), std::string::npos);

    // Log off: closed, the devices stay with their inactive images.
    connection->DisconnectCommand();
    ASSERT_TRUE(RunUntil(loop, [&] { return connection->State() == stateClosed; }));
    EXPECT_TRUE(frame.m_errors.empty());
    EXPECT_EQ(Find("RamDrive0")->m_nImage, 20);
    EXPECT_FALSE(Find("RamDrive0")->IsCommandEnabled(ID_DEVICE_REMOVE));
    EXPECT_NE(SavedOptions().find("<device name=\"RamDrive0\""), std::string::npos);
}

}  // namespace
