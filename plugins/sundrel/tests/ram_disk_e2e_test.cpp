// End to end: a pre-formatted RAM disk exported by the service through Sundrel.so, used by an iSCSI
// initiator on 127.0.0.1: identity and capacity, data across the disk's memory parts, refused ranges,
// and a volume that the FAT tools accept when read back over the wire.
#include "control_client.h"
#include "service_process.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vantrell::test;

namespace {

const char kTarget[] = "iqn.2003-06.test.vantrell:ramdisk";

struct Output {
    int status = -1;
    std::string text;
};

Output run(const std::string& command)
{
    Output out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.text.append(buffer, n);
    int raw = pclose(p);
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::string shellWord(const std::string& text) { return "'" + text + "'"; }

struct Initiator {
    iscsi_context* iscsi = nullptr;
    ~Initiator()
    {
        if (iscsi != nullptr) {
            iscsi_logout_sync(iscsi);
            iscsi_destroy_context(iscsi);
        }
    }
    bool connect(const std::string& url)
    {
        iscsi = iscsi_create_context("iqn.2003-06.test.vantrell:ram-initiator");
        if (iscsi == nullptr)
            return false;
        iscsi_url* parsed = iscsi_parse_full_url(iscsi, url.c_str());
        if (parsed == nullptr)
            return false;
        iscsi_set_targetname(iscsi, parsed->target);
        iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
        bool ok = iscsi_full_connect_sync(iscsi, parsed->portal, parsed->lun) == 0;
        iscsi_destroy_url(parsed);
        return ok;
    }
    // READ(10) or WRITE(10); returns the SCSI status (-1 when the task failed outright).
    int read(uint32_t lba, uint32_t blocks, std::vector<unsigned char>& out)
    {
        scsi_task* task = iscsi_read10_sync(iscsi, 0, lba, blocks * 512, 512, 0, 0, 0, 0, 0);
        if (task == nullptr)
            return -1;
        int status = task->status;
        if (status == SCSI_STATUS_GOOD && task->datain.data != nullptr)
            out.assign(task->datain.data, task->datain.data + task->datain.size);
        scsi_free_scsi_task(task);
        return status;
    }
    int write(uint32_t lba, std::vector<unsigned char>& data)
    {
        scsi_task* task = iscsi_write10_sync(iscsi, 0, lba, data.data(), static_cast<uint32_t>(data.size()), 512, 0,
                                             0, 0, 0, 0);
        if (task == nullptr)
            return -1;
        int status = task->status;
        scsi_free_scsi_task(task);
        return status;
    }
};

class RamDiskService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\naddplugin -module:\"Sundrel.so\" "
                         "-symlink:\"RamDrive\" -type:\"RAM disk\"\n";
        ASSERT_TRUE(service.start(options)) << service.log();
        ASSERT_TRUE(control.connect(service.controlPort()));
        control.readBanner();
        ASSERT_EQ(control.command("login").status, 200);
        ControlReply added =
            control.command("add RamDrive0 " + std::string(kTarget) + " -size:\"16\" -format:\"yes\"");
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        url = "iscsi://127.0.0.1:" + std::to_string(service.port()) + "/" + kTarget + "/0";
    }
    void TearDown() override
    {
        control.close();
        if (service.running()) {
            EXPECT_EQ(service.stop(), 0) << service.log();
        }
    }

    TempFolder folder;
    ServiceProcess service{folder};
    ControlClient control;
    std::string url;
};

}  // namespace

TEST_F(RamDiskService, IdentityAndCapacity)
{
    Output inquiry = run("iscsi-inq " + shellWord(url));
    ASSERT_EQ(inquiry.status, 0) << inquiry.text << service.log();
    EXPECT_NE(inquiry.text.find("KELVOR"), std::string::npos) << inquiry.text;
    EXPECT_NE(inquiry.text.find("RAM DISK 16 MB"), std::string::npos) << inquiry.text;

    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "") << service.log();
    scsi_task* task = iscsi_readcapacity10_sync(initiator.iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr) << iscsi_get_error(initiator.iscsi);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* rc = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->lba, 32767u);
    EXPECT_EQ(rc->block_size, 512u);
    scsi_free_scsi_task(task);
}

TEST_F(RamDiskService, DataAcrossTheDiskAndRefusedRanges)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "") << service.log();
    // 8 MiB and around it: where physical pages may end and the committed blocks begin.
    for (uint32_t lba : {16380u, 32760u, 200u}) {
        std::vector<unsigned char> data(8 * 512);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 31 + lba);
        ASSERT_EQ(initiator.write(lba, data), SCSI_STATUS_GOOD) << lba;
        std::vector<unsigned char> back;
        ASSERT_EQ(initiator.read(lba, 8, back), SCSI_STATUS_GOOD) << lba;
        EXPECT_EQ(back, data) << lba;
    }
    std::vector<unsigned char> ignored;
    EXPECT_EQ(initiator.read(32767, 1, ignored), SCSI_STATUS_GOOD);
    EXPECT_EQ(initiator.read(32768, 1, ignored), SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(initiator.read(0xFFFFFFFFu, 1, ignored), SCSI_STATUS_CHECK_CONDITION);
    std::vector<unsigned char> two(2 * 512, 0xAB);
    EXPECT_EQ(initiator.write(0xFFFFFFFFu, two), SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(initiator.read(32767, 1, ignored), SCSI_STATUS_GOOD);
    EXPECT_TRUE(service.running());
}

TEST_F(RamDiskService, PreFormattedVolumePassesTheFatTools)
{
    if (system("command -v fsck.fat >/dev/null 2>&1 && command -v mdir >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fsck.fat or mdir not installed";
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "") << service.log();
    // The whole 16 MB disk, in pieces, into a file.
    const std::string diskPath = folder.file("disk.img");
    int fd = ::open(diskPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (uint32_t lba = 0; lba < 32768; lba += 256) {
        std::vector<unsigned char> piece;
        ASSERT_EQ(initiator.read(lba, 256, piece), SCSI_STATUS_GOOD) << lba;
        ASSERT_EQ(piece.size(), 256u * 512);
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(lba) * 512),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
    Output volume = run("dd if=" + shellWord(diskPath) + " of=" + shellWord(folder.file("volume.img")) +
                        " bs=512 skip=16 status=none");
    ASSERT_EQ(volume.status, 0) << volume.text;
    Output fsck = run("fsck.fat -n " + shellWord(folder.file("volume.img")));
    EXPECT_EQ(fsck.status, 0) << fsck.text;
    Output dir = run("MTOOLSRC=/dev/null mdir -i " + shellWord(diskPath + "@@8192") + " ::");
    EXPECT_EQ(dir.status, 0) << dir.text;
    EXPECT_NE(dir.text.find("KELVOR_DISK"), std::string::npos) << dir.text;
}
