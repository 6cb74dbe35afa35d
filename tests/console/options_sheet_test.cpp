// The options sheet in this process, on the US English pack: the logging page's controls, what Apply
// writes into the options document (and so into the file at exit), and the language choice.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "console/app/desktopopener.h"
#include "console/app/ppapplanguage.h"
#include "console/app/ppapplogging.h"
#include "console/app/psappoptions.h"
#include "console/core/log.h"
#include "console/language/applanguage.h"
#include "console/language/languagepack.h"
#include "console/options/logsettings.h"
#include "console/options/optionsdocument.h"
#include "console/options/optionsstore.h"
#include "console_fixture.h"
#include "gui_test_main.h"
#include "service_process.h"

namespace vantrell::test {
namespace {

namespace fs = std::filesystem;

class OptionsSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(LoadLanguagePack(programFolder() + "/lang0409.xrs", &error)) << error;
        fs::copy_file(programFolder() + "/lang0409.xrs", packs_.file("lang0409.xrs"));
        // A second pack: the same resources under the identifier of German (Germany).
        fs::copy_file(programFolder() + "/lang0409.xrs", packs_.file("lang0407.xrs"));
        options_.Create("");
        options_.LoadXml(kDefaultOptionsXml);
        g_logEnabled = true;
        g_logAppend = true;
        g_logFileName = kDefaultLogFileName;
        g_logLevel = 1;
        language_.m_wLangId = 0x0409;
    }

    void TearDown() override
    {
        saveScreenshot();
        if (sheet_ != nullptr)
            sheet_->Destroy();
        pumpEvents();
        g_logLevel = 1;
    }

    CPSAppOptions& OpenSheet()
    {
        sheet_ = new CPSAppOptions(nullptr, language_, options_, opener_, logFile_);
        sheet_->Show();
        pumpUntil([&] { return sheet_->IsShownOnScreen(); });
        return *sheet_;
    }

    template <class T>
    T* Control(int id) const
    {
        return dynamic_cast<T*>(sheet_->FindWindow(id));
    }

    // A click through the X server (XTest), then the events it caused.
    bool Click(wxWindow* window)
    {
        if (window == nullptr || !pumpUntil([&] { return window->IsShownOnScreen(); }))
            return false;
        wxUIActionSimulator simulator;
        wxRect rect = window->GetScreenRect();
        simulator.MouseMove(wxPoint(rect.x + std::min(8, rect.width / 2), rect.y + rect.height / 2));
        pumpEvents();
        simulator.MouseClick();
        pumpEvents();
        return true;
    }

    void ShowLoggingPage()
    {
        sheet_->Book().SetSelection(1);  // fires the page change, as a click on the tab would
        pumpUntil([&] { return sheet_->LoggingPage().IsShownOnScreen(); });
    }

    TempFolder packs_;
    COptionsDocument options_;
    CAppLanguage language_{packs_.path() + "/", options_};
    CDesktopOpener opener_;
    std::string logFile_ = "/nonexistent/VantrellGUI.log";
    CPSAppOptions* sheet_ = nullptr;
};

TEST_F(OptionsSheetTest, ButtonsAreOkCancelApplyAtTheRightWithApplyDisabledUntilAChange)
{
    OpenSheet();
    wxWindow* ok = sheet_->FindWindow(wxID_OK);
    wxWindow* cancel = sheet_->FindWindow(wxID_CANCEL);
    wxWindow* apply = sheet_->FindWindow(wxID_APPLY);
    ASSERT_TRUE(ok && cancel && apply);
    EXPECT_EQ(sheet_->FindWindow(wxID_HELP), nullptr);
    EXPECT_LT(ok->GetPosition().x, cancel->GetPosition().x);
    EXPECT_LT(cancel->GetPosition().x, apply->GetPosition().x);
    EXPECT_GE(apply->GetRect().GetRight(), sheet_->GetClientSize().x - 20);
    EXPECT_FALSE(apply->IsEnabled());
    EXPECT_EQ(sheet_->GetTitle().utf8_string(), LoadPackString(348));
}

TEST_F(OptionsSheetTest, UncheckingLoggingDisablesTheElevenDependentControls)
{
    OpenSheet();
    ShowLoggingPage();
    auto* enable = Control<wxCheckBox>(1037);
    ASSERT_NE(enable, nullptr);
    ASSERT_TRUE(enable->GetValue());
    for (int id : CPPAppLogging::kDependentControls) {
        ASSERT_NE(sheet_->FindWindow(id), nullptr) << id;
        EXPECT_TRUE(sheet_->FindWindow(id)->IsEnabled()) << id;
    }
    ASSERT_TRUE(Click(enable));
    ASSERT_TRUE(pumpUntil([&] { return !enable->GetValue(); }));
    for (int id : CPPAppLogging::kDependentControls)
        EXPECT_FALSE(sheet_->FindWindow(id)->IsEnabled()) << id;
    EXPECT_TRUE(sheet_->LoggingPage().IsModified());
    EXPECT_TRUE(sheet_->FindWindow(wxID_APPLY)->IsEnabled());

    ASSERT_TRUE(Click(enable));
    ASSERT_TRUE(pumpUntil([&] { return enable->GetValue(); }));
    for (int id : CPPAppLogging::kDependentControls)
        EXPECT_TRUE(sheet_->FindWindow(id)->IsEnabled()) << id;
}

TEST_F(OptionsSheetTest, ApplyWritesTheLoggingChangeIntoTheDocumentAndTheFile)
{
    OpenSheet();
    ShowLoggingPage();
    ASSERT_TRUE(Click(Control<wxRadioButton>(1046)));  // level 3
    ASSERT_TRUE(pumpUntil([&] { return Control<wxRadioButton>(1046)->GetValue(); }));
    ASSERT_TRUE(Click(Control<wxRadioButton>(1038)));  // empty the file at start
    Control<wxTextCtrl>(1040)->SetValue("  other.log  ");  // blanks around it are trimmed
    ASSERT_TRUE(Click(sheet_->FindWindow(wxID_APPLY)));
    ASSERT_TRUE(pumpUntil([&] { return g_logLevel.load() == 3; }));

    EXPECT_EQ(g_logFileName, "other.log");
    EXPECT_FALSE(g_logAppend);
    EXPECT_TRUE(g_logEnabled);
    pugi::xml_node logging = SelectElement(options_, "/options/logging");
    ASSERT_TRUE(logging);
    EXPECT_EQ(GetXmlAttribute(logging, "level"), "3");
    EXPECT_EQ(GetXmlAttribute(logging, "filename"), "other.log");
    EXPECT_EQ(GetXmlAttribute(logging, "append"), "false");
    EXPECT_EQ(GetXmlAttribute(logging, "enable"), "true");
    EXPECT_FALSE(sheet_->FindWindow(wxID_APPLY)->IsEnabled());

    // Exit writes the document as it stands.
    TempFolder config;
    SaveOptionsFile(options_, config.file("UI"));
    COptionsDocument reread;
    reread.Create("");
    ASSERT_EQ(LoadOptionsFile(reread, config.file("UI")), OptionsSource::File);
    EXPECT_EQ(GetXmlAttribute(SelectElement(reread, "/options/logging"), "level"), "3");
}

TEST_F(OptionsSheetTest, LogFileNameThatIsNotAPlainNameIsRefused)
{
    RecordedErrors errors;
    OpenSheet();
    ShowLoggingPage();
    for (const char* name : {"../VantrellGUI.log", "/etc/passwd", "logs/console.log", ".."}) {
        Control<wxTextCtrl>(1040)->SetValue(name);
        EXPECT_FALSE(sheet_->Apply()) << name;
        EXPECT_EQ(g_logFileName, kDefaultLogFileName) << name;
    }
    EXPECT_EQ(errors.messages().size(), 4u);
    EXPECT_FALSE(SelectElement(options_, "/options/logging"));
}

TEST_F(OptionsSheetTest, LoggingPageNeverShownIsNotApplied)
{
    OpenSheet();
    g_logLevel = 2;  // changed elsewhere since the page was filled
    EXPECT_TRUE(sheet_->Apply());
    EXPECT_FALSE(SelectElement(options_, "/options/logging"));
    EXPECT_EQ(g_logLevel.load(), 2);
}

TEST_F(OptionsSheetTest, LanguageChoiceIsStoredForTheNextStart)
{
    OpenSheet();
    auto* list = Control<wxComboBox>(1035);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 2u);
    int german = list->FindString(wxString::FromUTF8(CAppLanguage::GetLanguageName(0x0407)));
    ASSERT_NE(german, wxNOT_FOUND);
    EXPECT_EQ(list->GetSelection(), list->FindString(wxString::FromUTF8(CAppLanguage::GetLanguageName(0x0409))));
    // A read-only combo box's popup list is outside the simulator's reach: the selection is set and
    // its event sent directly.
    list->SetSelection(german);
    wxCommandEvent selected(wxEVT_COMBOBOX, 1035);
    selected.SetEventObject(list);
    selected.SetInt(german);
    list->GetEventHandler()->ProcessEvent(selected);
    EXPECT_TRUE(sheet_->FindWindow(wxID_APPLY)->IsEnabled());
    ASSERT_TRUE(Click(sheet_->FindWindow(wxID_APPLY)));
    ASSERT_TRUE(pumpUntil([&] { return language_.m_wLangId == 0x0407; }));
    EXPECT_EQ(GetXmlAttribute(SelectElement(options_, "/options/lang"), "id"), "0x0407");
}

// The button opens the file the log is written to, never the name typed into the page.
TEST_F(OptionsSheetTest, OpenLogOpensTheLogFileInUseNotTheTypedName)
{
    RecordedErrors errors;
    TempFolder bin;
    bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + bin.file("args") + ".tmp\"\nmv \"" + bin.file("args") +
                              ".tmp\" \"" + bin.file("args") + "\"\n");
    fs::permissions(bin.file("xdg-open"), fs::perms::owner_all);
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    logFile_ = bin.file("VantrellGUI.log");
    OpenSheet();
    ShowLoggingPage();
    Control<wxTextCtrl>(1040)->SetValue("typed.log");
    ASSERT_TRUE(Click(Control<wxButton>(1042)));
    bool opened = pumpUntil([&] { return fs::exists(bin.file("args")); });
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(readFile(bin.file("args")), logFile_ + "\n");
    EXPECT_TRUE(errors.messages().empty());
}

TEST_F(OptionsSheetTest, OpenLogWithoutAnOpenLogFileIsAMessage)
{
    RecordedErrors errors;
    logFile_.clear();
    OpenSheet();
    ShowLoggingPage();
    ASSERT_TRUE(Click(Control<wxButton>(1042)));
    ASSERT_TRUE(pumpUntil([&] { return !errors.messages().empty(); }));
    EXPECT_EQ(opener_.Running(), 0u);
}

}  // namespace
}  // namespace vantrell::test
