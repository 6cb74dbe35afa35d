#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console/core/error.h"
#include "console/core/log.h"
#include "console/core/tests/caught_error.h"
#include "console/options/optionsdocument.h"
#include "console/options/optionsstore.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary home with XDG_CONFIG_HOME and XDG_STATE_HOME in it; the log is kept out of the test's output.
class OptionsStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantrell-options-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
        SetLogDescriptors(-1, -1);
    }
    void TearDown() override {
        SetLogDescriptors(1, 2);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_STATE_HOME");
        fs::remove_all(m_root);
    }
    fs::path m_root;
};

// A document well past the size that once could not be read back.
COptionsDocument largeDocument() {
    COptionsDocument document;
    document.LoadXml(kDefaultOptionsXml);
    pugi::xml_node connections = GetOrCreateElement(document.DocumentElement(), "connections");
    for (int i = 0; i < 400; ++i) {
        pugi::xml_node target = AppendChildElement(connections, "target");
        SetXmlAttribute(target, "host", "host-" + std::to_string(i) + ".example");
        SetXmlAttribute(target, "port", "3260");
    }
    return document;
}

}  // namespace

TEST_F(OptionsStore, PathsFollowTheXdgFoldersAndFallBackBelowHome) {
    EXPECT_EQ(OptionsFilePath(), (m_root / "config/Kelvor Brannick Software/Vantrell/Options/UI").string());
    EXPECT_EQ(ConsoleStateFolder(), (m_root / "state/Vantrell/").string());
    EXPECT_TRUE(fs::is_directory(m_root / "state/Vantrell"));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", m_root.c_str(), 1);
    EXPECT_EQ(OptionsFilePath(), (m_root / ".config/Kelvor Brannick Software/Vantrell/Options/UI").string());
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(OptionsStore, ALargeDocumentIsSavedWithMode0600AndReadBackWhole) {
    COptionsDocument document = largeDocument();
    std::string path = OptionsFilePath();
    SaveOptionsFile(document, path);
    ASSERT_GT(fs::file_size(path), 16000u);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    COptionsDocument loaded;
    EXPECT_EQ(LoadOptionsFile(loaded, path), OptionsSource::File);
    EXPECT_EQ(loaded.GetXml(), document.GetXml());
    EXPECT_EQ(loaded.DocumentElement().child("connections").select_nodes("target").size(), 400u);
    // Only the file itself is left: no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(OptionsStore, AMissingFileGivesTheDefaultDocument) {
    COptionsDocument document;
    EXPECT_EQ(LoadOptionsFile(document, OptionsFilePath()), OptionsSource::Missing);
    EXPECT_STREQ(document.DocumentElement().name(), "options");
}

TEST_F(OptionsStore, AnUnusableFileIsKeptAsUiBadAndTheDefaultsAreUsed) {
    struct Case { const char* what; std::string text; };
    const Case cases[] = {
        {"not well-formed", "<options><lang id=\"0x0409\"></options"},
        {"another document element", "<?xml version=\"1.0\"?><settings/>"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        std::string path = OptionsFilePath();
        writeFile(path, c.text);
        writeFile(path + ".bad", "an older bad file");
        COptionsDocument document;
        EXPECT_EQ(LoadOptionsFile(document, path), OptionsSource::SetAside) << c.what;
        EXPECT_STREQ(document.DocumentElement().name(), "options") << c.what;
        EXPECT_FALSE(document.DocumentElement().first_child()) << c.what;
        EXPECT_FALSE(fs::exists(path)) << c.what;
        EXPECT_EQ(readFile(path + ".bad"), c.text) << c.what;
    }
}

TEST_F(OptionsStore, TextAfterANullCharacterIsIgnored) {
    std::string path = OptionsFilePath();
    writeFile(path, std::string("<options><lang id=\"0x0407\"/></options>\0garbage", 47));
    COptionsDocument document;
    EXPECT_EQ(LoadOptionsFile(document, path), OptionsSource::File);
    EXPECT_EQ(GetXmlAttribute(SelectElement(document, "/options/lang"), "id"), "0x0407");
}

TEST_F(OptionsStore, AFailedSaveIsReportedAndLeavesTheOldFileWhole) {
    std::string path = OptionsFilePath();
    COptionsDocument small;
    small.LoadXml("<options><lang id=\"0x0409\"/></options>");
    SaveOptionsFile(small, path);
    std::string before = readFile(path);

    // A file size limit below the new document (as on a full disk): the save fails in a child process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string message = CaughtErrorMessage([&] { SaveOptionsFile(largeDocument(), path); });
        _exit(message == "Saving of options XML failed.\nFile too large\n" ? 42 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);

    // A folder that cannot be made (a file stands in its place).
    fs::remove_all(m_root / "config");
    writeFile(m_root / "config" / "Kelvor Brannick Software", "a file");
    EXPECT_EQ(CaughtErrorMessage([&] { SaveOptionsFile(small, path); }),
              "Saving of options XML failed.\nNot a directory\n");
}
