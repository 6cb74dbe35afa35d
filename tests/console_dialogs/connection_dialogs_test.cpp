// The connection dialog and the log-on dialog on the US English pack, driven by direct control
// events: OK's state, the port and host checks, the history "host", the masked password.
#include <memory>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>

#include "console/dialogs/addconnectiondlg.h"
#include "console/dialogs/connectionlogindlg.h"
#include "console/options/optionsdocument.h"
#include "dialog_driver.h"
#include "gui_test_main.h"

using namespace vantrell::test;

namespace {

template <class Dialog>
struct DestroyWindow {
    void operator()(Dialog* dialog) const
    {
        dialog->Destroy();
        pumpEvents();
    }
};

class AddConnectionDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadUsEnglishPack();
        options_.Create("");
        options_.LoadXml(kDefaultOptionsXml);
    }
    CAddConnectionDlg& Open(const std::string& host = std::string())
    {
        dialog_.reset(new CAddConnectionDlg(nullptr, options_));
        dialog_->m_strHost = host;
        dialog_->OnInitDialog();
        return *dialog_;
    }
    void StoreHosts(const std::vector<std::string>& hosts)
    {
        for (const auto& host : hosts)
            AppendChildElement(HistoryElement(options_, "host"), "item").text().set(host.c_str());
    }
    std::vector<std::string> StoredHosts()
    {
        std::vector<std::string> hosts;
        for (pugi::xml_node item : SelectElement(options_, "/options/history/host").children("item"))
            hosts.push_back(item.text().get());
        return hosts;
    }

    COptionsDocument options_;
    RecordedErrors errors_;
    std::unique_ptr<CAddConnectionDlg, DestroyWindow<CAddConnectionDlg>> dialog_;
};

TEST_F(AddConnectionDlgTest, AnEmptyHostTakesTheNewestHistoryEntryAndThePresetValuesShow)
{
    StoreHosts({"older", "newest"});
    CAddConnectionDlg& dialog = Open();
    EXPECT_EQ(dialog.m_strHost, "newest");
    EXPECT_TRUE(OkEnabled(dialog));
    EXPECT_EQ(static_cast<wxTextCtrl*>(dialog.FindWindow(1001))->GetValue(), "3260");
    EXPECT_FALSE(static_cast<wxCheckBox*>(dialog.FindWindow(1057))->GetValue());
    EXPECT_EQ(dialog.GetTitle(), "Add Connection");
}

TEST_F(AddConnectionDlgTest, OkIsEnabledOnlyForAHostThatIsNotBlank)
{
    CAddConnectionDlg& dialog = Open();
    EXPECT_FALSE(OkEnabled(dialog));
    struct Case {
        std::string host;
        bool enabled;
    };
    const Case cases[] = {{"h", true}, {"   ", false}, {"\t", false}, {"  h  ", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.host + "'");
        TypeText(dialog, 1000, c.host);
        EXPECT_EQ(OkEnabled(dialog), c.enabled);
    }
    // Choosing an entry from the list decides by the chosen text.
    wxCommandEvent chosen(wxEVT_COMBOBOX, 1000);
    chosen.SetEventObject(dialog.FindWindow(1000));
    chosen.SetString("server");
    dialog.FindWindow(1000)->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_TRUE(OkEnabled(dialog));
}

TEST_F(AddConnectionDlgTest, OkTakesAPortFrom1To65534AndRefusesOthersWithAMessage)
{
    struct Case {
        std::string text;
        unsigned port;  // 0: refused
    };
    const Case cases[] = {{"1", 1},       {"65534", 65534}, {" 3261 ", 3261}, {"0", 0},   {"65535", 0},
                          {"70000", 0},   {"4294967297", 0}, {"-1", 0},       {"", 0},    {"32a", 0},
                          {"0x10", 0},    {"+5", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        CAddConnectionDlg& dialog = Open("server");
        std::size_t before = errors_.messages().size();
        TypeText(dialog, 1001, c.text);
        PressButton(dialog, wxID_OK);
        if (c.port != 0) {
            EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
            EXPECT_EQ(dialog.m_nPort, c.port);
            EXPECT_EQ(errors_.messages().size(), before);
        } else {
            EXPECT_NE(dialog.GetReturnCode(), wxID_OK);
            EXPECT_EQ(dialog.m_nPort, 3260u);
            ASSERT_EQ(errors_.messages().size(), before + 1);
            EXPECT_NE(errors_.messages().back().find("from 1 to 65534"), std::string::npos);
        }
    }
}

TEST_F(AddConnectionDlgTest, OkReturnsTheTrimmedHostAndRemembersIt)
{
    StoreHosts({"a", "b"});
    CAddConnectionDlg& dialog = Open();
    TypeText(dialog, 1000, "  a  ");
    static_cast<wxCheckBox*>(dialog.FindWindow(1057))->SetValue(true);
    PressButton(dialog, wxID_OK);
    EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
    EXPECT_EQ(dialog.m_strHost, "a");
    EXPECT_TRUE(dialog.m_bAnonymous);
    EXPECT_EQ(StoredHosts(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(AddConnectionDlgTest, ABlankHostIsNeverTakenEvenWhenOkIsPressed)
{
    CAddConnectionDlg& dialog = Open();
    TypeText(dialog, 1000, "    ");
    PressButton(dialog, wxID_OK);
    EXPECT_NE(dialog.GetReturnCode(), wxID_OK);
    EXPECT_EQ(dialog.m_strHost, "");
    EXPECT_FALSE(OkEnabled(dialog));
}

TEST_F(AddConnectionDlgTest, CancelStillRemembersTheHostTyped)
{
    CAddConnectionDlg& dialog = Open();
    TypeText(dialog, 1000, "typed-host ");
    PressButton(dialog, wxID_CANCEL);
    EXPECT_EQ(dialog.GetReturnCode(), wxID_CANCEL);
    EXPECT_EQ(StoredHosts(), std::vector<std::string>{"typed-host"});
}

class LoginDlgTest : public ::testing::Test {
protected:
    void SetUp() override { LoadUsEnglishPack(); }
    CConnectionLoginDlg& Open(const std::string& login = std::string())
    {
        dialog_.reset(new CConnectionLoginDlg(nullptr));
        dialog_->m_strLogin = login;
        dialog_->OnInitDialog();
        return *dialog_;
    }
    std::unique_ptr<CConnectionLoginDlg, DestroyWindow<CConnectionLoginDlg>> dialog_;
};

TEST_F(LoginDlgTest, ThePasswordFieldIsMaskedAndTheUserNameIsPrefilled)
{
    CConnectionLoginDlg& dialog = Open("operator");
    auto* password = dynamic_cast<wxTextCtrl*>(dialog.FindWindow(1003));
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(dynamic_cast<wxTextCtrl*>(dialog.FindWindow(1002))->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(static_cast<wxTextCtrl*>(dialog.FindWindow(1002))->GetValue(), "operator");
    EXPECT_TRUE(OkEnabled(dialog));
}

TEST_F(LoginDlgTest, OkIsEnabledForANameThatIsNotBlankAndReturnsItTrimmed)
{
    CConnectionLoginDlg& dialog = Open();
    EXPECT_FALSE(OkEnabled(dialog));
    TypeText(dialog, 1002, "   ");
    EXPECT_FALSE(OkEnabled(dialog));
    TypeText(dialog, 1002, "  admin ");
    EXPECT_TRUE(OkEnabled(dialog));
    TypeText(dialog, 1003, " pass word ");
    PressButton(dialog, wxID_OK);
    EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
    EXPECT_EQ(dialog.m_strLogin, "admin");
    EXPECT_EQ(dialog.m_strPassword, " pass word ");
}

TEST_F(LoginDlgTest, ABlankNameEmptiesThePassword)
{
    CConnectionLoginDlg& dialog = Open();
    TypeText(dialog, 1002, "  ");
    TypeText(dialog, 1003, "secret");
    PressButton(dialog, wxID_OK);
    EXPECT_EQ(dialog.m_strLogin, "");
    EXPECT_EQ(dialog.m_strPassword, "");
}

}  // namespace
