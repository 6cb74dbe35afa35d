// End to end inside this process: the engine's server on 127.0.0.1 exports an image made by tamrick
// through the real Pellmar.so, loaded by the service's plug-in host; libiscsi and its tools drive it.
#include "inprocess_target.h"
#include "iscsi_session.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using vantrell::test::InProcessTarget;
using vantrell::test::runProgram;

namespace {

std::string binDir()
{
    const char* dir = std::getenv("VANTRELL_BIN_DIR");
    return dir ? dir : ".";
}

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pellmar-e2e-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            m_path = tmpl;
    }
    ~TempDir()
    {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

using Initiator = vantrell::test::IscsiSession;

// The status of a task, which is freed.
int statusOf(scsi_task* task)
{
    if (!task)
        return -1;
    int status = task->status;
    scsi_free_scsi_task(task);
    return status;
}

class ImageDiskInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("images"));
        std::filesystem::create_directories(dir.file("sys"));
        image = dir.file("x.img");
        std::string output;
        ASSERT_EQ(runProgram({binDir() + "/tamrick", image, "10M"}, output), 0) << output;
        // Volume discovery looks at an empty tree, never at the host's volumes.
        ASSERT_TRUE(target.loadPlugin("Pellmar", "Pellmar.so", "Image file",
                                      {{"imagedir", dir.file("images")}, {"sysfsroot", dir.file("sys")},
                                       {"loglevel", "1"}}))
            << target.error();
        // An `add` of an image-file disk with the default options (unbuffered I/O); clustered lets two
        // sessions in at once.
        targetName = target.addDevice("Pellmar5", {{"file", image}, {"clustered", "yes"}});
        ASSERT_FALSE(targetName.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
        url = "iscsi://127.0.0.1:" + std::to_string(target.port()) + "/" + targetName + "/0";
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    TempDir dir;
    InProcessTarget target;
    std::string image;
    std::string targetName;
    std::string url;
};

}  // namespace

TEST_F(ImageDiskInProcess, CapacityAndDataReachTheImageFile)
{
    // The direct-access command set has READ CAPACITY(10) only; iscsi-inq shows the product id.
    std::string output;
    ASSERT_EQ(runProgram({"iscsi-inq", url}, output), 0) << output;
    EXPECT_NE(output.find("IMG DISK 10 MB"), std::string::npos) << output;

    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url, "iqn.2003-06.test.vantrell:pellmar-a")) << initiator.error();
    scsi_task* task = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(capacity, nullptr);
    EXPECT_EQ(capacity->lba, 20479u);  // 20480 sectors
    EXPECT_EQ(capacity->block_size, 512u);
    scsi_free_scsi_task(task);

    // The last two sectors, through buffers the service places after its PDU headers.
    std::vector<unsigned char> last(2 * 512);
    for (size_t i = 0; i < last.size(); ++i)
        last[i] = static_cast<unsigned char>(i * 13 + 1);
    EXPECT_EQ(statusOf(iscsi_write10_sync(initiator.iscsi, 0, 20478, last.data(), last.size(), 512, 0, 0, 0, 0, 0)),
              SCSI_STATUS_GOOD);
    task = iscsi_read10_sync(initiator.iscsi, 0, 20478, 1024, 512, 0, 0, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    ASSERT_EQ(task->datain.size, 1024);
    EXPECT_EQ(std::vector<unsigned char>(task->datain.data, task->datain.data + 1024), last);
    scsi_free_scsi_task(task);
    // One sector past the end, and a range that wraps in 32 bits.
    EXPECT_EQ(statusOf(iscsi_read10_sync(initiator.iscsi, 0, 20480, 512, 512, 0, 0, 0, 0, 0)),
              SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(statusOf(iscsi_write10_sync(initiator.iscsi, 0, 0xFFFFFFFF, last.data(), last.size(), 512, 0, 0, 0, 0,
                                          0)),
              SCSI_STATUS_CHECK_CONDITION);
    initiator.close();
    ASSERT_TRUE(target.stop());

    std::vector<unsigned char> stored(last.size());
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, stored.data(), stored.size(), 20478 * 512), static_cast<ssize_t>(stored.size()));
    ::close(fd);
    EXPECT_EQ(stored, last);
    EXPECT_EQ(std::filesystem::file_size(image), 10485760u);
}

TEST_F(ImageDiskInProcess, ReservationFollowsTheSession)
{
    Initiator a, b;
    ASSERT_TRUE(a.connect(url, "iqn.2003-06.test.vantrell:pellmar-a")) << a.error();
    ASSERT_TRUE(b.connect(url, "iqn.2003-06.test.vantrell:pellmar-b")) << b.error();
    EXPECT_EQ(statusOf(iscsi_reserve6_sync(a.iscsi, 0)), SCSI_STATUS_GOOD);
    EXPECT_EQ(statusOf(iscsi_read10_sync(b.iscsi, 0, 0, 512, 512, 0, 0, 0, 0, 0)), SCSI_STATUS_RESERVATION_CONFLICT);
    EXPECT_EQ(statusOf(iscsi_inquiry_sync(b.iscsi, 0, 0, 0, 96)), SCSI_STATUS_GOOD);
    EXPECT_EQ(statusOf(iscsi_release6_sync(b.iscsi, 0)), SCSI_STATUS_GOOD);
    EXPECT_EQ(statusOf(iscsi_read10_sync(b.iscsi, 0, 0, 512, 512, 0, 0, 0, 0, 0)), SCSI_STATUS_RESERVATION_CONFLICT);
    EXPECT_EQ(statusOf(iscsi_read10_sync(a.iscsi, 0, 0, 512, 512, 0, 0, 0, 0, 0)), SCSI_STATUS_GOOD);
    // A ends without RELEASE: its reservation goes with its session.
    a.close();
    int status = -1;
    for (int i = 0; i < 100 && status != SCSI_STATUS_GOOD; ++i) {
        status = statusOf(iscsi_read10_sync(b.iscsi, 0, 0, 512, 512, 0, 0, 0, 0, 0));
        if (status != SCSI_STATUS_GOOD)
            usleep(20000);
    }
    EXPECT_EQ(status, SCSI_STATUS_GOOD);
}

TEST_F(ImageDiskInProcess, Reserve6Suites)
{
    for (const char* test : {"SCSI.Reserve6.Simple", "SCSI.Reserve6.2Initiators", "SCSI.Reserve6.Logout",
                             "SCSI.Reserve6.ITNexusLoss"}) {
        std::string output;
        EXPECT_EQ(runProgram({"iscsi-test-cu", "--fail", "--silent", "-t", test, url}, output, 120000), 0)
            << test << "\n" << output;
    }
}
