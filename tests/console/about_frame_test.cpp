// The About box and the start frame on the US English pack.
#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/stattext.h>

#include "console/app/aboutdlg.h"
#include "console/app/commandids.h"
#include "console/app/desktopopener.h"
#include "console/app/startframe.h"
#include "console/app/versioninfo.h"
#include "console/language/languagepack.h"
#include "console/language/packids.h"
#include "gui_test_main.h"
#include "service_process.h"

namespace vantrell::test {
namespace {

class PackWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(LoadLanguagePack(programFolder() + "/lang0409.xrs", &error)) << error;
    }
};

TEST_F(PackWindowsTest, AboutBoxShowsTheCompiledInVersionTexts)
{
    CDesktopOpener opener;
    CAboutDlg dialog(nullptr, opener);
    dialog.Show();
    pumpUntil([&] { return dialog.IsShownOnScreen(); });
    saveScreenshot();
    auto* product = dynamic_cast<wxStaticText*>(dialog.FindWindow(IDC_ABOUT_PRODUCT));
    auto* copyright = dynamic_cast<wxStaticText*>(dialog.FindWindow(IDC_ABOUT_COPYRIGHT));
    ASSERT_TRUE(product && copyright);
    EXPECT_EQ(product->GetLabel().utf8_string(), std::string(kProductName) + " " + kProductVersion);
    EXPECT_EQ(copyright->GetLabel().utf8_string(), kLegalCopyright);
    EXPECT_EQ(dialog.FindWindow(IDC_ABOUT_LINK1)->GetToolTipText().utf8_string(), LoadPackString(kIdsAboutLink1));
    EXPECT_EQ(dialog.FindWindow(IDC_ABOUT_LINK2)->GetToolTipText().utf8_string(), LoadPackString(kIdsAboutLink2));
}

TEST_F(PackWindowsTest, StartFrameHasTheTitleAndMenuAndShowsItselfAgain)
{
    auto* frame = new CStartFrame();
    EXPECT_EQ(frame->GetTitle().utf8_string(), LoadPackString(kIdrMainFrame));
    ASSERT_NE(frame->GetMenuBar(), nullptr);
    EXPECT_NE(frame->GetMenuBar()->FindItem(PackCommandId(ID_APP_ABOUT)), nullptr);
    EXPECT_NE(frame->GetMenuBar()->FindItem(PackCommandId(ID_APP_EXIT)), nullptr);
    EXPECT_NE(frame->GetMenuBar()->FindItem(PackCommandId(ID_NODE_PROPERTIES)), nullptr);

    frame->Show();
    ASSERT_TRUE(pumpUntil([&] { return frame->IsShownOnScreen(); }));
    frame->Hide();
    ASSERT_TRUE(pumpUntil([&] { return !frame->IsShown(); }));
    wxCommandEvent show(wxEVT_MENU, PackCommandId(ID_SHOW_MAIN_WINDOW));
    frame->GetEventHandler()->ProcessEvent(show);
    EXPECT_TRUE(pumpUntil([&] { return frame->IsShownOnScreen(); }));

    frame->Iconize(true);
    pumpEvents();
    frame->ShowMainWindow();
    EXPECT_TRUE(pumpUntil([&] { return !frame->IsIconized(); }));
    saveScreenshot();
    frame->Destroy();
    pumpEvents();
}

}  // namespace
}  // namespace vantrell::test
