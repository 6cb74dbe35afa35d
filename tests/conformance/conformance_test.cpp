// Conformance: libiscsi's iscsi-test-cu against the real service, one device kind per test. The
// command set is the system's own, so some tests fail by design; expected-<kind>.txt lists each with its
// reason. The test fails when the service crashes or hangs, when a test outside the list fails, or when a
// listed test passes (then the list is corrected).
#include "control_client.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace vantrell::test;

namespace {

// The families run against every kind (the suites that fit a disk and a read-only drive).
const char* const kFamilies[] = {
    "ALL.TestUnitReady", "ALL.Inquiry",   "ALL.ReadCapacity10", "ALL.Read10",         "ALL.Write10",
    "ALL.Verify10",      "ALL.ModeSense6", "ALL.iSCSIcmdsn",    "ALL.iSCSIResiduals", "ALL.iSCSIdatasn",
    "ALL.iSCSITMF",
};

// One device kind to test: the plugin that provides it, the command that creates the target and
// the image it needs, if any.
struct Kind {
    const char* name;       // expected-<name>.txt
    const char* plugin;     // addplugin line
    const char* addLine;    // control `add` line; %IMAGE% is replaced by the image path
    uint64_t imageBytes;    // an image file of that size is made first (0: none)
};

// %EMPTY% in a plugin line stands for an empty folder made by the test. The target name must be
// the same in each add line, because the test builds one fixed URL from it. The RAM disk gets its
// size from its add line and needs no image; the other two get 64 MiB and 8 MiB files.
const Kind kKinds[] = {
    {"ramdisk", "addplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"",
     "add RamDrive0 iqn.2003-06.test.vantrell:conformance -size:64", 0},
    {"imagefile",
     "addplugin -module:\"Pellmar.so\" -symlink:\"Pellmar\" -type:\"Image file\" -sysfsroot:\"%EMPTY%\"",
     "add Pellmar0 iqn.2003-06.test.vantrell:conformance -file:\"%IMAGE%\"", 64ull << 20},
    {"dvd", "addplugin -module:\"Caskell.so\" -symlink:\"Caskell\" -type:\"Virtual DVD\"",
     "add Caskell0 iqn.2003-06.test.vantrell:conformance -file:\"%IMAGE%\" -type:\"iso\"", 8ull << 20},
};

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs a command with a time limit; returns its output and sets the exit status (124: timed out).
std::string run(const std::string& command, int& status)
{
    // The limit comes from the timeout program in the command itself; this function just reads
    // until the output ends. It reads everything before pclose(), so a command with much output
    // cannot block on a full pipe. Status is -1 when the pipe cannot be opened or the shell does
    // not exit normally.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// "Suite: Read10" then "  Test: Simple ...passed": Family.Suite.Test -> passed, failed or skipped. A test
// that logs messages ("[SKIPPED] ...", "[FAILED] ...") has them right after the " ...", and CUnit's own
// verdict follows on a later line, before the next test: "FAILED" at the start of a line (or right after
// the " ...") is a failure; otherwise "[SKIPPED]" is a skip, and "passed" a pass.
std::map<std::string, std::string> parseResults(const std::string& family, const std::string& output)
{
    std::map<std::string, std::string> results;
    std::string familyName = family.substr(0, family.find('.'));
    std::string suite, test;
    bool failed = false, skipped = false, passed = false;
    auto finish = [&] {
        if (!test.empty())
            results[test] = failed ? "failed" : skipped ? "skipped" : passed ? "passed" : "failed";
        test.clear();
    };
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::string verdict = line;     // the part of the line that CUnit may have written
        if (line.rfind("Suite: ", 0) == 0 || line.find("Run Summary:") != std::string::npos) {
            finish();
            suite = line.rfind("Suite: ", 0) == 0 ? line.substr(7) : "";
            continue;
        }
        size_t at = line.find("Test: ");
        size_t dots = line.find(" ...");
        if (!suite.empty() && at != std::string::npos && dots != std::string::npos && dots > at) {
            finish();
            test = familyName + "." + suite + "." + line.substr(at + 6, dots - at - 6);
            failed = skipped = passed = false;
            verdict = line.substr(dots + 4);
        }
        if (test.empty())
            continue;
        size_t first = verdict.find_first_not_of(' ');
        std::string trimmed = first == std::string::npos ? "" : verdict.substr(first);
        if (trimmed.rfind("FAILED", 0) == 0 || verdict.rfind("FAILED", 0) == 0)
            failed = true;
        if (trimmed.rfind("[SKIPPED]", 0) == 0)
            skipped = true;
        if (verdict.rfind("passed", 0) == 0 || trimmed == "passed")
            passed = true;
    }
    finish();
    return results;
}

// Takes the test name up to the first space of each line; the rest is the reason. A line without a
// space is taken whole. If the file cannot be read the set is empty, and every failure then counts
// as unexpected.
std::set<std::string> readExpected(const std::string& kind)
{
    std::set<std::string> expected;
    std::ifstream in(std::string(VANTRELL_CONFORMANCE_DIR) + "/expected-" + kind + ".txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        expected.insert(line.substr(0, line.find(' ')));
    }
    return expected;
}

// The verdicts as iscsi-test-cu -v prints them: CUnit's own word after " ..." or, when the test logged
// messages first, on a later line of its own.
TEST(ConformanceParser, TakesCUnitsVerdictAfterTheTestsMessages)
{
    const std::string output =
        "    [SKIPPED] READCAPACITY16 is not implemented.\n"
        "Suite: Read10\n"
        "  Test: Simple ...passed\n"
        "  Test: BeyondEol ...    [FAILED] READ10 failed with wrong sense.\n"
        "\n"
        "    [FAILED] READ10 failed with wrong sense.\n"
        "FAILED\n"
        "    1. test_read10_beyond_eol.c:73  - CU_ASSERT_EQUAL(_r,0)\n"
        "  Test: ReadProtect ...    [SKIPPED] Not SBC device. Skipping test\n"
        "passed\n"
        "  Test: DpoFua ...FAILED\n"
        "    1. test_read10_dpofua.c:50  - CU_ASSERT_EQUAL(ret,0)\n"
        "  Test: Async ...    ABORT TASK: unexpected TMF response 5\n"
        "FAILED\n"
        "Run Summary:    Type  Total    Ran Passed Failed Inactive\n"
        "    [FAILED] PRIN command: failed with sense.\n";
    const std::map<std::string, std::string> expected = {
        {"ALL.Read10.Simple", "passed"}, {"ALL.Read10.BeyondEol", "failed"}, {"ALL.Read10.ReadProtect", "skipped"},
        {"ALL.Read10.DpoFua", "failed"}, {"ALL.Read10.Async", "failed"},
    };
    EXPECT_EQ(parseResults("ALL.Read10", output), expected);
}

class ConformanceRun : public ::testing::TestWithParam<Kind> {};

TEST_P(ConformanceRun, FailsOnlyWhereTheCommandSetSaysSo)
{
    const Kind& kind = GetParam();
    TempFolder folder;
    std::string image = folder.file("disk.img");
    if (kind.imageBytes) {
        std::ofstream out(image, std::ios::binary);
        std::vector<char> block(1 << 20, 0);
        for (uint64_t done = 0; done < kind.imageBytes; done += block.size())
            out.write(block.data(), std::streamsize(block.size()));
    }
    std::string empty = folder.file("sys");
    ASSERT_EQ(system(("mkdir -p '" + empty + "'").c_str()), 0);

    ServiceProcess service(folder);
    ServiceOptions options;
    options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\n" +
                     replaceAll(kind.plugin, "%EMPTY%", empty) + "\n";
    ASSERT_TRUE(service.start(options)) << service.log();
    {
        ControlClient control;
        ASSERT_TRUE(control.connect(service.controlPort()));
        control.readBanner();
        ASSERT_EQ(control.command("login").status, 200);
        ControlReply added = control.command(replaceAll(kind.addLine, "%IMAGE%", image));
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
    }
    std::string url =
        "iscsi://127.0.0.1:" + std::to_string(service.port()) + "/iqn.2003-06.test.vantrell:conformance/0";

    std::map<std::string, std::string> results;
    for (const char* family : kFamilies) {
        int status = 0;
        std::string output = run("timeout 240 iscsi-test-cu -d -v --test=" + std::string(family) + " " + url + " 2>&1", status);
        ASSERT_NE(status, 124) << family << " hung:\n" << output;
        ASSERT_TRUE(service.running()) << family << " ended the service:\n" << output << service.log();
        auto found = parseResults(family, output);
        results.insert(found.begin(), found.end());
    }
    ASSERT_FALSE(results.empty()) << "iscsi-test-cu reported no results";

    std::set<std::string> expected = readExpected(kind.name);
    std::ostringstream unexpected, nowPassing;
    for (const auto& [test, result] : results) {
        bool listed = expected.count(test) != 0;
        if (result == "failed" && !listed)
            unexpected << "  " << test << "\n";
        if (result == "passed" && listed)
            nowPassing << "  " << test << "\n";
    }
    EXPECT_TRUE(unexpected.str().empty()) << "failed but not in expected-" << kind.name << ".txt:\n"
                                          << unexpected.str();
    EXPECT_TRUE(nowPassing.str().empty()) << "listed in expected-" << kind.name << ".txt but passing:\n"
                                          << nowPassing.str();
    // Every kind reads: a skip would hide a refused command.
    EXPECT_EQ(results["ALL.Read10.Simple"], "passed");
    EXPECT_EQ(service.stop(), 0) << service.log();
}

// The kind's name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ConformanceRun, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
