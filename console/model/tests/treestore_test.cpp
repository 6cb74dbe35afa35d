// Loading the tree from and saving it into the options document under "/options/connections".
#include <gtest/gtest.h>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/model/connectionsnode.h"
#include "console/model/devicenode.h"
#include "console/model/vantrelldoc.h"
#include "console/options/optionsdocument.h"

using namespace console_test;

namespace {

class TreeStore : public ::testing::Test {
protected:
    void Load(const std::string& xml) {
        options.LoadXml(xml);
        doc.m_observers.insert(&observer);
        doc.LoadTree(options);
    }
    CTreeNode* Folder() { return doc.GetComputerNode()->m_children.at(0).Get(); }
    std::vector<std::string> ConnectionNames() {
        std::vector<std::string> names;
        for (auto& child : Folder()->m_children) names.push_back(child->GetName());
        return names;
    }
    std::string Saved() {
        COptionsDocument out;
        out.LoadXml("<options/>");
        doc.OnCloseDocument(out);
        return out.GetXml();
    }

    CPollLoop loop;
    FakeFrame frame{loop};
    ScopedClientEnvironment environment{&frame, &loop};
    COptionsDocument options;
    RecordingObserver observer;
    CVantrellDoc doc;
};

TEST_F(TreeStore, WithoutConnectionsTheTreeOffersTheLocalService) {
    Load("<options/>");
    ASSERT_EQ(doc.GetComputerNode()->m_children.size(), 1u);
    EXPECT_EQ(Folder()->GetName(), "<206>");
    EXPECT_EQ(ConnectionNames(), std::vector<std::string>{"localhost:3260"});
    EXPECT_EQ(observer.m_events, (std::vector<std::string>{"added <206>", "added localhost:3260"}));
}

TEST_F(TreeStore, TheDefaultConnectionIsAddedUnlessOneHasExactlyLocalhostAnd3260) {
    Load("<options><connections>"
         "<target host=\"localhost\" port=\"3261\" anonymous=\"false\" username=\"\"/>"
         "<target host=\"LOCALHOST\" port=\"3260\" anonymous=\"false\" username=\"\"/>"
         "<target host=\"h\" port=\"1\" anonymous=\"true\" username=\"u\"/>"
         "<target host=\"h\" port=\"1\" anonymous=\"true\" username=\"u\"/>"
         "</connections></options>");
    EXPECT_EQ(ConnectionNames(), (std::vector<std::string>{"localhost:3261", "LOCALHOST:3260", "h:1", "h:1",
                                                           "localhost:3260"}));
}

TEST_F(TreeStore, PortsOutside1To65534AndMissingAttributesDropOnlyTheirConnection) {
    struct Case {
        const char* port;
        bool kept;
    } cases[] = {
        {"3260", true}, {"1", true}, {"65534", true}, {"+80", true}, {"12ab", true},
        {"0", false}, {"-1", false}, {"65535", false}, {"4294967297", false}, {"abc", false}, {"", false},
    };
    std::string xml = "<options><connections>";
    for (const Case& c : cases)
        xml += std::string("<target host=\"p") + c.port + "\" port=\"" + c.port +
               "\" anonymous=\"false\" username=\"\"/>";
    xml += "<target host=\"nouser\" port=\"5\" anonymous=\"false\"/></connections></options>";
    Load(xml);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.kept) expected.push_back(std::string("p") + c.port + ":" + std::to_string(std::atoi(c.port)));
    expected.push_back("localhost:3260");
    EXPECT_EQ(ConnectionNames(), expected);
    // A dropped connection that had announced itself is also announced removed; the port ones never were.
    for (const std::string& event : observer.m_events) EXPECT_EQ(event.find("p0"), std::string::npos) << event;
    EXPECT_EQ(std::count(observer.m_events.begin(), observer.m_events.end(), "removed nouser:5"), 0);
}

TEST_F(TreeStore, DevicesAndInitiatorsLoadAndABrokenOneIsDroppedWithItsSubtree) {
    Load("<options><connections><target host=\"h\" port=\"3260\" anonymous=\"true\" username=\"u\">"
         "<device name=\"d1\" type=\"RAM disk\" target=\"iqn.t:1\" id=\"0x1\"><initiator name=\"iqn.i:1\"/></device>"
         "<device name=\"broken\" type=\"Disk\" target=\"iqn.t:2\"><initiator name=\"iqn.i:2\"/></device>"
         "<device name=\"d3\" type=\"disk\" target=\"\" id=\"0x3\"><initiator/></device>"
         "</target></connections></options>");
    auto* connection = static_cast<CServerConnection*>(Folder()->m_children.at(0).Get());
    ASSERT_EQ(connection->m_children.size(), 2u);
    auto* d1 = static_cast<CDeviceNode*>(connection->m_children[0].Get());
    auto* d3 = static_cast<CDeviceNode*>(connection->m_children[1].Get());
    EXPECT_EQ(d1->m_strId, "0x1");
    ASSERT_EQ(d1->m_children.size(), 1u);
    EXPECT_EQ(d1->m_children[0]->GetName(), "iqn.i:1");
    EXPECT_EQ(d1->m_nImage, 20);  // inactive RAM disk: the connection is closed
    EXPECT_EQ(d3->m_nImage, 26);  // "disk" is not "Disk"
    EXPECT_TRUE(d3->m_children.empty());
    EXPECT_TRUE(connection->m_bAnonymous);
    EXPECT_EQ(connection->m_strUserName, "u");
}

TEST_F(TreeStore, SavingWritesAttributesInOrderWithoutPasswordAndTwiceTheSame) {
    Load("<options><connections><target host=\"h\" port=\"3260\" anonymous=\"false\" username=\"u\">"
         "<device name=\"d1\" type=\"RAM disk\" target=\"iqn.t:1\" id=\"0x1\"><initiator name=\"iqn.i:1\"/></device>"
         "</target></connections></options>");
    static_cast<CServerConnection*>(Folder()->m_children.at(0).Get())->m_strPassword = "top-secret";
    std::string first = Saved();
    EXPECT_EQ(first.find("top-secret"), std::string::npos);
    EXPECT_NE(first.find("<target host=\"h\" port=\"3260\" anonymous=\"false\" username=\"u\">"), std::string::npos)
        << first;
    EXPECT_NE(first.find("<device name=\"d1\" type=\"RAM disk\" target=\"iqn.t:1\" id=\"0x1\">"), std::string::npos);
    EXPECT_NE(first.find("<initiator name=\"iqn.i:1\""), std::string::npos);
    EXPECT_NE(first.find("<target host=\"localhost\" port=\"3260\""), std::string::npos);
    EXPECT_EQ(Saved(), first);
}

}  // namespace
