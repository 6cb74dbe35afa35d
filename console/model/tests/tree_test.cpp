// The tree's nodes: images, enabled commands, observers and the order of announcements.
#include <gtest/gtest.h>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/model/commandids.h"
#include "console/model/computernode.h"
#include "console/model/connectionsnode.h"
#include "console/model/devicenode.h"
#include "console/model/initiatornode.h"
#include "console/model/nodemenu.h"
#include "console/model/vantrelldoc.h"

using namespace console_test;

namespace {

class RecordingMenu : public CNodeMenu {
public:
    void LoadMenuResource(unsigned id) override { loaded.push_back(id); }
    std::vector<unsigned> loaded;
};

TEST(DeviceImages, TypeTextsMapExactlyToTheirBaseImage) {
    EXPECT_EQ(GetDeviceTypeImage("RAM disk"), 19);
    EXPECT_EQ(GetDeviceTypeImage("Image file"), 27);
    EXPECT_EQ(GetDeviceTypeImage("Virtual DVD"), 11);
    EXPECT_EQ(GetDeviceTypeImage("Network"), 29);
    EXPECT_EQ(GetDeviceTypeImage("Defined by ASC IT8 (Graphic arts pre-press devices)"), 25);
    EXPECT_EQ(GetDeviceTypeImage("disk"), 25);
    EXPECT_EQ(GetDeviceTypeImage(""), 25);
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        doc.m_observers.insert(&observer);
        doc.GetComputerNode()->Load(pugi::xml_node());
        folder = static_cast<CConnectionsNode*>(doc.GetComputerNode()->m_children.at(0).Get());
        connection = static_cast<CServerConnection*>(folder->m_children.at(0).Get());
    }
    CPollLoop loop;
    FakeFrame frame{loop};
    ScopedClientEnvironment environment{&frame, &loop};
    RecordingObserver observer;
    CVantrellDoc doc;
    CConnectionsNode* folder = nullptr;
    CServerConnection* connection = nullptr;
};

TEST_F(Tree, CommandsEnabledFollowTheNodeAndTheConnectionsState) {
    const int all[] = {ID_CONNECTION_ADD, ID_CONNECTION_REMOVE, ID_CONNECTION_CONNECT, ID_CONNECTION_DISCONNECT,
                       ID_DEVICE_ADD,     ID_DEVICE_REMOVE,     ID_VIEW_REFRESH,       ID_NODE_ADD,
                       ID_NODE_REMOVE,    ID_NODE_PROPERTIES,   ID_CONNECTION_VIEWLOG};
    auto enabled = [&](const CTreeNode& node) {
        std::vector<int> ids;
        for (int id : all)
            if (node.IsCommandEnabled(id)) ids.push_back(id);
        return ids;
    };
    EXPECT_EQ(enabled(*doc.GetComputerNode()), (std::vector<int>{ID_VIEW_REFRESH, ID_NODE_PROPERTIES}));
    EXPECT_EQ(enabled(*folder),
              (std::vector<int>{ID_CONNECTION_ADD, ID_VIEW_REFRESH, ID_NODE_ADD, ID_NODE_PROPERTIES}));
    EXPECT_EQ(enabled(*connection), (std::vector<int>{ID_CONNECTION_REMOVE, ID_CONNECTION_CONNECT, ID_VIEW_REFRESH,
                                                      ID_NODE_REMOVE, ID_NODE_PROPERTIES}));
    CInitiatorNode initiator("i");
    EXPECT_EQ(enabled(initiator), (std::vector<int>{ID_VIEW_REFRESH, ID_NODE_PROPERTIES}));
}

TEST_F(Tree, NodesLoadTheirMenusAndPropertiesReachTheFrame) {
    RecordingMenu menu;
    doc.GetComputerNode()->LoadContextMenu(menu);
    folder->LoadContextMenu(menu);
    connection->LoadContextMenu(menu);
    CDeviceNode device;
    device.LoadContextMenu(menu);
    CInitiatorNode initiator;
    initiator.LoadContextMenu(menu);
    EXPECT_EQ(menu.loaded, (std::vector<unsigned>{184, 130, 131, 132}));
    doc.GetComputerNode()->OnProperties();
    EXPECT_EQ(frame.m_optionsShown, 1);
}

TEST_F(Tree, RemovingAConnectionAsksAndAnnouncesTheRemovalBeforeItLeaves) {
    CCountedRef<CTreeNode> held = folder->m_children.at(0);
    frame.m_answer = 0;
    connection->OnRemove();
    EXPECT_EQ(folder->m_children.size(), 1u);
    frame.m_answer = kMsgResultOk;
    observer.m_events.clear();
    connection->OnRemove();
    EXPECT_TRUE(folder->m_children.empty());
    EXPECT_EQ(observer.m_events, std::vector<std::string>{"removed localhost:3260"});
    EXPECT_EQ(frame.m_questions, (std::vector<std::string>{"<300>", "<300>"}));
    EXPECT_EQ(held.UseCount(), 1);
}

TEST_F(Tree, AFolderDuplicateCheckComparesHostAndPortExactly) {
    EXPECT_TRUE(folder->FindConnection("localhost", 3260, nullptr));
    EXPECT_FALSE(folder->FindConnection("localhost", 3260, connection));
    EXPECT_FALSE(folder->FindConnection("LOCALHOST", 3260, nullptr));
    EXPECT_FALSE(folder->FindConnection("localhost", 3261, nullptr));
}

TEST_F(Tree, AnImageChangeIsReportedOnlyForAShownNode) {
    CCountedRef<CTreeNode> ref(new CDeviceNode);
    auto* device = static_cast<CDeviceNode*>(ref.Get());
    device->m_strName = "d";
    device->m_strType = "Tape";
    connection->AppendChild(ref);
    observer.m_events.clear();
    device->UpdateImage();
    EXPECT_EQ(device->m_nImage, 24);
    EXPECT_TRUE(observer.m_events.empty());
    device->m_hItem = 7;
    device->m_strType = "Printer";
    device->UpdateImage();
    EXPECT_EQ(device->m_nImage, 18);
    EXPECT_EQ(observer.m_events, std::vector<std::string>{"changed d"});
}

}  // namespace
