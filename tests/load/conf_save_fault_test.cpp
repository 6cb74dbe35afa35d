// The service program when its configuration file cannot be written: a command whose change is made but
// whose save fails is answered 105, the file on disk stays exactly as it was (no partial file, no temporary
// file left), the service goes on serving the new target, and once writing works again the next save
// holds every change made meanwhile.
//
// Two ways of making the save fail: a small file system of the test's own (a tmpfs in a private mount
// namespace) filled to the last page, which fails with ENOSPC; and a file size limit just above the file,
// which fails with EFBIG. The first needs the right to mount; without it that case is skipped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "control_client.h"
#include "load_support.h"
#include "service_process.h"
#include "service_test_fixture.h"

namespace vantrell::load {
namespace {

using test::ControlReply;
using test::Initiator;
using test::ServiceOptions;
using test::ServiceProcess;

const char kTargetA[] = "iqn.2003-06.test.vantrell:save-a";
const char kTargetB[] = "iqn.2003-06.test.vantrell:save-b";
const char kPlugins[] = "[plugins]\naddplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"\n";

// A tmpfs of a few pages over the folder, in a mount namespace of this test process only (and of the
// service it starts), so nothing is left mounted on the host whatever happens to the test.
class SmallFileSystem {
public:
    bool mount(const std::string& path, std::string& why)
    {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return false;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making / private: ") + std::strerror(errno);
            return false;
        }
        if (::mount("vantrell-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
            why = std::string("mount tmpfs: ") + std::strerror(errno);
            return false;
        }
        path_ = path;
        return true;
    }
    ~SmallFileSystem()
    {
        if (!path_.empty())
            ::umount2(path_.c_str(), MNT_DETACH);
    }

private:
    std::string path_;
};

// Writes a file until the file system has no space left; true when it ended with ENOSPC.
bool fillUp(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> block(4096, 'x');
    int error = 0;
    for (int i = 0; i < 1024 && error == 0; ++i) {   // far more than the file system holds
        ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0)
            error = errno;
    }
    // Small writes take what is left of the last page.
    for (int i = 0; i < 4096 && error == 0; ++i)
        if (::write(fd, block.data(), 1) < 0)
            error = errno;
    ::close(fd);
    return error == ENOSPC;
}

// Names of the files in the folder (the temporary file of a failed save must not stay).
std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The service test fixture stops the service in TearDown, before this fixture's file system is unmounted
// and before the folder goes.
class ConfSaveFaults : public test::ServiceTest {
protected:
    ControlReply addRamDisk(const char* device, const char* target)
    {
        return control.command(std::string("add ") + device + " " + target + " -size:\"1\"");
    }

    // The target answers a login and a read: the service serves it. Returns once the service reports
    // the session gone, so a later remove does not find the target busy.
    void expectServing(const char* target)
    {
        const std::string id = deviceIdOf(target);
        ASSERT_FALSE(id.empty()) << target;
        {
            Initiator ini(10000);
            ini.initiatorName = std::string("iqn.2025-01.test:save-check-") + (target == kTargetA ? "a" : "b");
            ASSERT_TRUE(ini.connect(uint16_t(service.port())));
            ASSERT_TRUE(ini.login(target)) << ini.error();
            EXPECT_TRUE(test::waitForSessions(control, id, 1));
            std::vector<uint8_t> data;
            EXPECT_EQ(readBlocks(ini, 0, 8, data), 0);
            EXPECT_TRUE(ini.logout());
        }
        EXPECT_TRUE(test::waitForSessions(control, id, 0)) << service.log();
    }
    // The DeviceId of the device exported as the target, from list.
    std::string deviceIdOf(const char* target)
    {
        ControlReply list = control.command("list");
        std::string id;
        for (const auto& [name, value] : list.pairs) {
            if (name == "DeviceId")
                id = value;
            else if (name == "TargetName" && value == target)
                return id;
        }
        return {};
    }

    // The failed save: answered 105 with the reason, the file unchanged, no other file left beside it.
    void expectSaveRefused(const ControlReply& reply, const std::string& before,
                           const std::vector<std::string>& filesBefore)
    {
        EXPECT_EQ(reply.status, 105) << reply.raw << service.log();
        EXPECT_NE(reply.raw.find("could not be saved"), std::string::npos) << reply.raw;
        // Compared without printing: the file of the size-limit case is 64 KiB.
        EXPECT_TRUE(folder.read("vantrell.conf") == before) << "the configuration file changed";
        EXPECT_EQ(listFolder(folder.path()), filesBefore);
    }

    SmallFileSystem fileSystem;
};

TEST_F(ConfSaveFaults, AFullDiskLeavesTheFileAsItWasAndTheNextSaveKeepsEveryChange)
{
    std::string why;
    if (!fileSystem.mount(folder.path(), why))
        GTEST_SKIP() << "no small file system of our own here (" << why << "); the size-limit case covers the save";
    ServiceOptions options;
    options.config = std::string("[parameters]\nInterface = 127.0.0.1\n") + kPlugins;
    startAndLogIn(options);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(fillUp(folder.file("filler")));
    const std::string before = folder.read("vantrell.conf");
    const std::vector<std::string> filesBefore = listFolder(folder.path());
    expectSaveRefused(addRamDisk("RamDrive0", kTargetA), before, filesBefore);
    expectSaveRefused(control.command("set MaxPendingRequests = 32"), before, filesBefore);
    // The change itself was made.
    EXPECT_NE(control.command("list targets").raw.find(kTargetA), std::string::npos);
    expectServing(kTargetA);

    // Space again: the next save holds the earlier change too.
    std::filesystem::remove(folder.file("filler"));
    ControlReply added = addRamDisk("RamDrive1", kTargetB);
    EXPECT_EQ(added.status, 200) << added.raw;
    const std::string after = folder.read("vantrell.conf");
    EXPECT_NE(after.find(kTargetA), std::string::npos) << after;
    EXPECT_NE(after.find(kTargetB), std::string::npos) << after;
    EXPECT_NE(after.find("MaxPendingRequests"), std::string::npos) << after;
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST_F(ConfSaveFaults, AFileSizeLimitLeavesTheFileAsItWasAndARemoveSavesAgain)
{
    // The file sits just below the limit: adding a line would take it over.
    constexpr unsigned long long kLimit = 64 * 1024;
    std::string config = std::string("[parameters]\nInterface = 127.0.0.1\n") + kPlugins;
    const std::string padding = "# padding line of the size-limit test, kept as it stands by every save\n";
    while (config.size() + padding.size() < kLimit - 40)
        config += padding;
    config += "#" + std::string(kLimit - 40 - config.size() - 2, '-') + "\n";
    ServiceOptions options;
    options.config = config;
    options.fileSizeLimit = kLimit;
    startAndLogIn(options);
    if (HasFatalFailure())
        return;

    const std::string before = folder.read("vantrell.conf");
    const std::vector<std::string> filesBefore = listFolder(folder.path());
    expectSaveRefused(addRamDisk("RamDrive0", kTargetA), before, filesBefore);
    expectServing(kTargetA);
    expectSaveRefused(control.command("set MaxPendingRequests = 32"), before, filesBefore);

    // Taking the disk out again makes the file fit: saved, with the variable set meanwhile.
    const std::string id = deviceIdOf(kTargetA);
    ASSERT_FALSE(id.empty());
    ControlReply removed = control.command("remove " + id);
    EXPECT_EQ(removed.status, 200) << removed.raw << service.log();
    const std::string after = folder.read("vantrell.conf");
    EXPECT_NE(after.find("MaxPendingRequests = \"32\""), std::string::npos);
    EXPECT_EQ(after.find(kTargetA), std::string::npos);
    EXPECT_EQ(service.stop(), 0) << service.log();
}

}  // namespace
}  // namespace vantrell::load
