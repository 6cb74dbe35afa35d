#include "tamrick.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The destructor removes the folder with its contents, also when a fatal assertion leaves the test
// early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // path is final only after the call.
        std::string tmpl = (fs::temp_directory_path() / "tamrick-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Captures what run() writes to its two streams.
struct Captured {
    int code = 0;
    std::string out;
    std::string err;
};

Captured runTool(std::vector<std::string> args, uint32_t sectorSize = 512)
{
    args.insert(args.begin(), "tamrick");
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, so args must not change from here on. The closing
    // null is not part of the count passed to run.
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outLength = 0, errLength = 0;
    tamrick::Environment env;
    env.out = open_memstream(&outText, &outLength);
    env.err = open_memstream(&errText, &errLength);
    env.sectorSize = [sectorSize](const std::string&) { return sectorSize; };
    Captured c;
    c.code = tamrick::run(static_cast<int>(args.size()), argv.data(), env);
    // A memory stream guarantees its pointer and length only after a flush or close, so both are
    // closed before the texts are copied. The buffers are then the caller's to free.
    std::fclose(env.out);
    std::fclose(env.err);
    c.out.assign(outText, outLength);
    c.err.assign(errText, errLength);
    std::free(outText);
    std::free(errText);
    return c;
}

// These texts repeat those of the tool on purpose: a change of wording there must be made here
// too, or the exact comparisons fail.
const std::string kBanner = "tamrick: Image file creation utility  Version 1.0\n\n";
const std::string kUsage =
    "Usage: tamrick [-o] <filename> [size[k|M|G]]\n\nExample: tamrick -o file.img 10M\n\n"
    "Note: size will aligned on sector boundary.\n";

TEST(TamrickSize, ParsesNumbersAndSuffixes)
{
    // The long numbers sit on both sides of the limit 2^63 - 1. With G, 8589934591 gives 2^63 -
    // 2^30 and fits, while 8589934592 gives 2^63 and does not.
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"1000", 1000},
        {"10k", 10240},
        {"10M", 10485760},
        {"2G", 2147483648},
        {"10Mxyz", 10485760},  // characters after the suffix are ignored
        {"+7", 7},
        {"10T", std::nullopt},
        {"10m", std::nullopt},  // suffixes are case-sensitive
        {"10 ", std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0k", std::nullopt},
        {"-5", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"9999999999G", std::nullopt},
        {"8589934592G", std::nullopt},
        {"8589934591G", int64_t{8589934591} << 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tamrick::parseSize(c.text), c.value) << c.text;
}

TEST(TamrickSize, RoundsUpToSectors)
{
    EXPECT_EQ(tamrick::roundToSectors(1000, 512), 1024);
    EXPECT_EQ(tamrick::roundToSectors(1000, 4096), 4096);
    EXPECT_EQ(tamrick::roundToSectors(1, 0), 512);
    // An exact multiple stays as it is: 1024 + 511 = 1535 still holds just 2 sectors.
    EXPECT_EQ(tamrick::roundToSectors(1024, 512), 1024);
    EXPECT_EQ(tamrick::roundToSectors(INT64_MAX, 512), std::nullopt);
}

TEST(TamrickSize, SectorSizeIsThatOfTheFolderThatWillHoldTheFile)
{
    TempDir dir;
    // The file does not exist yet: its folder is asked.
    uint32_t size = tamrick::volumeSectorSize(dir.file("new.img"));
    // The value depends on the host, so only its form is checked: 0 for unknown, or a power of
    // two.
    EXPECT_TRUE(size == 0 || (size & (size - 1)) == 0) << size;
    EXPECT_EQ(tamrick::volumeSectorSize(dir.file("no/such/folder.img")), 0u);
    // A name without a slash makes the lookup ask the current folder.
    uint32_t here = tamrick::volumeSectorSize("relative.img");
    EXPECT_TRUE(here == 0 || (here & (here - 1)) == 0) << here;
}

TEST(TamrickCommandLine, RefusedCommandLinesPrintUsageAndExitWithOne)
{
    TempDir dir;
    const std::string f = dir.file("x.img");
    // "-1" follows the file name, where options have ended, so it is refused as a size.
    // 9223372036854775807 parses, but rounding it up to 512 overflows.
    const std::vector<std::vector<std::string>> cases = {
        {"-x", f, "10M"}, {"-O", f, "10M"}, {f}, {}, {f, "10M", "extra"}, {f, "10T"},
        {f, "0"},         {"-o", f, "0"},   {f, "-1"}, {f, "9999999999G"}, {f, "9223372036854775807"},
    };
    for (const auto& args : cases) {
        Captured c = runTool(args);
        EXPECT_EQ(c.code, 1);
        EXPECT_EQ(c.err, kBanner + kUsage);
        EXPECT_EQ(c.out, "");
        // The cases share one path, so a file left by one of them would also show in the next.
        EXPECT_FALSE(fs::exists(f));
    }
}

TEST(TamrickCreate, SparseFileHasTheRoundedSizeAndNoBlocks)
{
    TempDir dir;
    struct Case {
        const char* size;
        uint32_t sector;
        int64_t expected;
    } cases[] = {{"1000", 512, 1024}, {"1000", 4096, 4096}, {"10M", 512, 10485760}, {"1G", 512, 1073741824}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string f = dir.file("s" + std::to_string(n++) + ".img");
        Captured r = runTool({f, c.size}, c.sector);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, kBanner + "Creating sparse file '" + f + "' of size " + std::to_string(c.expected) +
                             " bytes...\n\n");
        // Progress belongs to the zero fill; a sparse file prints none.
        EXPECT_EQ(r.out, "");
        struct stat st{};
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.expected);
        // st_blocks counts allocated space, so 0 shows that the length was set without writing
        // data.
        EXPECT_EQ(st.st_blocks, 0) << c.size;
    }
}

TEST(TamrickCreate, ZeroFillWritesBlocksThenTheRestWithProgress)
{
    TempDir dir;
    const std::string f = dir.file("z.img");
    // Three whole 64 KiB blocks and a rest of 1000 bytes, rounded to 1024.
    Captured r = runTool({"-o", f, std::to_string(3 * 65536 + 1000)});
    ASSERT_EQ(r.code, 0) << r.err;
    const int64_t size = 3 * 65536 + 1024;
    EXPECT_EQ(r.err, kBanner + "Creating zeroed file '" + f + "' of size " + std::to_string(size) + " bytes...\n\n");
    char expected[256];
    std::snprintf(expected, sizeof expected, "\rCompleted: %3.0f%%\rCompleted: %3.0f%%\rCompleted: %3.0f%%"
                  "\rCompleted: %3.0f%%\rCompleted: 100%%\n",
                  0.0, 65536 * 100.0 / size, 131072 * 100.0 / size, 196608 * 100.0 / size);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.substr(0, 15), "\rCompleted:   0");
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_GT(st.st_blocks, 0);
    FILE* in = std::fopen(f.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<unsigned char> data(static_cast<size_t>(size), 0xAA);
    EXPECT_EQ(std::fread(data.data(), 1, data.size(), in), data.size());
    std::fclose(in);
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(data[i], 0) << i;
}

TEST(TamrickCreate, SmallZeroFillIsOneLastPiece)
{
    TempDir dir;
    const std::string f = dir.file("small.img");
    Captured r = runTool({"-o", "-o", f, "1"}, 4096);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\rCompleted:   0%\rCompleted: 100%\n");
    EXPECT_EQ(fs::file_size(f), 4096u);
}

TEST(TamrickCreate, ExistingFileIsNeverOverwritten)
{
    TempDir dir;
    const std::string f = dir.file("again.img");
    ASSERT_EQ(runTool({f, "1000"}).code, 0);
    // The empty string stands for no option and is not passed on. Both ways of creating a file
    // must refuse the existing one.
    for (const char* opt : {"", "-o"}) {
        std::vector<std::string> args = {f, "10M"};
        if (*opt)
            args.insert(args.begin(), opt);
        Captured r = runTool(args);
        EXPECT_EQ(r.code, -1);
        EXPECT_NE(r.err.find("*ERROR* " + f + ": File exists\n"), std::string::npos) << r.err;
        // 1024 is the first run's 1000 bytes rounded up; the second run would have made it
        // 10485760.
        EXPECT_EQ(fs::file_size(f), 1024u);
    }
}

TEST(TamrickCreate, MissingFolderIsASystemError)
{
    TempDir dir;
    const std::string f = dir.file("no/such/folder.img");
    // The size is accepted here, so the failure comes from opening the file and gives -1 instead
    // of the usage text.
    Captured r = runTool({f, "1M"});
    EXPECT_EQ(r.code, -1);
    EXPECT_NE(r.err.find("*ERROR* " + f + ": No such file or directory\n"), std::string::npos);
}

// The built program: streams and exit status as a shell sees them.
struct ProcessResult {
    // Outside the range of exit statuses, so a program that did not exit normally cannot be taken
    // for one that did.
    int status = -2;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string text;
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// limit: a shell command run first, such as "ulimit -f 64".
ProcessResult runProgram(const TempDir& dir, const std::string& args, const std::string& limit = "")
{
    const char* bin = std::getenv("VANTRELL_BIN_DIR");
    std::string program = std::string(bin ? bin : VANTRELL_BIN_DIR) + "/tamrick";
    std::string cmd = "'" + program + "' " + args + " >'" + dir.file("out.txt") + "' 2>'" + dir.file("err.txt") + "'";
    if (!limit.empty())
        cmd = limit + " && " + cmd;
    ProcessResult r;
    int raw = std::system(cmd.c_str());
    if (raw != -1 && WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    r.out = slurp(dir.file("out.txt"));
    r.err = slurp(dir.file("err.txt"));
    return r;
}

TEST(TamrickProgram, ExitStatusesAndStreams)
{
    TempDir dir;
    const std::string f = dir.file("p.img");
    ProcessResult usage = runProgram(dir, "-x");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, kBanner + kUsage);
    EXPECT_EQ(usage.out, "");

    ProcessResult made = runProgram(dir, "-o '" + f + "' 10k");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "\rCompleted:   0%\rCompleted: 100%\n");
    EXPECT_EQ(fs::file_size(f), 10240u);

    ProcessResult again = runProgram(dir, "'" + f + "' 10k");
    EXPECT_EQ(again.status, 255);  // exit code -1
    EXPECT_NE(again.err.find("*ERROR* " + f + ": File exists\n"), std::string::npos);
}

// A run that fails after creating its file removes it, so the same command can be run again; the
// progress line of a zero fill ends before the message.
TEST(TamrickProgram, AFailedRunRemovesItsFile)
{
    TempDir dir;
    const std::string f = dir.file("big.img");
    // 64 blocks of 512 bytes (1024 in some shells): both sizes are far past the limit.
    const std::string limit = "ulimit -f 64";
    struct Case {
        const char* options;
        const char* out;
    } cases[] = {{"", ""}, {"-o ", nullptr}};
    for (const Case& c : cases) {
        ProcessResult failed = runProgram(dir, std::string(c.options) + "'" + f + "' 10M", limit);
        EXPECT_EQ(failed.status, 255) << c.options << failed.err;
        EXPECT_NE(failed.err.find("*ERROR* " + f + ": File too large\n"), std::string::npos) << failed.err;
        EXPECT_FALSE(fs::exists(f)) << c.options;
        if (c.out) {
            EXPECT_EQ(failed.out, c.out);
        } else {
            EXPECT_EQ(failed.out.rfind("\rCompleted:   0%", 0), 0u) << failed.out;
            EXPECT_EQ(failed.out.back(), '\n');
            EXPECT_EQ(failed.out.find("100%"), std::string::npos) << failed.out;
        }
        ProcessResult retry = runProgram(dir, std::string(c.options) + "'" + f + "' 10k", limit);
        EXPECT_EQ(retry.status, 0) << retry.err;
        EXPECT_EQ(fs::file_size(f), 10240u);
        fs::remove(f);
    }
}

}  // namespace
