// What the DVD's end-to-end tests (with the service and with the engine in the test process) check over
// iSCSI on an ISO of caskell_test::writeSectors: the initiator and the checks both make. Call each check
// under ASSERT_NO_FATAL_FAILURE.
#pragma once

#include "image_fixtures.h"
#include "iscsi_session.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace caskell_test {

// Connects and logs in without the full connect's TEST UNIT READY, which would take the unit attention
// of the medium change that the checks below look for.
struct Initiator : vantrell::test::IscsiSession {
    bool connect(const std::string& url)
    {
        return IscsiSession::connect(url, "iqn.2003-06.test.vantrell:dvd-initiator", Login::Plain);
    }
};

inline scsi_task* read10(iscsi_context* iscsi, uint32_t lba, uint32_t sectors)
{
    return iscsi_read10_sync(iscsi, 0, lba, sectors * 2048, 2048, 0, 0, 0, 0, 0);
}

// The medium change after the open is reported once, as UNIT ATTENTION / 0x28.
inline void checkMediumChangeReportedOnce(iscsi_context* iscsi)
{
    scsi_task* task = iscsi_testunitready_sync(iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(task->sense.ascq, 0x2800);
    scsi_free_scsi_task(task);
    task = iscsi_testunitready_sync(iscsi, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_GOOD);
    scsi_free_scsi_task(task);
}

// All sectors read back as written, and READ CAPACITY(10) tells their count in 2048-byte blocks.
inline void checkImageReadBack(iscsi_context* iscsi, uint32_t sectors)
{
    scsi_task* task = read10(iscsi, 0, sectors);
    ASSERT_NE(task, nullptr) << iscsi_get_error(iscsi);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    ASSERT_EQ(task->datain.size, static_cast<int>(sectors * 2048));
    for (uint32_t s = 0; s < sectors; ++s) {
        std::vector<uint8_t> got(task->datain.data + s * 2048, task->datain.data + (s + 1) * 2048);
        ASSERT_EQ(got, sectorData(s)) << "sector " << s;
    }
    scsi_free_scsi_task(task);

    task = iscsi_readcapacity10_sync(iscsi, 0, 0, 0);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    ASSERT_NE(capacity, nullptr);
    EXPECT_EQ(capacity->lba, sectors - 1);
    EXPECT_EQ(capacity->block_size, 2048u);
    scsi_free_scsi_task(task);
}

// A read of the sector after the last is refused as ILLEGAL REQUEST.
inline void checkReadPastEndRefused(iscsi_context* iscsi, uint32_t sectors)
{
    scsi_task* task = read10(iscsi, sectors, 1);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(task->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    scsi_free_scsi_task(task);
}

}  // namespace caskell_test
