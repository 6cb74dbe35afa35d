// The built pack in the toolkit: under a private Xvfb server every dialog, page and menu of the
// pack is created from its XRC, every named control and item is found by its number, and every
// picture loads at its size. Any toolkit error or assertion fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <pugixml.hpp>
#include <wx/xrc/xmlres.h>

#include "console/language/languagepack.h"
#include "console/language/packids.h"
#include "console/language/tests/language_test_support.h"
#include "xvfb_server.h"

namespace {

// Toolkit log messages of level warning and above fail the running test.
class FailingLog : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override {
        if (level <= wxLOG_Warning) ADD_FAILURE() << "toolkit log: " << text.utf8_str();
    }
};

vantrell::test::XvfbServer g_server;

class PackGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(g_server.start()) << "Xvfb did not start: " << g_server.error();
        ::setenv("DISPLAY", g_server.display().c_str(), 1);
        wxApp::SetInstance(new wxApp);
        static int argc = 1;
        static char name[] = "console_pack_gui_test";
        static char* argv[] = {name, nullptr};
        ASSERT_TRUE(wxEntryStart(argc, argv));
        wxSetAssertHandler(language_test::FailOnAssert);
        delete wxLog::SetActiveTarget(new FailingLog);
        std::string error;
        ASSERT_TRUE(LoadLanguagePack(PackPath(), &error)) << error;
    }
    static void TearDownTestSuite() {
        if (wxTheApp != nullptr) wxEntryCleanup();
        g_server.stop();
    }

    // The numbers of the named objects inside a resource of the pack (of xrcClass, or of any class).
    static std::vector<int> NumberedChildren(const char* resource, const char* xrcClass) {
        std::vector<int> ids;
        for (const auto& [member, text] : Members()) {
            pugi::xml_document doc;
            if (member.find(".xrc") == std::string::npos || !doc.load_buffer(text.data(), text.size())) continue;
            for (pugi::xml_node top : doc.child("resource").children("object")) {
                if (std::string(top.attribute("name").value()) != resource) continue;
                if (std::string(top.attribute("class").value()) == "wxIcon") continue;
                for (pugi::xpath_node n : top.select_nodes(".//object[@name]")) {
                    char* end = nullptr;
                    const long id = std::strtol(n.node().attribute("name").value(), &end, 10);
                    if (*end == '\0' &&
                        (*xrcClass == '\0' || std::string(n.node().attribute("class").value()) == xrcClass))
                        ids.push_back(static_cast<int>(id));
                }
            }
        }
        EXPECT_FALSE(ids.empty()) << resource;
        return ids;
    }
    static std::map<std::string, std::string>& Members() {
        static std::map<std::string, std::string> members = language_test::ReadArchive(PackPath());
        return members;
    }
    static std::string PackPath() {
        const char* bin = std::getenv("VANTRELL_BIN_DIR");
        return std::string(bin ? bin : ".") + "/lang0409.xrs";
    }
};

TEST_F(PackGui, DialogsAreCreatedWithEveryControlFoundByItsNumber) {
    for (const char* name : {"100", "133", "146", "198"}) {
        wxDialog* dialog = wxXmlResource::Get()->LoadDialog(nullptr, name);
        ASSERT_NE(dialog, nullptr) << name;
        EXPECT_EQ(dialog->GetId(), std::atoi(name));
        for (int id : NumberedChildren(name, "")) EXPECT_NE(dialog->FindWindow(id), nullptr) << name << ": " << id;
        dialog->Destroy();
    }
}

TEST_F(PackGui, PagesAreCreatedWithEveryControlFoundByItsNumber) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "pages");
    for (const char* name : {"138", "139", "140", "141", "142", "143", "144", "145", "188", "189", "196", "197"}) {
        wxPanel* page = wxXmlResource::Get()->LoadPanel(frame, name);
        ASSERT_NE(page, nullptr) << name;
        for (int id : NumberedChildren(name, "")) EXPECT_NE(page->FindWindow(id), nullptr) << name << ": " << id;
        page->Destroy();
    }
    frame->Destroy();
}

TEST_F(PackGui, MenusAreCreatedWithTheirCommands) {
    wxMenuBar* bar = wxXmlResource::Get()->LoadMenuBar("128");
    ASSERT_NE(bar, nullptr);
    for (int id : NumberedChildren("128", "wxMenuItem")) EXPECT_NE(bar->FindItem(id), nullptr) << id;
    EXPECT_NE(bar->FindItem(PackCommandId(57664)), nullptr);
    delete bar;
    for (const char* name : {"130", "131", "132", "181", "184"}) {
        wxMenu* menu = wxXmlResource::Get()->LoadMenu(name);
        ASSERT_NE(menu, nullptr) << name;
        for (int id : NumberedChildren(name, "wxMenuItem"))
            EXPECT_NE(menu->FindItem(id), nullptr) << name << ": " << id;
        delete menu;
    }
    wxMenu* tray = wxXmlResource::Get()->LoadMenu("181");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->FindItemByPosition(0)->GetId(), PackCommandId(32783));
    EXPECT_FALSE(tray->IsEnabled(PackCommandId(32783)));
    delete tray;
}

TEST_F(PackGui, PicturesLoadAtTheirSizes) {
    const unsigned icons[] = {128, 148, 149, 150, 151, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165,
                              167, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 185, 186, 190, 191, 195};
    for (unsigned id : icons) {
        const wxIcon large = LoadPackIcon(id);
        const wxIcon small = LoadPackIcon(id, 16);
        ASSERT_TRUE(large.IsOk()) << id;
        ASSERT_TRUE(small.IsOk()) << id;
        EXPECT_EQ(large.GetWidth(), 32) << id;
        EXPECT_EQ(small.GetWidth(), 16) << id;
    }
    EXPECT_EQ(LoadPackIcon(128, 48).GetWidth(), 48);
    for (unsigned id : {136u, 137u, 187u}) EXPECT_TRUE(LoadPackBitmap(id).IsOk()) << id;
    EXPECT_TRUE(LoadPackCursor(1031).IsOk());
}

}  // namespace
