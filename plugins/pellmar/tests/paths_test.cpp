/*
 * Checks the path helpers as pure string functions, on texts that need not exist on disk.
 * Appending changes the path in place and reports success, so the tests look at both the returned
 * flag and the string left behind. Masks and file names are compared with literal expectations,
 * while the program folder is checked only for its form, because its value depends on where the
 * test runs.
 */
#include "paths.h"

#include <gtest/gtest.h>

using namespace pellmar;

TEST(PellmarPaths, AppendResolvesRelativeAndAbsoluteTexts)
{
    struct Case {
        const char* start;
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "a.img", "a.img"},
        {"/opt/v/", "a.img", "/opt/v/a.img"},
        {"/opt/v", "a.img", "/opt/v/a.img"},
        {"/opt/v/", "images/", "/opt/v/images/"},
        {"/opt/v/", "/srv/x.img", "/srv/x.img"},
        {"/opt/v/", "", "/opt/v/"},
        {"/opt/v/", "c:x.img", "/opt/v/c:x.img"},  // ':' is an ordinary character here
    };
    for (const auto& c : cases) {
        std::string path = c.start;
        EXPECT_TRUE(appendPath(path, c.text));
        EXPECT_EQ(path, c.expected) << c.start << " + " << c.text;
    }
}

TEST(PellmarPaths, OverLongResultIsRefusedNotCut)
{
    // The folder has 1 + 250 + 1 = 252 characters, so seven more reach the limit of 259 exactly
    // and eight would make 260.
    std::string folder = "/" + std::string(250, 'd') + "/";
    std::string path = folder;
    EXPECT_TRUE(appendPath(path, "abcdefg"));  // 259 characters
    EXPECT_EQ(path.size(), kMaxPath);
    path = folder;
    EXPECT_FALSE(appendPath(path, "abcdefgh"));
    EXPECT_EQ(path, folder);
    path = "/x/";
    // An absolute text replaces the start, so only its own 1 + 259 = 260 characters count, and
    // these are one too many.
    EXPECT_FALSE(appendPath(path, "/" + std::string(kMaxPath, 'a')));
    EXPECT_EQ(path, "/x/");
}

TEST(PellmarPaths, FileNamePart)
{
    EXPECT_EQ(fileNamePart("/a/b/c.img"), "c.img");
    EXPECT_EQ(fileNamePart("c.img"), "c.img");
    EXPECT_EQ(fileNamePart("/a/"), "");
}

TEST(PellmarPaths, MaskMatchesWithoutRegardToCase)
{
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*.img", "a.img", true},      {"*.img", "X.IMG", true},   {"*.img", "a.img.bak", false},
        {"*.img", ".img", true},       {"*.img", "aimg", false},   {"disk?.img", "disk1.img", true},
        {"disk?.img", "disk12.img", false}, {"*", "anything", true}, {"*a*b*", "xxaxxbxx", true},
        {"*a*b", "xxaxxbxxc", false},  {"", "", true},             {"", "a", false},
        {"[ab].img", "a.img", false},  {"[ab].img", "[AB].IMG", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchMask(c.mask, c.name), c.match) << c.mask << " ~ " << c.name;
}

TEST(PellmarPaths, ProgramFolderEndsWithSeparator)
{
    std::string folder = programFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
}
