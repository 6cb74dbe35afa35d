// A fake SCSI boundary for tests and for the service under end-to-end tests (VANTRELL_SCSI_FAKE): device
// nodes that exist only in this object, answered through SG_IO with disk or CD/DVD behaviours, CHECK
// CONDITION sense, failing ioctls, block-queue limits, mount table and holders. It never touches the host.
//
// Description: one device a line, words "key=value" (values without blanks; '#' starts a comment):
//   path=/dev/x          the node name (required); the candidate list is the paths in order
//   kind=disk|cd|generic disk: READ CAPACITY, READ/WRITE(10) on memory (512-byte blocks); cd: 2048-byte
//                        blocks, read only, MODE SENSE page 0x2A, GET CONFIGURATION; generic: TUR/INQUIRY
//   type=N               peripheral device type in INQUIRY (default 0 disk, 5 cd, 6 generic)
//   vendor= product= revision=   INQUIRY texts ('_' stands for a blank)
//   address=H,C,T,L      SCSI_IOCTL_GET_IDLUN answer (none: the ioctl fails with EINVAL)
//   maxkb=N segments=N dmaalign=N   sysfs queue limits (no maxkb: the node has no block queue)
//   write=0xNN           MODE SENSE page 0x2A write-capabilities byte (cd)
//   dvdplusrw=1 dvdplusr=1   GET CONFIGURATION features 0x2A / 0x2B with the write bit (cd)
//   medium=no            cd without medium: TUR and media commands end with CHECK CONDITION 2/3A/00
//   blocks=N             capacity in blocks (default 2048)
//   failopcode=0xNN      SG_IO of that operation code fails (EIO); failtur=1 the same for TEST UNIT READY
//   node=char            a generic character node (its disk seen through device/block/) instead of a block node
//   mounted=1 held=1     a partition of the disk is mounted / the disk is held by another device
//   openerror=N          open() fails with that errno
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi_system.h"

namespace platform {

struct FakeScsiDeviceSpec {
    std::string path;
    std::string kind = "disk";
    int type = -1;                   // -1: by kind
    std::string vendor = "VANTRELL", product = "FAKE", revision = "1.0";
    bool hasAddress = false;
    uint8_t address[4] = {};         // host, channel, target, LUN
    bool hasQueue = false;
    uint64_t maxKb = 0;
    uint64_t segments = 0;
    uint64_t dmaAlign = 511;
    uint8_t writeCaps = 0;
    bool dvdPlusRw = false, dvdPlusR = false;
    bool medium = true;
    uint32_t blocks = 2048;
    int failOpcode = -1;
    bool failTur = false;
    bool charNode = false;
    bool mounted = false, held = false;
    int openError = 0;
};

// What the fake saw of the last SG_IO call.
struct FakeScsiCall {
    uint8_t cdb[16] = {};
    uint8_t cdbLength = 0;
    int direction = 0;               // SG_DXFER_*
    uint32_t dxferLength = 0;
    uint32_t timeoutMs = 0;
    const void* data = nullptr;
};

class FakeScsiSystem : public ScsiSystem {
public:
    FakeScsiSystem();
    ~FakeScsiSystem() override;

    // Adds a device from one description line; false (with a reason) when the line is not understood.
    bool addDescription(const std::string& line, std::string& error);
    void addDevice(const FakeScsiDeviceSpec& spec);
    // Reads a description file (one device a line).
    bool loadDescription(const std::string& fileName, std::string& error);
    void setCandidates(const std::vector<std::string>& names);
    void setPageSize(uint32_t size) { m_pageSize = size; }

    // Observations.
    int openCount(const std::string& path);
    int openFlags(const std::string& path);
    int liveDescriptors();
    FakeScsiCall lastCall();
    uint64_t sgioCount();
    // Bytes of a disk device's medium (for checking writes).
    std::vector<uint8_t> medium(const std::string& path);

    int open(const char* path, int flags) override;
    void close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    int fstat(int fd, struct stat& st) override;
    std::vector<std::string> candidateDevices() override;
    std::string sysfsRoot() override { return "/fake-sysfs"; }
    bool readMountInfo(std::string& text) override;
    bool readFile(const std::string& path, std::string& text) override;
    bool listDirectory(const std::string& path, std::vector<std::string>& names) override;
    uint32_t pageSize() override { return m_pageSize; }

private:
    struct Device;
    Device* byFd(int fd);
    int sgio(Device& device, void* header);
    void buildTree(Device& device);

    std::mutex m_lock;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::map<int, Device*> m_open;
    int m_nextFd = 100000;           // never a descriptor of the process
    std::map<std::string, std::string> m_files;
    std::map<std::string, std::vector<std::string>> m_folders;
    std::string m_mountInfo;
    bool m_ownCandidates = false;
    std::vector<std::string> m_candidates;
    uint32_t m_pageSize = 4096;
    FakeScsiCall m_lastCall;
    uint64_t m_sgioCount = 0;
};

}  // namespace platform
