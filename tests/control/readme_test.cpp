// The README's control-port walkthrough, read from README.md and typed as printed, against the
// configuration `make run` uses: conf/vantrell.conf in a program folder of the test's own, with the
// image that scripts/run creates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control_support.h"

namespace vantrell::test {
namespace {

namespace fs = std::filesystem;

std::string readSource(const std::string& relative)
{
    std::ifstream in(std::string(VANTRELL_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the indented block of the set-up section that starts with "logon".
std::vector<std::string> walkthrough(const std::string& readme)
{
    std::istringstream in(readme);
    std::string line;
    std::vector<std::string> lines;
    bool section = false, block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            section = line == "## Set-up on a fresh machine";
        if (!section)
            continue;
        if (block) {
            if (line.rfind("    ", 0) != 0)
                break;
            lines.push_back(line.substr(4));
        } else if (line == "    logon") {
            block = true;
            lines.push_back("logon");
        }
    }
    return lines;
}

// The program folder `make run` uses, in the test's folder: the service and its plug-ins (hard links,
// or copies on another file system) and the image scripts/run creates.
void makeProgramFolder(const TempFolder& folder)
{
    for (const char* name : {"VantrellService", "Sundrel.so", "Pellmar.so", "Caskell.so"}) {
        std::error_code ec;
        fs::create_hard_link(programFolder() + "/" + name, folder.file(name), ec);
        if (ec)
            fs::copy_file(programFolder() + "/" + name, folder.file(name));
    }
    fs::create_directory(folder.file("images"));
    const std::string tamrick = "'" + programFolder() + "/tamrick' '" + folder.file("images/disk0.img") +
                                "' 64M >/dev/null 2>&1";
    ASSERT_EQ(std::system(tamrick.c_str()), 0);
}

TEST(Readme, ControlWalkthroughWorksAsPrintedOnTheRunConfiguration)
{
    const std::vector<std::string> commands = walkthrough(readSource("README.md"));
    ASSERT_GE(commands.size(), 6u) << "no walkthrough block in README.md";
    for (const char* word : {"list", "add ", "statistics", "getlog", "remove ", "set "}) {
        bool shown = false;
        for (const std::string& c : commands)
            shown = shown || c.rfind(word, 0) == 0;
        EXPECT_TRUE(shown) << "the walkthrough shows no '" << word << "'";
    }
    // scripts/run starts the service with -o, which getlog needs.
    EXPECT_NE(readSource("scripts/run").find("VantrellService\" --console -o"), std::string::npos);

    TempFolder folder;
    makeProgramFolder(folder);
    std::string config = readSource("conf/vantrell.conf");
    ASSERT_FALSE(config.empty());
    // No test reaches the host's volumes: the image-file plug-in offers image files only.
    const std::string pellmar = "-symlink:\"Pellmar\"";
    const size_t at = config.find(pellmar);
    ASSERT_NE(at, std::string::npos);
    config.insert(at + pellmar.size(), " -volumes:\"no\"");

    ServiceProcess service(folder);
    ServiceOptions options;
    options.config = config;
    options.program = folder.file("VantrellService");
    options.extraArgs = {"-o"};
    ASSERT_TRUE(service.start(options)) << service.log();

    ControlClient client;
    ASSERT_TRUE(openControl(client, service));
    // <Name> stands for the value of the pair Name in the latest reply that had one.
    std::map<std::string, std::string> latest;
    const std::regex placeholder("<([A-Za-z]+)>");
    for (const std::string& printed : commands) {
        std::string line;
        std::sregex_iterator end;
        size_t last = 0;
        for (std::sregex_iterator m(printed.begin(), printed.end(), placeholder); m != end; ++m) {
            line += printed.substr(last, size_t(m->position()) - last);
            ASSERT_TRUE(latest.count((*m)[1])) << printed << ": no earlier reply gave " << (*m)[1];
            line += latest[(*m)[1]];
            last = size_t(m->position() + m->length());
        }
        line += printed.substr(last);
        ControlReply reply = client.command(line);
        EXPECT_EQ(reply.status, 200) << line << "\n" << reply.raw;
        for (const auto& [name, value] : reply.pairs)
            latest[name] = value;
        const std::string word = line.substr(0, line.find(' '));
        if (word == "add") {
            EXPECT_EQ(reply.value("DeviceName"), "Pellmar0") << reply.raw;
            EXPECT_EQ(reply.value("file"), "disk0.img") << reply.raw;
        } else if (word == "getlog") {
            std::string text;
            for (const std::string& l : reply.message)
                text += l + "\n";
            EXPECT_NE(text.find("Waiting for a control connection at port"), std::string::npos) << reply.raw;
        } else if (word == "set") {
            EXPECT_EQ(reply.value("Name"), "LogLevel");
        }
    }
    // The additions were saved and removed again; the variable stays.
    const std::string saved = folder.read("vantrell.conf");
    EXPECT_EQ(saved.find("Pellmar0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("LogLevel = \"2\""), std::string::npos) << saved;
    EXPECT_EQ(service.stop(), 0);
    // A normal start and the walkthrough log no error.
    const std::string log = service.log();
    EXPECT_NE(log.find("Shutdown completed."), std::string::npos) << log;
    EXPECT_EQ(log.find("*ERROR*"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrell::test
