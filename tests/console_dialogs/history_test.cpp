// The history lists of the console's dialogs: what a combo box loads from its "history/<key>" element
// and what storing its text does to that element.
#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/frame.h>

#include "console/dialogs/comboboxhistory.h"
#include "console/options/optionsdocument.h"
#include "gui_test_main.h"

namespace {

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        options_.Create("");
        options_.LoadXml(kDefaultOptionsXml);
        frame_ = new wxFrame(nullptr, wxID_ANY, "history");
        combo_ = new wxComboBox(frame_, wxID_ANY);
        history_.Attach(combo_);
    }
    void TearDown() override
    {
        frame_->Destroy();
        vantrell::test::pumpEvents();
    }
    pugi::xml_node Element() { return HistoryElement(options_, "host"); }
    void Fill(const std::vector<std::string>& entries)
    {
        for (const auto& entry : entries)
            AppendChildElement(Element(), "item").text().set(entry.c_str());
    }
    // The stored entries, oldest first.
    std::vector<std::string> Stored()
    {
        std::vector<std::string> entries;
        for (pugi::xml_node item : SelectElement(options_, "/options/history/host").children("item"))
            entries.push_back(item.text().get());
        return entries;
    }
    std::vector<std::string> Listed()
    {
        std::vector<std::string> entries;
        for (unsigned i = 0; i < combo_->GetCount(); ++i)
            entries.push_back(combo_->GetString(i).utf8_string());
        return entries;
    }

    COptionsDocument options_;
    wxFrame* frame_ = nullptr;
    wxComboBox* combo_ = nullptr;
    CComboBoxHistory history_;
};

TEST_F(HistoryTest, StoringMovesAnEqualEntryToTheEndOrAppendsTheTrimmedText)
{
    struct Case {
        std::vector<std::string> before;
        std::string typed;
        std::vector<std::string> after;
        std::string shown;
    };
    const Case cases[] = {
        {{"b", "a", "c"}, "a", {"b", "c", "a"}, "a"},
        {{"b", "a", "c"}, "  a\t", {"b", "c", "a"}, "a"},
        {{"b", " a ", "c"}, "a", {"b", "c", " a "}, "a"},
        {{"b"}, " new host ", {"b", "new host"}, "new host"},
        {{}, "", {""}, ""},
        {{"A"}, "a", {"A", "a"}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        RemoveAllChildren(Element());
        Fill(c.before);
        combo_->ChangeValue(wxString::FromUTF8(c.typed));
        history_.SaveHistory(Element(), kHistoryLimit);
        EXPECT_EQ(Stored(), c.after);
        EXPECT_EQ(combo_->GetValue().utf8_string(), c.shown);
    }
}

TEST_F(HistoryTest, AHistoryKeepsAtMost65EntriesAndDropsTheOldest)
{
    std::vector<std::string> entries;
    for (int i = 0; i < 65; ++i)
        entries.push_back("host" + std::to_string(i));
    Fill(entries);
    combo_->ChangeValue("newest");
    history_.SaveHistory(Element(), kHistoryLimit);
    std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 65u);
    EXPECT_EQ(stored.front(), "host1");
    EXPECT_EQ(stored[63], "host64");
    EXPECT_EQ(stored.back(), "newest");
    // An entry already there moves and nothing goes.
    combo_->ChangeValue("host1");
    history_.SaveHistory(Element(), kHistoryLimit);
    stored = Stored();
    ASSERT_EQ(stored.size(), 65u);
    EXPECT_EQ(stored.front(), "host2");
    EXPECT_EQ(stored.back(), "host1");
}

TEST_F(HistoryTest, LoadingListsNewestFirstAndSelectsTheCurrentTextOrTheNewest)
{
    Fill({"old", " middle ", "new"});
    history_.LoadHistory(Element());
    EXPECT_EQ(Listed(), (std::vector<std::string>{"new", "middle", "old"}));
    EXPECT_EQ(combo_->GetSelection(), 0);
    EXPECT_EQ(combo_->GetValue().utf8_string(), "new");

    combo_->Clear();
    combo_->ChangeValue("middle");
    history_.LoadHistory(Element());
    EXPECT_EQ(combo_->GetSelection(), 1);

    // A text that is no entry stays and selects nothing; a second load appends the entries again.
    combo_->ChangeValue("elsewhere");
    history_.LoadHistory(Element());
    EXPECT_EQ(combo_->GetCount(), 6u);
    EXPECT_EQ(combo_->GetValue().utf8_string(), "elsewhere");
}

TEST_F(HistoryTest, TheHistoryElementIsCreatedBelowTheRootWhenMissing)
{
    EXPECT_FALSE(SelectElement(options_, "/options/history/target_name"));
    pugi::xml_node element = HistoryElement(options_, "target_name");
    EXPECT_EQ(element, SelectElement(options_, "/options/history/target_name"));
}

}  // namespace
