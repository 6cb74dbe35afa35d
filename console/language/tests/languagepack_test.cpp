#include "console/language/languagepack.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <wx/xrc/xmlres.h>

#include "console/language/tests/language_test_support.h"

namespace {

using language_test::CountOf;
using language_test::LogCapture;
using language_test::TempFolder;
using language_test::WriteTestPack;

class LanguagePack : public ::testing::Test {
protected:
    static void SetUpTestSuite() { language_test::InitToolkit(); }
    static bool HasResource(const char* name) { return wxXmlResource::Get()->GetResourceNode(name) != nullptr; }

    TempFolder m_folder;
};

TEST_F(LanguagePack, LoadReplacesTheStringsAndResourcesOfThePackBefore) {
    const std::string english = m_folder.file("lang0409.xrs");
    const std::string german = m_folder.file("lang0407.xrs");
    ASSERT_TRUE(WriteTestPack(english, {{104, "Sockets failed."}, {128, "Console"}}, {100, 188}));
    ASSERT_TRUE(WriteTestPack(german, {{104, "Sockets gescheitert &amp; aus."}}, {100, 189}));

    std::string error;
    ASSERT_TRUE(LoadLanguagePack(english, &error)) << error;
    EXPECT_EQ(LoadedLanguagePack(), english);
    EXPECT_EQ(LoadPackString(104), "Sockets failed.");
    EXPECT_EQ(LoadPackString(128), "Console");
    EXPECT_TRUE(HasResource("100"));
    EXPECT_TRUE(HasResource("188"));

    ASSERT_TRUE(LoadLanguagePack(german, &error)) << error;
    EXPECT_EQ(LoadedLanguagePack(), german);
    EXPECT_EQ(LoadPackString(104), "Sockets gescheitert & aus.");
    EXPECT_TRUE(HasResource("189"));
    EXPECT_FALSE(HasResource("188"));  // the English pack's resources are gone
    {
        LogCapture log;
        EXPECT_EQ(LoadPackString(128), "");
        EXPECT_EQ(LoadPackString(128), "");
        EXPECT_EQ(CountOf(log.text(), "String resource 128 is missing from the language pack"), 1u);
    }

    // The same pack again holds each resource once.
    ASSERT_TRUE(LoadLanguagePack(german, &error)) << error;
    EXPECT_TRUE(HasResource("189"));
    ASSERT_TRUE(LoadLanguagePack(english, &error)) << error;
    EXPECT_FALSE(HasResource("189"));
}

TEST_F(LanguagePack, FailedLoadKeepsThePackBefore) {
    const std::string good = m_folder.file("lang0409.xrs");
    ASSERT_TRUE(WriteTestPack(good, {{104, "Sockets failed."}}, {100}));
    m_folder.write("lang0407.xrs", "not an archive");
    ASSERT_TRUE(language_test::WriteArchive(m_folder.file("lang040C.xrs"), {{"dialogs.xrc", "<resource/>"}}));
    ASSERT_TRUE(language_test::WriteArchive(
        m_folder.file("lang0411.xrs"), {{"pack.xml", "<pack><strings><string id=\"x\">a</string></strings></pack>"}}));

    std::string error;
    ASSERT_TRUE(LoadLanguagePack(good, &error)) << error;
    const std::pair<std::string, std::string> failures[] = {
        {m_folder.file("lang0410.xrs"), "No such file or directory"},
        {m_folder.path(), "Is a directory"},
        {m_folder.file("lang0407.xrs"), "is not a language pack"},
        {m_folder.file("lang040C.xrs"), "is not a language pack"},
        {m_folder.file("lang0411.xrs"), "not a number"},
    };
    for (const auto& [path, reason] : failures) {
        error.clear();
        EXPECT_FALSE(LoadLanguagePack(path, &error)) << path;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(LoadedLanguagePack(), good);
        EXPECT_EQ(LoadPackString(104), "Sockets failed.");
        EXPECT_TRUE(HasResource("100"));
    }
}

}  // namespace
