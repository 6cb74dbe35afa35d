// The built US English pack, read as the loader reads it: every identifier the console uses is
// there with the kind, controls and command ids its users expect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>
#include <wx/xrc/xmlres.h>

#include "console/language/languagepack.h"
#include "console/language/packids.h"
#include "console/language/tests/language_test_support.h"

namespace {

std::string PackPath() {
    const char* bin = std::getenv("VANTRELL_BIN_DIR");
    return std::string(bin ? bin : ".") + "/lang0409.xrs";
}

class Pack0409 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        language_test::InitToolkit();
        Members() = language_test::ReadArchive(PackPath());
        ASSERT_FALSE(Members().empty()) << PackPath();
        for (auto& [name, data] : Members()) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xrc") != 0) continue;
            auto& doc = Documents().emplace_back(std::make_unique<pugi::xml_document>());
            ASSERT_TRUE(doc->load_buffer(data.data(), data.size())) << name;
            for (pugi::xml_node object : doc->child("resource").children("object"))
                Resources()[{object.attribute("class").value(), object.attribute("name").value()}] = object;
        }
        const std::string& manifest = Members()["pack.xml"];
        ASSERT_TRUE(Manifest().load_buffer(manifest.data(), manifest.size()));
    }
    static void TearDownTestSuite() {
        Resources().clear();
        Documents().clear();
    }

    static std::map<std::string, std::string>& Members() {
        static std::map<std::string, std::string> members;
        return members;
    }
    static std::vector<std::unique_ptr<pugi::xml_document>>& Documents() {
        static std::vector<std::unique_ptr<pugi::xml_document>> documents;
        return documents;
    }
    // The top-level objects by class and name: a menu bar and an icon may share a number.
    static std::map<std::pair<std::string, std::string>, pugi::xml_node>& Resources() {
        static std::map<std::pair<std::string, std::string>, pugi::xml_node> resources;
        return resources;
    }
    static pugi::xml_node Node(const std::string& xrcClass, const std::string& name) {
        const auto found = Resources().find({xrcClass, name});
        return found == Resources().end() ? pugi::xml_node() : found->second;
    }
    static std::string File(const std::string& xrcClass, const std::string& name) {
        return Node(xrcClass, name).text().get();
    }
    static pugi::xml_document& Manifest() {
        static pugi::xml_document manifest;
        return manifest;
    }
    static std::map<unsigned, std::string> Strings() {
        std::map<unsigned, std::string> strings;
        for (pugi::xml_node s : Manifest().child("pack").child("strings").children("string"))
            strings[s.attribute("id").as_uint()] = s.text().get();
        return strings;
    }
    // Width and height of a PNG member; 0 by 0 when it is none.
    static std::pair<unsigned, unsigned> PngSize(const std::string& member) {
        const auto found = Members().find(member);
        if (found == Members().end() || found->second.size() < 24 || found->second.compare(1, 3, "PNG") != 0)
            return {0, 0};
        const auto* p = reinterpret_cast<const unsigned char*>(found->second.data());
        auto be32 = [](const unsigned char* b) { return unsigned(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; };
        return {be32(p + 16), be32(p + 20)};
    }
    // The controls of a resource in document order: name -> class, for named objects.
    static std::vector<std::pair<std::string, std::string>> Controls(const std::string& resource) {
        std::vector<std::pair<std::string, std::string>> controls;
        pugi::xml_node dialog = Node("wxDialog", resource) ? Node("wxDialog", resource) : Node("wxPanel", resource);
        for (pugi::xpath_node n : dialog.select_nodes(".//object[@name]"))
            controls.emplace_back(n.node().attribute("name").value(), n.node().attribute("class").value());
        return controls;
    }
};

std::vector<unsigned> Range(unsigned first, unsigned last) {
    std::vector<unsigned> ids;
    for (unsigned id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

TEST_F(Pack0409, HoldsEveryDialogMenuBitmapAndIcon) {
    struct Kind {
        const char* xrcClass;
        std::vector<unsigned> ids;
    };
    std::vector<unsigned> icons = {128, 148, 149, 150, 151, 167, 185, 186, 190, 191, 195};
    for (unsigned id : Range(154, 165)) icons.push_back(id);
    for (unsigned id : Range(170, 180)) icons.push_back(id);
    const Kind kinds[] = {
        {"wxDialog", {100, 133, 146, 198}},
        {"wxPanel", {138, 139, 140, 141, 142, 143, 144, 145, 188, 189, 196, 197}},
        {"wxMenuBar", {128}},
        {"wxMenu", {130, 131, 132, 181, 184}},
        {"wxBitmap", {136, 137, 187}},
        {"wxIcon", icons},
    };
    for (const Kind& kind : kinds) {
        for (unsigned id : kind.ids) {
            const std::string name = std::to_string(id);
            EXPECT_TRUE(Node(kind.xrcClass, name)) << kind.xrcClass << " " << name;
        }
    }
    // Icons come at 32 (the plain id) and 16 pixels, the console's own also at 48.
    for (unsigned id : icons) {
        EXPECT_EQ(PngSize(File("wxIcon", std::to_string(id))), std::make_pair(32u, 32u)) << id;
        EXPECT_EQ(PngSize(File("wxIcon", std::to_string(id) + "-16")), std::make_pair(16u, 16u)) << id;
    }
    EXPECT_EQ(PngSize(File("wxIcon", "128-48")), std::make_pair(48u, 48u));
    // The sidebar is wider than the 13 pixels the menu takes off it; the wizard's pictures have
    // the sizes its header and watermark show.
    EXPECT_GT(PngSize(File("wxBitmap", "187")).first, 13u);
    EXPECT_EQ(PngSize(File("wxBitmap", "136")), std::make_pair(49u, 49u));
    EXPECT_EQ(PngSize(File("wxBitmap", "137")), std::make_pair(164u, 314u));
}

TEST_F(Pack0409, EveryPictureAnXrcFileNamesIsInThePack) {
    for (const auto& doc : Documents()) {
        for (pugi::xpath_node n :
             doc->select_nodes("//bitmap | /resource/object[@class='wxIcon' or @class='wxBitmap']")) {
            const std::string member = n.node().text().get();
            EXPECT_NE(PngSize(member).first, 0u) << member;
        }
    }
}

TEST_F(Pack0409, HoldsTheLinkCursorWithItsHotSpot) {
    const pugi::xml_node cursor = Manifest().select_node("/pack/cursors/cursor[@id='1031']").node();
    ASSERT_TRUE(cursor);
    const auto size = PngSize(cursor.attribute("file").value());
    EXPECT_EQ(size, std::make_pair(32u, 32u));
    EXPECT_LT(cursor.attribute("x").as_uint(), size.first);
    EXPECT_LT(cursor.attribute("y").as_uint(), size.second);
}

TEST_F(Pack0409, HoldsEveryStringTheConsoleUses) {
    std::vector<unsigned> ids = {100, 104, 128, 213, 300, 301, 342, 343, 344, 345, 348, 349, 358, 359, 360, 361};
    for (unsigned id : Range(206, 212)) ids.push_back(id);
    for (unsigned id : Range(308, 341)) ids.push_back(id);
    for (unsigned id : Range(363, 368)) ids.push_back(id);
    const auto strings = Strings();
    for (unsigned id : ids) {
        const auto found = strings.find(id);
        ASSERT_NE(found, strings.end()) << id;
        EXPECT_FALSE(found->second.empty()) << id;
    }
}

// The printf conversions of a text, in order ("%s" -> 's'); '?' for one that is not well formed.
std::string Conversions(const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (++i < text.size() && text[i] == '%') continue;
        while (i < text.size() && std::string("-+ #0123456789.").find(text[i]) != std::string::npos) ++i;
        found += (i < text.size() && std::string("sdu").find(text[i]) != std::string::npos) ? text[i] : '?';
    }
    return found;
}

TEST_F(Pack0409, FormatStringsTakeWhatTheirCallersPass) {
    // The callers: 210 host, 211 device name, 213 the service's message, 365 size, 366 file and
    // header, 367 file, type and sessions, 368 target name; every other text is shown as it is.
    const std::map<unsigned, std::string> expected = {{210, "s"},  {211, "s"},   {213, "s"}, {365, "d"},
                                                      {366, "sd"}, {367, "ssd"}, {368, "s"}};
    for (const auto& [id, text] : Strings()) {
        const auto want = expected.find(id);
        EXPECT_EQ(Conversions(text), want == expected.end() ? "" : want->second) << id << ": " << text;
    }
}

TEST_F(Pack0409, DialogsHoldTheirControlsInOrder) {
    using Controls_ = std::vector<std::pair<std::string, std::string>>;
    const std::map<std::string, Controls_> expected = {
        {"100",
         {{"1030", "wxStaticBitmap"},
          {"1025", "wxStaticText"},
          {"1026", "wxStaticText"},
          {"1027", "wxStaticText"},
          {"1028", "wxStaticText"},
          {"wxID_OK", "wxButton"}}},
        {"133",
         {{"1000", "wxComboBox"},
          {"1001", "wxTextCtrl"},
          {"1057", "wxCheckBox"},
          {"wxID_OK", "wxButton"},
          {"wxID_CANCEL", "wxButton"}}},
        {"198", {{"1002", "wxTextCtrl"}, {"1003", "wxTextCtrl"}, {"wxID_OK", "wxButton"}, {"wxID_CANCEL", "wxButton"}}},
        {"146", {{"1023", "wxStaticText"}, {"1024", "wxGauge"}, {"wxID_CANCEL", "wxButton"}}},
        {"188", {{"1036", "wxStaticText"}, {"1035", "wxComboBox"}}},
        {"189",
         {{"1037", "wxCheckBox"},
          {"1047", "wxStaticText"},
          {"1040", "wxTextCtrl"},
          {"1042", "wxButton"},
          {"1048", "wxStaticText"},
          {"1038", "wxRadioButton"},
          {"1039", "wxRadioButton"},
          {"1049", "wxStaticText"},
          {"1043", "wxRadioButton"},
          {"1044", "wxRadioButton"},
          {"1045", "wxRadioButton"},
          {"1046", "wxRadioButton"}}},
        {"138", {{"1017", "wxStaticText"}}},
        {"139", {{"1004", "wxRadioBox"}}},
        {"140", {{"1014", "wxTextCtrl"}, {"1015", "wxSpinButton"}, {"1016", "wxCheckBox"}}},
        {"141", {{"1034", "wxListCtrl"}, {"1012", "wxComboBox"}, {"1013", "wxTextCtrl"}}},
        {"196",
         {{"1034", "wxListCtrl"},
          {"1012", "wxComboBox"},
          {"1014", "wxComboBox"},
          {"1010", "wxTextCtrl"},
          {"1011", "wxSpinButton"}}},
        {"142", {{"1033", "wxListCtrl"}, {"1007", "wxComboBox"}}},
        {"143", {{"1012", "wxComboBox"}}},
        {"197", {{"1017", "wxStaticText"}, {"1055", "wxStaticText"}, {"1056", "wxTextCtrl"}}},
        {"144",
         {{"1017", "wxStaticText"}, {"1018", "wxStaticBitmap"}, {"1019", "wxStaticText"}, {"1020", "wxStaticText"}}},
        {"145", {{"1017", "wxStaticText"}, {"1022", "wxStaticText"}}},
    };
    for (const auto& [dialog, controls] : expected) EXPECT_EQ(Controls(dialog), controls) << dialog;
}

TEST_F(Pack0409, ControlsHoldTheValuesTheirPagesUse) {
    auto control = [](const char* dialog, const char* name) {
        const pugi::xml_node page = Node("wxDialog", dialog) ? Node("wxDialog", dialog) : Node("wxPanel", dialog);
        return page.select_node((std::string(".//object[@name='") + name + "']").c_str()).node();
    };
    // Radio groups start at 1038 and 1043, so their indexes are 0..1 and 0..3.
    EXPECT_STREQ(control("189", "1038").child_value("style"), "wxRB_GROUP");
    EXPECT_STREQ(control("189", "1043").child_value("style"), "wxRB_GROUP");
    EXPECT_STREQ(control("198", "1003").child_value("style"), "wxTE_PASSWORD");
    EXPECT_EQ(control("139", "1004").select_nodes("content/item").size(), 4u);
    const pugi::xml_node types = control("196", "1014");
    ASSERT_EQ(types.select_nodes("content/item").size(), 2u);
    EXPECT_STREQ(types.select_nodes("content/item")[0].node().text().get(), "iso");
    EXPECT_STREQ(types.select_nodes("content/item")[1].node().text().get(), "mds");
    EXPECT_STREQ(control("140", "1015").child_value("min"), "8");
    EXPECT_STREQ(control("140", "1015").child_value("max"), "2097152");
    EXPECT_STREQ(control("196", "1011").child_value("min"), "1");
    EXPECT_STREQ(control("196", "1011").child_value("max"), "16");
    EXPECT_STREQ(control("133", "1001").child_value("value"), "3260");
}

// The commands of a menu's items, in order, as command ids.
std::vector<int> MenuCommands(const pugi::xml_node& menu) {
    std::vector<int> commands;
    for (pugi::xpath_node item : menu.select_nodes(".//object[@class='wxMenuItem']"))
        commands.push_back(CommandIdOfPackId(std::atoi(item.node().attribute("name").value())));
    return commands;
}

TEST_F(Pack0409, MenuItemsCarryToolkitIdsOfTheConsolesCommands) {
    const std::set<int> commands = {32772, 32773, 32775, 32776, 32777, 32779, 32781, 32782, 32783,
                                    32784, 32785, 32791, 32796, 32799, 57664, 57665, 57670};
    const std::pair<const char*, const char*> menus[] = {{"wxMenuBar", "128"}, {"wxMenu", "130"}, {"wxMenu", "131"},
                                                         {"wxMenu", "132"},    {"wxMenu", "181"}, {"wxMenu", "184"}};
    for (const auto& [xrcClass, menu] : menus) {
        for (pugi::xpath_node item : Node(xrcClass, menu).select_nodes(".//object[@class='wxMenuItem']")) {
            const int id = std::atoi(item.node().attribute("name").value());
            EXPECT_GT(id, 0) << menu;
            EXPECT_LT(id, 32767) << menu;
            EXPECT_EQ(commands.count(CommandIdOfPackId(id)), 1u) << menu << ": " << id;
            EXPECT_EQ(wxXmlResource::GetXRCID(item.node().attribute("name").value()), id);
        }
    }
    // The main menu offers every command but the tray's own and the context menus' node commands.
    std::vector<int> main = MenuCommands(Node("wxMenuBar", "128"));
    for (int command : commands) {
        if (command == 32782 || command == 32783 || command == 32784 || command == 32785) continue;
        EXPECT_NE(std::find(main.begin(), main.end(), command), main.end()) << command;
    }
}

TEST_F(Pack0409, ContextMenusOfferOnlyWhatTheirNodeEnables) {
    const std::map<std::string, std::set<int>> enabled = {
        {"184", {32781, 32791}},                                                   // computer
        {"130", {32772, 32781, 32784, 32791}},                                     // Connections folder
        {"131", {32773, 32781, 32785, 32791, 32775, 32776, 32777, 32784, 32796}},  // connection
        {"132", {32781, 32791, 32779, 32785}},                                     // device
    };
    for (const auto& [menu, allowed] : enabled) {
        const std::vector<int> items = MenuCommands(Node("wxMenu", menu));
        EXPECT_FALSE(items.empty()) << menu;
        for (int command : items) EXPECT_EQ(allowed.count(command), 1u) << menu << ": " << command;
    }
}

TEST_F(Pack0409, TrayMenuStartsWithTheDisabledSidebar) {
    const pugi::xml_node tray = Node("wxMenu", "181");
    const pugi::xml_node first = tray.child("object");
    EXPECT_STREQ(first.attribute("class").value(), "wxMenuItem");
    EXPECT_EQ(std::atoi(first.attribute("name").value()), PackCommandId(32783));
    EXPECT_STREQ(first.child_value("enabled"), "0");
    const std::vector<int> items = MenuCommands(tray);
    for (int command : {32782, 32791, 57670, 57664, 57665})
        EXPECT_NE(std::find(items.begin(), items.end(), command), items.end()) << command;
    // Positions 3 and 5 receive the tree's entries: the shown popup has at least five entries.
    EXPECT_GE(tray.select_nodes("object").size(), 5u);
}

TEST_F(Pack0409, NumericNamesAreTheirOwnIds) {
    EXPECT_EQ(XRCID("1037"), 1037);
    EXPECT_EQ(XRCID("100"), 100);
    EXPECT_EQ(XRCID("188"), 188);
}

TEST_F(Pack0409, LoadsIntoTheResourceSystem) {
    std::string error;
    ASSERT_TRUE(LoadLanguagePack(PackPath(), &error)) << error;
    for (const auto& [key, node] : Resources())
        EXPECT_NE(wxXmlResource::Get()->GetResourceNode(wxString::FromUTF8(key.second)), nullptr) << key.second;
    EXPECT_EQ(LoadPackString(128), Strings()[128]);
}

}  // namespace
