// End to end inside this process: the engine's server on 127.0.0.1 serves an ISO image through the
// real Caskell.so, loaded by the service's plug-in host, and libiscsi reads it back.
#include "dvd_iscsi_checks.h"
#include "image_fixtures.h"
#include "inprocess_target.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <string>
#include <vector>

using vantrell::test::InProcessTarget;

using caskell_test::Initiator;

namespace {

// At least 32, the smallest ISO that opens; the last sector is number 79.
constexpr uint32_t kSectors = 80;

// Runs one server per test. A fatal failure in SetUp skips the test body, but TearDown still stops
// the target.
class DvdInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir.file("disc.iso");
        caskell_test::writeSectors(image, kSectors);
        ASSERT_TRUE(target.loadPlugin("Caskell", "Caskell.so", "Virtual DVD", {{"loglevel", "1"}})) << target.error();
        // An `add` of a virtual DVD on the ISO image.
        targetName = target.addDevice("Caskell0", {{"file", image}, {"type", "iso"}});
        ASSERT_FALSE(targetName.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
        // Built after start, when the port is asked for; the final 0 is the LUN.
        url = "iscsi://127.0.0.1:" + std::to_string(target.port()) + "/" + targetName + "/0";
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    // Declared before target and so destroyed after it: the image file outlasts the server that
    // reads it.
    caskell_test::TempDir dir;
    InProcessTarget target;
    std::string image;
    std::string targetName;
    std::string url;
};

TEST_F(DvdInProcess, ReadsTheImageBytesThroughIscsi)
{
    // Local to the test, so it is gone before TearDown expects the target to stop with no session
    // left.
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "");

    // Has to come first: it uses up the NOT READY answer, and the checks after it expect GOOD at
    // the first try.
    ASSERT_NO_FATAL_FAILURE(caskell_test::checkMediumChangeReportedOnce(initiator.iscsi));
    ASSERT_NO_FATAL_FAILURE(caskell_test::checkImageReadBack(initiator.iscsi, kSectors));

    scsi_task* task = iscsi_inquiry_sync(initiator.iscsi, 0, 0, 0, 96);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->status, SCSI_STATUS_GOOD);
    auto* inquiry = static_cast<scsi_inquiry_standard*>(scsi_datain_unmarshall(task));
    ASSERT_NE(inquiry, nullptr);
    // Type 5 is a CD/DVD drive in the SCSI standard, and rmb marks its medium as removable.
    EXPECT_EQ(inquiry->device_type, 5);
    EXPECT_EQ(inquiry->rmb, 1);
    // Also frees inquiry, which belongs to the task, so its fields are read before.
    scsi_free_scsi_task(task);

    ASSERT_NO_FATAL_FAILURE(caskell_test::checkReadPastEndRefused(initiator.iscsi, kSectors));
}

}  // namespace
