// End to end: an image made by tamrick, exported by the service through the Pellmar plug-in,
// read and written by an iSCSI initiator on 127.0.0.1.
#include "iscsi_session.h"
#include "service_test_fixture.h"
#include "shell_command.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vantrell::test;

namespace {

const char kTarget[] = "iqn.2003-06.test.vantrell:imagedisk";

// A service with the Pellmar plug-in and one image-file disk exported as kTarget.
class ImageDiskService : public ServiceTest {
protected:
    // The order matters: the tool makes the image, the service starts with the plug-in configured,
    // and only then can the disk be added through the control port.
    void SetUp() override
    {
        std::filesystem::create_directories(folder.file("images"));
        std::filesystem::create_directories(folder.file("sys"));
        image = folder.file("x.img");
        Output made = run(shellWord(programFolder() + "/tamrick") + " " + shellWord(image) + " 10M");
        ASSERT_EQ(made.status, 0) << made.text;
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\naddplugin -module:\"Pellmar.so\" "
                         "-symlink:\"Pellmar\" -type:\"Image file\" -imagedir:\"" + folder.file("images") +
                         "\" -sysfsroot:\"" + folder.file("sys") + "\"\n";
        // A fatal assertion inside a called function returns from that function only. The wrapper
        // makes SetUp stop as well, so no command is sent without a login.
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(options));
        // clustered: two sessions at once (the Reserve6 suites log in twice).
        ControlReply added = control.command("add Pellmar7 " + std::string(kTarget) + " -file:\"" + image +
                                             "\" -clustered:\"yes\"");
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        url = targetUrl(kTarget);
    }

    std::string image;
    std::string url;
};

// Fixes the initiator name and the full login, so a test supplies just the URL.
struct Initiator : IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:e2e-initiator", Login::Full);
    }
};

}  // namespace

// Writes the last two sectors through iSCSI and then reads them straight from the image file,
// which shows that block addresses map to file offsets without a shift.
TEST_F(ImageDiskService, CapacityAndDataReachTheImageFile)
{
    // The direct-access command set has READ CAPACITY(10) only; iscsi-inq shows the product id.
    Output inquiry = run("iscsi-inq " + shellWord(url));
    ASSERT_EQ(inquiry.status, 0) << inquiry.text << service.log();
    EXPECT_NE(inquiry.text.find("IMG DISK 10 MB"), std::string::npos) << inquiry.text;

    std::vector<unsigned char> last(2 * 512);
    // The bytes start 1, 14, 27, so they stand out from the zeros of a new image.
    for (size_t i = 0; i < last.size(); ++i)
        last[i] = static_cast<unsigned char>(i * 13 + 1);
    {
        // The inner scope destroys the initiator before the service is stopped.
        Initiator initiator;
        ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "") << service.log();
        scsi_task* capacityTask = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
        ASSERT_NE(capacityTask, nullptr);
        // The decoded structure belongs to the task, so its fields are read before the task is
        // freed.
        auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(capacityTask));
        ASSERT_NE(capacity, nullptr);
        // The command reports the address of the last block, not the count: 10485760 / 512 =
        // 20480, less 1.
        EXPECT_EQ(capacity->lba, 20479u);  // 20480 sectors
        EXPECT_EQ(capacity->block_size, 512u);
        scsi_free_scsi_task(capacityTask);
        // Covers sectors 20478 and 20479, so the write ends exactly at the end of the disk.
        scsi_task* task = iscsi_write10_sync(initiator.iscsi, 0, 20478, last.data(), last.size(), 512, 0, 0, 0, 0, 0);
        ASSERT_NE(task, nullptr) << iscsi_get_error(initiator.iscsi);
        EXPECT_EQ(task->status, SCSI_STATUS_GOOD);
        scsi_free_scsi_task(task);
        // One sector past the end is refused.
        task = iscsi_read10_sync(initiator.iscsi, 0, 20480, 512, 512, 0, 0, 0, 0, 0);
        // A refused command still yields a task with its status. A null task means the exchange
        // itself failed, and there is no status to look at.
        ASSERT_NE(task, nullptr);
        EXPECT_NE(task->status, SCSI_STATUS_GOOD);
        scsi_free_scsi_task(task);
    }
    // Stopped here and not left to TearDown, so that the file is read after the service has ended.
    ASSERT_EQ(service.stop(), 0) << service.log();
    std::vector<unsigned char> stored(last.size());
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // 20478 * 512 = 10484736, and 1024 bytes from there end at 10485760, the size checked below.
    EXPECT_EQ(pread(fd, stored.data(), stored.size(), 20478 * 512), static_cast<ssize_t>(stored.size()));
    ::close(fd);
    EXPECT_EQ(stored, last);
    EXPECT_EQ(std::filesystem::file_size(image), 10485760u);
}

TEST_F(ImageDiskService, Reserve6Suites)
{
    for (const char* test : {"SCSI.Reserve6.Simple", "SCSI.Reserve6.2Initiators", "SCSI.Reserve6.Logout",
                             "SCSI.Reserve6.ITNexusLoss"}) {
        // A suite that hangs is ended after 120 seconds; timeout then exits with 124, which fails
        // the check below. That check is not fatal, so the remaining suites still run.
        Output result = run(std::string("timeout 120 iscsi-test-cu --fail --silent -t ") + test + " " + shellWord(url));
        EXPECT_EQ(result.status, 0) << test << "\n" << result.text;
    }
    // Checked separately because the suites' exit statuses do not tell whether the service
    // survived the last of them.
    EXPECT_TRUE(service.running());
}
