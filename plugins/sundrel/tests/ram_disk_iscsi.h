// Helpers of the RAM disk's end-to-end tests: a libiscsi initiator with READ(10)/WRITE(10), running
// the FAT tools, and the checks that both the service test and the in-process test make.
#pragma once

#include "iscsi_session.h"
#include "shell_command.h"

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sundrel_e2e {

using vantrell::test::Output;
using vantrell::test::run;
using vantrell::test::shellWord;

// Wraps libiscsi's synchronous READ(10) and WRITE(10) so that a test sees just a SCSI status, and
// builds two checks on it. One writes, reads back and probes the limits of a disk; the other
// copies a formatted disk into a file and hands it to the FAT tools. Both open their own session
// and assume 32768 sectors of 512 bytes.
struct Initiator : vantrell::test::IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:ram-initiator", Login::Full);
    }
    // READ(10); the SCSI status, or -1 when the task failed outright.
    int read(uint32_t lba, uint32_t blocks, std::vector<unsigned char>& out)
    {
        // libiscsi takes the transfer length in bytes and derives the block count from it and the
        // block size.
        scsi_task* task = iscsi_read10_sync(iscsi, 0, lba, blocks * 512, 512, 0, 0, 0, 0, 0);
        if (task == nullptr)
            return -1;
        int status = task->status;
        // The data belongs to the task and has to be copied before the task is freed. On any other
        // status out keeps its old contents.
        if (status == SCSI_STATUS_GOOD && task->datain.data != nullptr)
            out.assign(task->datain.data, task->datain.data + task->datain.size);
        scsi_free_scsi_task(task);
        return status;
    }
    int write(uint32_t lba, std::vector<unsigned char>& data)
    {
        // The block count follows from the data size, so data should hold whole 512-byte sectors.
        scsi_task* task = iscsi_write10_sync(iscsi, 0, lba, data.data(), static_cast<uint32_t>(data.size()), 512, 0,
                                             0, 0, 0, 0);
        if (task == nullptr)
            return -1;
        int status = task->status;
        scsi_free_scsi_task(task);
        return status;
    }
};

// A 16 MB disk: data across where the physical pages may end (8 MiB) and at the end; refused ranges.
inline void checkDataAndRanges(const std::string& url)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << initiator.error();
    // 16380 to 16387 crosses sector 16384, which is 8 MiB, and 32760 to 32767 are the last eight
    // sectors. Going to 200 afterwards returns to the start of the disk.
    for (uint32_t lba : {16380u, 32760u, 200u}) {
        std::vector<unsigned char> data(8 * 512);
        // The first bytes are 252, 248 and 200, so the three ranges hold different data.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 31 + lba);
        ASSERT_EQ(initiator.write(lba, data), SCSI_STATUS_GOOD) << lba;
        std::vector<unsigned char> back;
        ASSERT_EQ(initiator.read(lba, 8, back), SCSI_STATUS_GOOD) << lba;
        EXPECT_EQ(back, data) << lba;
    }
    std::vector<unsigned char> ignored;
    EXPECT_EQ(initiator.read(32767, 1, ignored), SCSI_STATUS_GOOD);
    // 32767 is the last sector, so this is the first one past the end.
    EXPECT_EQ(initiator.read(32768, 1, ignored), SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(initiator.read(0xFFFFFFFFu, 1, ignored), SCSI_STATUS_CHECK_CONDITION);
    std::vector<unsigned char> two(2 * 512, 0xAB);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a range check done in that width would let this
    // write through.
    EXPECT_EQ(initiator.write(0xFFFFFFFFu, two), SCSI_STATUS_CHECK_CONDITION);
    // The refused commands must leave the session and the disk usable.
    EXPECT_EQ(initiator.read(32767, 1, ignored), SCSI_STATUS_GOOD);
}

// Reads the whole pre-formatted 16 MB disk over iSCSI into folder/disk.img and checks the volume with
// fsck.fat -n and mdir.
inline void checkFormattedVolume(const std::string& url, const std::string& folder)
{
    if (std::system("command -v fsck.fat >/dev/null 2>&1 && command -v mdir >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fsck.fat or mdir not installed";
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << initiator.error();
    const std::string diskPath = folder + "/disk.img";
    const std::string volumePath = folder + "/volume.img";
    int fd = ::open(diskPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 128 reads of 256 sectors (128 KiB) cover the disk exactly.
    for (uint32_t lba = 0; lba < 32768; lba += 256) {
        std::vector<unsigned char> piece;
        ASSERT_EQ(initiator.read(lba, 256, piece), SCSI_STATUS_GOOD) << lba;
        ASSERT_EQ(piece.size(), 256u * 512);
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(lba) * 512),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
    // Skipping 16 sectors drops everything before the partition, so the volume image begins with
    // its boot sector.
    Output volume =
        run("dd if=" + shellWord(diskPath) + " of=" + shellWord(volumePath) + " bs=512 skip=16 status=none");
    ASSERT_EQ(volume.status, 0) << volume.text;
    Output fsck = run("fsck.fat -n " + shellWord(volumePath));
    EXPECT_EQ(fsck.status, 0) << fsck.text;
    // mdir gets the whole disk instead, with the same start given in bytes: 16 * 512 = 8192.
    Output dir = run("MTOOLSRC=/dev/null mdir -i " + shellWord(diskPath + "@@8192") + " ::");
    EXPECT_EQ(dir.status, 0) << dir.text;
    EXPECT_NE(dir.text.find("KELVOR_DISK"), std::string::npos) << dir.text;
}

}  // namespace sundrel_e2e
