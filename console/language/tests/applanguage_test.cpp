#include "console/language/applanguage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uloc.h>

#include <set>
#include <vector>

#include "console/core/error.h"
#include "console/core/tests/caught_error.h"
#include "console/language/tests/language_test_support.h"
#include "console/options/optionsdocument.h"

namespace {

using language_test::CountOf;
using language_test::LogCapture;
using language_test::TempFolder;

// Stands in for the pack loader: loads any existing file whose name is not in m_broken.
class FakeLoader {
public:
    bool operator()(const std::string& path, std::string* error) {
        m_calls.push_back(path);
        struct stat st {};
        const std::string name = path.substr(path.rfind('/') + 1);
        if (::stat(path.c_str(), &st) != 0) {
            *error = "'" + path + "': No such file or directory";
            return false;
        }
        if (m_broken.count(name) != 0) {
            *error = "'" + path + "' is broken";
            return false;
        }
        m_loaded = path;
        return true;
    }
    std::vector<std::string> m_calls;
    std::set<std::string> m_broken;
    std::string m_loaded;
};

class AppLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
        ASSERT_TRUE(U_SUCCESS(status));
        m_options.LoadXml("<options/>");
    }
    CAppLanguage Make() {
        return CAppLanguage(m_folder.path(), m_options,
                            [this](const std::string& path, std::string* error) { return m_loader(path, error); });
    }
    std::string SavedId() { return GetXmlAttribute(SelectElement(m_options, "/options/lang"), "id"); }

    TempFolder m_folder;
    COptionsDocument m_options;
    FakeLoader m_loader;
};

TEST_F(AppLanguage, ListingSkipsStrayFilesAndKeepsTheNamesOnDisk) {
    m_folder.write("lang0409.xrs", "x");
    m_folder.write("LANG0407.XRS", "x");
    m_folder.write("lang1234.xrs", "x");   // no such language
    m_folder.write("lang04095.xrs", "x");  // five digits
    m_folder.write("langzzzz.xrs", "x");
    m_folder.write("notes.txt", "x");
    ASSERT_EQ(::mkdir(m_folder.file("lang040C.xrs").c_str(), 0700), 0);  // a folder is no pack

    LogCapture log;
    const LanguageMap languages = Make().EnumLanguages();
    ASSERT_EQ(languages.size(), 2u);
    auto it = languages.begin();
    EXPECT_EQ(it->first, "English (United States)");
    EXPECT_EQ(it->second.id, 0x0409);
    EXPECT_EQ(it->second.path, m_folder.file("lang0409.xrs"));
    ++it;
    EXPECT_EQ(it->first, "German (Germany)");
    EXPECT_EQ(it->second.id, 0x0407);
    EXPECT_EQ(it->second.path, m_folder.file("LANG0407.XRS"));

    const std::string text = log.text();
    EXPECT_NE(text.find("Skipping language pack '" + m_folder.file("lang1234.xrs") +
                        "': language 0x1234 has no display name."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("App: Found language dll: language id: 0x0409 (" + m_folder.file("lang0409.xrs") + ")."),
              std::string::npos)
        << text;
}

TEST_F(AppLanguage, ListingKeepsTheFirstOfTwoPacksWithOneName) {
    m_folder.write("lang0409.xrs", "x");
    m_folder.write("LANG0409.XRS", "x");
    const LanguageMap languages = Make().EnumLanguages();
    ASSERT_EQ(languages.size(), 1u);
    EXPECT_EQ(languages.begin()->second.path, m_folder.file("LANG0409.XRS"));
}

TEST_F(AppLanguage, ListingOfAMissingFolderIsEmpty) {
    COptionsDocument options;
    CAppLanguage language(m_folder.file("missing"), options, [](const std::string&, std::string*) { return true; });
    EXPECT_TRUE(language.EnumLanguages().empty());
}

TEST_F(AppLanguage, ChoiceIsTheSavedLanguageElseEnglishElseTheFirstByName) {
    struct Case {
        const char* name;
        const char* saved;  // the "lang" element, or nullptr for none
        std::vector<std::string> packs;
        std::set<std::string> broken;
        std::string loaded;  // file name, empty for none
        const char* savedAfter;
    };
    const Case cases[] = {
        {"saved present", "0x0407", {"lang0407.xrs", "lang0409.xrs"}, {}, "lang0407.xrs", "0x0407"},
        {"saved missing", "0x0407", {"lang0409.xrs", "lang040C.xrs"}, {}, "lang0409.xrs", "0x0409"},
        {"saved broken", "0x0407", {"lang0407.xrs", "lang0409.xrs"}, {"lang0407.xrs"}, "lang0409.xrs", "0x0409"},
        {"nothing saved", nullptr, {"lang0407.xrs", "lang0409.xrs"}, {}, "lang0409.xrs", "0x0409"},
        {"first by name", "0x0411", {"lang0407.xrs", "lang040C.xrs"}, {}, "lang040C.xrs", "0x040c"},
        {"no pack", "0x0407", {}, {}, "", "0x0407"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        for (const std::string& pack : c.packs) folder.write(pack, "x");
        COptionsDocument options;
        options.LoadXml(c.saved ? std::string("<options><lang id=\"") + c.saved + "\"/></options>" : "<options/>");
        FakeLoader loader;
        loader.m_broken = c.broken;
        CAppLanguage language(folder.path(), options, std::ref(loader));
        LogCapture quiet;
        language.LoadCurrentLanguage();
        EXPECT_EQ(CaughtErrorMessage([&] { language.ChooseLanguage(); }), "<nothing thrown>");
        EXPECT_EQ(loader.m_loaded, c.loaded.empty() ? "" : folder.file(c.loaded));
        EXPECT_EQ(GetXmlAttribute(SelectElement(options, "/options/lang"), "id"), c.savedAfter);
    }
}

TEST_F(AppLanguage, ChoiceFailsWhenEveryPackFails) {
    m_folder.write("lang0409.xrs", "x");
    m_folder.write("lang0407.xrs", "x");
    m_loader.m_broken = {"lang0409.xrs", "lang0407.xrs"};
    CAppLanguage language = Make();
    language.m_wLangId = 0x0407;
    LogCapture log;
    // No inner error: the three reasons are in the log.
    EXPECT_EQ(CaughtErrorMessage([&] { language.ChooseLanguage(); }), "Can't load appropriate language dll.\n");
    const std::string text = log.text();
    EXPECT_EQ(CountOf(text, "App: Trying English...\n"), 1u);
    EXPECT_EQ(CountOf(text, "App: Trying first available language...\n"), 1u);
    EXPECT_EQ(CountOf(text, "error: Can't load appropriate language dll.\n"), 1u);
    // The saved choice, the English pack, then the first by name ("English (United States)").
    EXPECT_EQ(m_loader.m_calls, (std::vector<std::string>{m_folder.file("lang0407.xrs"), m_folder.file("lang0409.xrs"),
                                                          m_folder.file("lang0409.xrs")}));
}

TEST_F(AppLanguage, LoadUsesTheFileTheListingFound) {
    m_folder.write("LANG0407.XRS", "x");
    CAppLanguage language = Make();
    language.LoadLanguage(0x0407);
    EXPECT_EQ(m_loader.m_loaded, m_folder.file("LANG0407.XRS"));
    EXPECT_EQ(language.m_wLangId, 0x0407);
    EXPECT_EQ(SavedId(), "0x0407");
}

TEST_F(AppLanguage, PackWithoutDisplayNameLoadsAtLevelTwo) {
    m_folder.write("lang1234.xrs", "x");
    CAppLanguage language = Make();
    LogCapture log;  // level 3, every category
    EXPECT_EQ(CaughtErrorMessage([&] { language.LoadLanguage(0x1234); }), "<nothing thrown>");
    EXPECT_EQ(language.m_wLangId, 0x1234);
    EXPECT_EQ(SavedId(), "0x1234");
    EXPECT_NE(log.text().find("App: Loaded '0x1234' resource dll.\n"), std::string::npos);
}

TEST_F(AppLanguage, LoadedPackIsLoggedByName) {
    m_folder.write("lang0409.xrs", "x");
    CAppLanguage language = Make();
    LogCapture log;
    language.LoadLanguage(0x0409);
    EXPECT_NE(log.text().find("App: Loaded 'English (United States)' resource dll.\n"), std::string::npos);
}

TEST_F(AppLanguage, FailedLoadKeepsTheChoiceAndWrapsTheReason) {
    m_folder.write("lang0407.xrs", "x");
    m_loader.m_broken = {"lang0407.xrs"};
    CAppLanguage language = Make();
    language.m_wLangId = 0x0409;
    LogCapture log;
    const std::string reason = "'" + m_folder.file("lang0407.xrs") + "' is broken";
    EXPECT_EQ(CaughtErrorMessage([&] { language.LoadLanguage(0x0407); }), "Can't load language dll.\n" + reason + "\n");
    EXPECT_NE(log.text().find("error: Can't load language dll: " + reason + "\n"), std::string::npos);
    EXPECT_EQ(language.m_wLangId, 0x0409);
    EXPECT_FALSE(SelectElement(m_options, "/options/lang"));
}

TEST_F(AppLanguage, SavedChoiceIsReadAsANumberCutTo16Bits) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"<options/>", 0x0409},
        {"<options><lang id=\"0x0407\"/></options>", 0x0407},
        {"<options><lang id=\"1036\"/></options>", 0x040C},
        {"<options><lang/></options>", 0},
        {"<options><lang id=\"0x10411\"/></options>", 0x0411},
    };
    for (const auto& [xml, id] : cases) {
        COptionsDocument options;
        options.LoadXml(xml);
        CAppLanguage language(m_folder.path(), options, std::ref(m_loader));
        language.LoadCurrentLanguage();
        EXPECT_EQ(language.m_wLangId, id) << xml;
    }
}

TEST_F(AppLanguage, UnreadableOptionsGiveEnglishAndAreLogged) {
    COptionsDocument none;  // no document held
    CAppLanguage language(m_folder.path(), none, std::ref(m_loader));
    LogCapture log;
    language.LoadCurrentLanguage();
    EXPECT_EQ(language.m_wLangId, 0x0409);
    EXPECT_NE(log.text().find("error: Can't load current language\n"), std::string::npos);
}

TEST_F(AppLanguage, ChoiceIsSavedInFourLowerCaseHexDigits) {
    CAppLanguage language = Make();
    language.m_wLangId = 0x04a7;
    language.SaveCurrentLanguage();
    EXPECT_EQ(SavedId(), "0x04a7");
    language.m_wLangId = 0x0409;
    language.SaveCurrentLanguage();  // replaces, no second element
    EXPECT_EQ(SavedId(), "0x0409");
    EXPECT_EQ(CountOf(m_options.GetXml(), "<lang"), 1u);
}

TEST_F(AppLanguage, ProgramFolderGetsItsSeparator) {
    CAppLanguage language("/opt/vantrell", m_options, std::ref(m_loader));
    EXPECT_EQ(language.m_strDir, "/opt/vantrell/");
}

}  // namespace
