// The Connections folder's add and Properties through the connection dialogs, and the log-on dialog's
// values on the wire of a fake service on 127.0.0.1. The modal dialogs are driven from inside their
// own loops by direct control events.
#include <gtest/gtest.h>
#include <wx/checkbox.h>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/client/tests/fakeservice.h"
#include "console/dialogs/connectionsettings.h"
#include "console/language/languagepack.h"
#include "console/model/connectionsnode.h"
#include "console/model/vantrelldoc.h"
#include "console/options/optionsdocument.h"
#include "dialog_driver.h"
#include "gui_test_main.h"

using namespace console_test;
using namespace vantrell::test;
using namespace std::chrono_literals;

namespace {

// The frame double with the real log-on dialog.
class DialogFrame : public FakeFrame {
public:
    using FakeFrame::FakeFrame;
    bool AskLogin(CServerConnection&, std::string& userName, std::string& password) override
    {
        return AskConnectionLogin(nullptr, userName, password);
    }
};

class ConnectionSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadUsEnglishPack();
        ASSERT_TRUE(service_.Listening());
        service_.m_step = [this] { loop_.RunOnce(0ms); };
        options_.Create("");
        options_.LoadXml(kDefaultOptionsXml);
        doc_.m_observers.insert(&observer_);
        doc_.GetComputerNode()->Load(pugi::xml_node());
        folder_ = static_cast<CConnectionsNode*>(doc_.GetComputerNode()->m_children.at(0).Get());
        observer_.m_events.clear();
    }
    CServerConnection* Child(std::size_t i) { return static_cast<CServerConnection*>(folder_->m_children.at(i).Get()); }
    // Connects through the user operation while the fake service answers; waits until it is ready.
    void ConnectServed(CServerConnection& connection)
    {
        frame_.m_duringWait = [this] { service_.Serve(); };
        connection.Connect();
        frame_.m_duringWait = nullptr;
        ASSERT_TRUE(RunUntil(loop_, [&] {
            service_.Serve();
            return service_.m_lines.size() >= 2 && connection.State() == stateReady;
        }));
    }
    // The next connection dialog: host, port and anonymous typed, then OK.
    void AnswerConnectionDialog(const std::string& host, const std::string& port, bool anonymous,
                                std::string* caption = nullptr)
    {
        WhenModal([=](wxDialog& dialog) {
            if (caption != nullptr)
                *caption = dialog.GetTitle().utf8_string();
            TypeText(dialog, 1000, host);
            TypeText(dialog, 1001, port);
            static_cast<wxCheckBox*>(dialog.FindWindow(1057))->SetValue(anonymous);
            PressButton(dialog, wxID_OK);
        });
    }

    CPollLoop loop_;
    DialogFrame frame_{loop_};
    ScopedClientEnvironment environment_{&frame_, &loop_};
    FakeService service_;
    RecordingObserver observer_;
    CVantrellDoc doc_;
    COptionsDocument options_;
    CConnectionsNode* folder_ = nullptr;
    RecordedErrors errors_;
};

TEST_F(ConnectionSettingsTest, AddingThroughTheDialogAppendsTheConnectionAndRemembersTheHost)
{
    AnswerConnectionDialog(" server-a ", "3270", true);
    RunAddConnection(nullptr, options_, *folder_);
    ASSERT_EQ(folder_->m_children.size(), 2u);
    EXPECT_EQ(Child(1)->m_strHost, "server-a");
    EXPECT_EQ(Child(1)->m_nPort, 3270);
    EXPECT_TRUE(Child(1)->m_bAnonymous);
    EXPECT_EQ(observer_.m_events, std::vector<std::string>{"added server-a:3270"});
    EXPECT_EQ(SelectElement(options_, "/options/history/host").child("item").text().get(), std::string("server-a"));
    EXPECT_TRUE(errors_.messages().empty());
}

TEST_F(ConnectionSettingsTest, AConnectionWithTheSameHostAndPortIsRefusedWithString210)
{
    AnswerConnectionDialog("localhost", "3260", false);
    RunAddConnection(nullptr, options_, *folder_);
    EXPECT_EQ(folder_->m_children.size(), 1u);
    EXPECT_TRUE(observer_.m_events.empty());
    ASSERT_EQ(errors_.messages().size(), 1u);
    EXPECT_NE(errors_.messages()[0].find("There is already a connection to 'localhost' on this port."), std::string::npos)
        << errors_.messages()[0];
    // The comparison is exact: another case or another port is another connection.
    EXPECT_TRUE(AddConnectionSettings(*folder_, "LOCALHOST", 3260, false));
    EXPECT_TRUE(AddConnectionSettings(*folder_, "localhost", 3261, false));
    EXPECT_EQ(folder_->m_children.size(), 3u);
}

TEST_F(ConnectionSettingsTest, PropertiesChangeTheSettingsUnderTheirCaptionAndRefuseADuplicate)
{
    CServerConnection* other = folder_->AddConnection("other", 3260, false);
    observer_.m_events.clear();
    std::string caption;
    AnswerConnectionDialog("moved", "4000", true, &caption);
    RunConnectionProperties(nullptr, options_, *other);
    EXPECT_EQ(caption, LoadPackString(207));
    EXPECT_EQ(other->GetName(), "moved:4000");
    EXPECT_TRUE(other->m_bAnonymous);
    EXPECT_EQ(observer_.m_events, std::vector<std::string>{"changed moved:4000"});

    // Its own host and port again are accepted; another connection's are not.
    EXPECT_TRUE(ChangeConnectionSettings(*other, "moved", 4000, false));
    EXPECT_FALSE(other->m_bAnonymous);
    EXPECT_FALSE(ChangeConnectionSettings(*other, "localhost", 3260, true));
    EXPECT_EQ(other->GetName(), "moved:4000");
    EXPECT_FALSE(other->m_bAnonymous);
    ASSERT_EQ(errors_.messages().size(), 1u);
    EXPECT_NE(errors_.messages()[0].find("'localhost'"), std::string::npos);
}

TEST_F(ConnectionSettingsTest, TheAddressOfAnOpenConnectionStaysButItsAnonymousFlagChanges)
{
    CServerConnection* connection = folder_->AddConnection("127.0.0.1", service_.Port(), true);
    ConnectServed(*connection);
    EXPECT_FALSE(ChangeConnectionSettings(*connection, "elsewhere", service_.Port(), true));
    EXPECT_FALSE(ChangeConnectionSettings(*connection, "127.0.0.1", 3000, true));
    EXPECT_EQ(connection->m_strHost, "127.0.0.1");
    EXPECT_EQ(connection->m_nPort, service_.Port());
    ASSERT_EQ(errors_.messages().size(), 2u);
    EXPECT_NE(errors_.messages()[0].find("only while it is disconnected"), std::string::npos);
    observer_.m_events.clear();
    EXPECT_TRUE(ChangeConnectionSettings(*connection, "127.0.0.1", service_.Port(), false));
    EXPECT_FALSE(connection->m_bAnonymous);
    EXPECT_EQ(observer_.m_events, std::vector<std::string>{"changed " + connection->GetName()});

    service_.CloseClient();
    ASSERT_TRUE(RunUntil(loop_, [&] { return connection->State() == stateClosed; }));
    EXPECT_TRUE(ChangeConnectionSettings(*connection, "elsewhere", 3000, false));
    EXPECT_EQ(connection->GetName(), "elsewhere:3000");
}

TEST_F(ConnectionSettingsTest, TheLogOnDialogsValuesReachTheLoginCommand)
{
    CServerConnection* connection = folder_->AddConnection("127.0.0.1", service_.Port(), false);
    connection->m_strUserName = "prefilled";
    std::string shownName;
    WhenModal([&shownName](wxDialog& dialog) {
        shownName = static_cast<wxTextCtrl*>(dialog.FindWindow(1002))->GetValue().utf8_string();
        TypeText(dialog, 1002, "  op erator ");
        TypeText(dialog, 1003, "#pw");
        PressButton(dialog, wxID_OK);
    });
    ConnectServed(*connection);
    EXPECT_EQ(shownName, "prefilled");
    EXPECT_EQ(service_.Received(), "login \"op erator\" \"#pw\"\nlist -rescan:0\n");
    EXPECT_EQ(connection->m_strUserName, "op erator");
}

TEST_F(ConnectionSettingsTest, ACancelledLogOnSendsNothing)
{
    CServerConnection* connection = folder_->AddConnection("127.0.0.1", service_.Port(), false);
    WhenModal([](wxDialog& dialog) { PressButton(dialog, wxID_CANCEL); });
    connection->Connect();
    EXPECT_EQ(connection->State(), stateClosed);
    EXPECT_FALSE(service_.Accept(200ms));
    EXPECT_EQ(service_.Received(), "");
}

TEST(SubstituteNameTest, OnlyTheFirstPercentSIsReplacedAndNothingElseIsAConversion)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Connection '%s' exists.", "Connection 'h%d' exists."},
        {"'%s' and '%s'", "'h%d' and '%s'"},
        {"%d %n %x '%s'", "%d %n %x 'h%d'"},
        {"100%% sure: %s", "100% sure: h%d"},
        {"no conversion", "no conversion"},
        {"trailing %", "trailing %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SubstituteName(c.text, "h%d"), c.expected) << c.text;
}

}  // namespace
