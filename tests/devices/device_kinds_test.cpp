// End to end through the service program, once per device kind (RAM disk, image-file disk, virtual DVD,
// pass-through disk and CD/DVD drive of a fake SCSI device description): the very first command of an
// initiator to a new target is libiscsi's iscsi-inq, whose connect must succeed at once; then reads and
// writes of 1 MiB and 16 MiB, above the device's maximum transfer length (which bounds the bursts only).
#include "iscsi_session.h"
#include "service_test_fixture.h"
#include "shell_command.h"

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using namespace vantrell::test;

namespace {

const char kTarget[] = "iqn.2003-06.test.vantrell:kind";

// Adapter limits of 32 MiB, so that SG_IO can take the 16 MiB commands.
const char kFakeDevices[] =
    "path=/dev/fake-sda kind=disk maxkb=32768 segments=8193 blocks=65536\n"
    "path=/dev/fake-sr0 kind=cd maxkb=32768 segments=8193 blocks=16384\n";

struct Kind {
    const char* name;
    const char* plugin;       // addplugin line, empty for pass-through devices
    const char* add;          // control `add` options after the device name and target; %IMAGE% the image
    const char* device;
    uint64_t imageBytes;      // an image of that size is made first (0: none)
    uint32_t blockSize;
    bool writable;
};

const Kind kKinds[] = {
    {"RamDisk", "addplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"", " -size:64",
     "RamDrive0", 0, 512, true},
    {"ImageFile", "addplugin -module:\"Pellmar.so\" -symlink:\"Pellmar\" -type:\"Image file\" -sysfsroot:\"%EMPTY%\"",
     " -file:\"%IMAGE%\"", "Pellmar0", 64ull << 20, 512, true},
    {"Dvd", "addplugin -module:\"Caskell.so\" -symlink:\"Caskell\" -type:\"Virtual DVD\"",
     " -file:\"%IMAGE%\" -type:\"iso\"", "Caskell0", 32ull << 20, 2048, false},
    {"PassThroughDisk", "", "", "/dev/fake-sda", 0, 512, true},
    {"PassThroughCd", "", "", "/dev/fake-sr0", 0, 2048, false},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The image files' bytes: every byte position differs from its neighbours and from the next sector's.
uint8_t imageByte(uint64_t offset) { return uint8_t(offset * 7 + (offset >> 11) * 13 + 1); }

void writeImage(const std::string& path, uint64_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(imageByte(done + i));
        out.write(block.data(), std::streamsize(block.size()));
    }
}

class DeviceKind : public ServiceTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        const Kind& kind = GetParam();
        image = folder.file("image");
        if (kind.imageBytes)
            writeImage(image, kind.imageBytes);
        const std::string empty = folder.file("sys");
        ASSERT_EQ(run("mkdir -p " + shellWord(empty)).status, 0);
        folder.write("devices.txt", kFakeDevices);
        ServiceOptions options;
        options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\n" +
                         replaceAll(kind.plugin, "%EMPTY%", empty) + "\n";
        options.environment = {{"VANTRELL_SCSI_FAKE", folder.file("devices.txt")}};
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(options));
        ControlReply added = control.command("add " + std::string(kind.device) + " " + kTarget +
                                             replaceAll(kind.add, "%IMAGE%", image));
        ASSERT_EQ(added.status, 200) << added.raw << service.log();
        url = targetUrl(kTarget);
    }

    std::string image;
    std::string url;
};

TEST_P(DeviceKind, FirstContactIsIscsiInqAndLargeTransfersGoThrough)
{
    const Kind& kind = GetParam();
    // Nothing has spoken to the target yet: the tool's own connect (login, TEST UNIT READY) must pass.
    Output inq = run("timeout 30 iscsi-inq " + shellWord(url));
    EXPECT_EQ(inq.status, 0) << inq.text << service.log();
    EXPECT_NE(inq.text.find("Peripheral"), std::string::npos) << inq.text;

    IscsiSession session;
    ASSERT_TRUE(session.connect(url, "iqn.2003-06.test.vantrell:kinds-initiator")) << session.error()
                                                                                   << service.log();
    for (uint32_t bytes : {1u << 20, 16u << 20}) {
        SCOPED_TRACE(bytes);
        const uint32_t lba = 8;
        std::vector<uint8_t> expected(bytes);
        if (kind.writable) {
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = uint8_t(i * 31 + bytes / 4096 + (i >> 9));
            scsi_task* task = iscsi_write10_sync(session.iscsi, 0, lba, expected.data(), bytes, kind.blockSize,
                                                 0, 0, 0, 0, 0);
            ASSERT_NE(task, nullptr) << session.error();
            EXPECT_EQ(task->status, SCSI_STATUS_GOOD) << session.error();
            scsi_free_scsi_task(task);
        } else if (kind.imageBytes) {
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = imageByte(uint64_t(lba) * kind.blockSize + i);
        }
        scsi_task* task = iscsi_read10_sync(session.iscsi, 0, lba, bytes, kind.blockSize, 0, 0, 0, 0, 0);
        ASSERT_NE(task, nullptr) << session.error();
        ASSERT_EQ(task->status, SCSI_STATUS_GOOD) << session.error();
        ASSERT_EQ(task->datain.size, int(bytes));
        EXPECT_EQ(0, std::memcmp(task->datain.data, expected.data(), bytes));
        scsi_free_scsi_task(task);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceKind, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace

// An image in the image folder that a configured device already holds open is found again by
// discovery; its test open fails and the plug-in frees the entry it described, so the failure's log
// line must name the device from the service's own copy (a freed name was read here before).
TEST_F(ServiceTest, ADiscoveredImageThatIsAlreadyOpenIsSkippedWithItsLogLine)
{
    const std::string images = folder.file("images");
    const std::string empty = folder.file("sys");
    ASSERT_EQ(run("mkdir -p " + shellWord(images) + " " + shellWord(empty)).status, 0);
    writeImage(images + "/disk0.img", 1 << 20);
    ServiceOptions options;
    options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\naddplugin -module:\"Pellmar.so\" "
                     "-symlink:\"Pellmar\" -type:\"Image file\" -sysfsroot:\"" + empty + "\" -imagedir:\"" +
                     images + "\"\n[devices]\nadd Pellmar7 " + std::string(kTarget) + " -file:\"" + images +
                     "/disk0.img\"\n";
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(options));
    ControlReply listed = control.command("list -rescan:1");
    EXPECT_EQ(listed.status, 200) << listed.raw;
    const std::string log = service.log();
    EXPECT_NE(log.find("Test for device 'Pellmar"), std::string::npos) << log;
    Output inq = run("timeout 30 iscsi-inq " + shellWord(targetUrl(kTarget)));
    EXPECT_EQ(inq.status, 0) << inq.text << service.log();
}
