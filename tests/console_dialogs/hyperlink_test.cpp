// The link text on the US English pack: its target, and that only a click on the text itself opens it
// (direct mouse events at given points of the control).
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include "console/dialogs/hyperlink.h"
#include "dialog_driver.h"
#include "gui_test_main.h"

using namespace vantrell::test;

namespace {

constexpr unsigned kHandCursor = 1031;
constexpr unsigned kAboutLink1 = 333;

class HyperLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadUsEnglishPack();
        frame_ = new wxFrame(nullptr, wxID_ANY, "link");
        // A control much wider than its text.
        text_ = new wxStaticText(frame_, wxID_ANY, "https://example.invalid/", wxPoint(0, 0), wxSize(600, 30),
                                 wxST_NO_AUTORESIZE);
        link_.SubclassWindow(text_, [this](const std::string& target) { opened_.push_back(target); });
    }
    void TearDown() override
    {
        frame_->Destroy();
        pumpEvents();
    }
    void ClickAt(wxPoint point)
    {
        wxMouseEvent event(wxEVT_LEFT_DOWN);
        event.SetEventObject(text_);
        event.SetPosition(point);
        text_->GetEventHandler()->ProcessEvent(event);
    }

    wxFrame* frame_ = nullptr;
    wxStaticText* text_ = nullptr;
    CHyperLink link_{kHandCursor};
    std::vector<std::string> opened_;
};

TEST_F(HyperLinkTest, TheTargetIsTheTextUntilAPackStringReplacesIt)
{
    EXPECT_EQ(link_.m_strURL, "https://example.invalid/");
    EXPECT_TRUE(link_.m_hCursor.IsOk());
    EXPECT_TRUE(link_.m_font.GetUnderlined());
    EXPECT_TRUE(link_.SetURL(kAboutLink1));
    EXPECT_EQ(link_.m_strURL, LoadPackString(kAboutLink1));
    EXPECT_FALSE(link_.m_strURL.empty());
    // The shown text stays the control's own.
    EXPECT_EQ(text_->GetLabel(), "https://example.invalid/");
}

TEST_F(HyperLinkTest, OnlyAClickOnTheTextOpensTheTarget)
{
    wxRect rect = link_.GetTextRect();
    ASSERT_GT(rect.width, 0);
    ASSERT_LT(rect.width, 600);
    ClickAt(wxPoint(rect.x + rect.width - 2, rect.y + rect.height / 2));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/"});
    ClickAt(wxPoint(rect.GetRight() + 20, rect.y + rect.height / 2));
    ClickAt(wxPoint(595, 15));
    EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(HyperLinkTest, AnEmptyTargetOpensNothing)
{
    link_.m_strURL.clear();
    wxRect rect = link_.GetTextRect();
    ClickAt(wxPoint(rect.x + 1, rect.y + rect.height / 2));
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
