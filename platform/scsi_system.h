// The system-call boundary of SCSI pass-through: opening device nodes, ioctl (SG_IO, SCSI_IOCTL_GET_IDLUN),
// fstat, reading sysfs and the mount table, the candidate device names and the page size. The service uses
// one process-wide boundary (scsiSystem()); tests put a fake device behind it, so no test ever opens a device
// of the host.
//
// Selection of the process-wide boundary, on first use:
//   VANTRELL_SCSI_FAKE=<file>     a fake boundary with the devices that file describes (scsi_fake.h); a file
//                                 that cannot be read, or that has a line the fake does not understand, gives a fake
//                                 boundary with no device at all.
//   VANTRELL_SCSI_DEVICES=<a:b:c> the real boundary with this candidate list instead of the built-in one;
//                                 an empty value means no candidates (discovery probes nothing).
//   neither                       the real boundary with the built-in candidate list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace platform {

class ScsiSystem {
public:
    virtual ~ScsiSystem() = default;
    // open(2): a descriptor, or -errno.
    virtual int open(const char* path, int flags) = 0;
    virtual void close(int fd) = 0;
    // ioctl(2): 0 (or the call's non-negative result), or -errno.
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    // fstat(2): 0 or -errno.
    virtual int fstat(int fd, struct stat& st) = 0;
    // The device names discovery tries, in order.
    virtual std::vector<std::string> candidateDevices() = 0;
    // Root of the sysfs tree ("/sys" on the host); paths below are read with readFile/listDirectory.
    virtual std::string sysfsRoot() = 0;
    // The mount table in /proc/self/mountinfo form.
    virtual bool readMountInfo(std::string& text) = 0;
    // A small text file (sysfs attribute); false when it cannot be read.
    virtual bool readFile(const std::string& path, std::string& text) = 0;
    // The entry names of a folder (without "." and ".."); false when it cannot be listed.
    virtual bool listDirectory(const std::string& path, std::vector<std::string>& names) = 0;
    virtual uint32_t pageSize() = 0;
};

// The host's own calls.
class LinuxScsiSystem : public ScsiSystem {
public:
    // candidates: null for the built-in list (/dev/sr0-31, /dev/sda-z, /dev/st0-31, /dev/sg0-31).
    explicit LinuxScsiSystem(const std::vector<std::string>* candidates = nullptr);
    int open(const char* path, int flags) override;
    void close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    int fstat(int fd, struct stat& st) override;
    std::vector<std::string> candidateDevices() override;
    std::string sysfsRoot() override { return "/sys"; }
    bool readMountInfo(std::string& text) override;
    bool readFile(const std::string& path, std::string& text) override;
    bool listDirectory(const std::string& path, std::vector<std::string>& names) override;
    uint32_t pageSize() override;

    // The built-in candidate list.
    static std::vector<std::string> defaultCandidates();

private:
    bool m_ownList = false;
    std::vector<std::string> m_candidates;
};

// A new boundary chosen from the environment as described above (what scsiSystem() uses on first call).
std::unique_ptr<ScsiSystem> makeScsiSystemFromEnvironment();
// The process-wide boundary (selected from the environment on first use, see above).
ScsiSystem& scsiSystem();
// Replaces the process-wide boundary (tests); null restores the selection from the environment. The
// caller keeps ownership and must reset it before the object goes.
void setScsiSystem(ScsiSystem* system);

}  // namespace platform
