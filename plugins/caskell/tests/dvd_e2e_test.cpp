// End to end: an ISO image exported by the service through Caskell.so over the control port, read
// by an iSCSI initiator on 127.0.0.1.
#include "dvd_iscsi_checks.h"
#include "image_fixtures.h"
#include "service_test_fixture.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <string>
#include <vector>

using namespace vantrell::test;

using caskell_test::Initiator;

namespace {

// Exports an ISO image as an iSCSI target through the running service and reads it back over one
// connection. SetUp writes the image, starts the service and logs in, then adds the device over
// the control connection, and derives from the target name the address the initiator connects to.
const char kTarget[] = "iqn.2003-06.test.vantrell:dvd";
constexpr uint32_t kSectors = 80;

class DvdService : public ServiceTest {
protected:
    void SetUp() override
    {
        image = folder.file("disc.iso");
        caskell_test::writeSectors(image, kSectors);
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\naddplugin -module:\"Caskell.so\" "
                         "-symlink:\"Caskell\" -type:\"Virtual DVD\"\n";
        // A fatal failure inside a helper returns only from that helper; the macro makes SetUp
        // stop here too.
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(options));
        ControlReply added =
            control.command("add Caskell3 " + std::string(kTarget) + " -file:\"" + image + "\" -type:\"iso\"");
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        url = targetUrl(kTarget);
    }

    std::string image;
    std::string url;
};

}  // namespace

TEST_F(DvdService, ReadsTheImageBytes)
{
    Initiator initiator;
    ASSERT_TRUE(initiator.connect(url)) << (initiator.iscsi ? iscsi_get_error(initiator.iscsi) : "") << service.log();

    // Comes first, because the pending media change would otherwise fail the first READ of the
    // checks below.
    ASSERT_NO_FATAL_FAILURE(caskell_test::checkMediumChangeReportedOnce(initiator.iscsi));
    ASSERT_NO_FATAL_FAILURE(caskell_test::checkImageReadBack(initiator.iscsi, kSectors));

    ASSERT_NO_FATAL_FAILURE(caskell_test::checkReadPastEndRefused(initiator.iscsi, kSectors));
}
